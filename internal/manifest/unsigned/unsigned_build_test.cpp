// Linked against the manifest package built from an empty manifest.sig.
#include <gtest/gtest.h>

#include "internal/manifest/manifest.h"

namespace tq::manifest {
namespace {

TEST(UnsignedBuild, VerifyReportsAbsentSignature) {
  EXPECT_TRUE(CompiledSignature().empty());
  auto st = Build({}).Verify();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrManifestSignatureEmpty));
  EXPECT_EQ(PublicKey().size(), 32u);
}

}  // namespace
}  // namespace tq::manifest
