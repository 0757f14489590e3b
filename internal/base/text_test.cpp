#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace tq {
namespace {

TEST(Text, TrimSpace) {
  EXPECT_EQ(TrimSpace(" \t\v\f\r\nabc d\n\n"), "abc d");
  EXPECT_EQ(TrimSpace(" \n "), "");
  // Only ASCII white space: a no-break space stays.
  EXPECT_EQ(TrimSpace("\xC2\xA0x "), "\xC2\xA0x");
}

TEST(Text, ToLowerIsAsciiOnly) {
  EXPECT_EQ(ToLower("Xorg-SERVER 1.2"), "xorg-server 1.2");
  // Bytes of other scripts pass through untouched.
  EXPECT_EQ(ToLower("\xD0\x90"
                    "B"),
            "\xD0\x90"
            "b");
}

TEST(Text, PadRightCountsCharacters) {
  EXPECT_EQ(PadRight("ab", 4), "ab  ");
  EXPECT_EQ(PadRight("да", 3), "да ");  // 4 bytes, 2 characters
  EXPECT_EQ(PadRight("longer", 3), "longer");
  EXPECT_EQ(PadRight("", 2), "  ");
}

TEST(Text, ClipTextMarksTheCutAndKeepsCharactersWhole) {
  EXPECT_EQ(ClipText("short"), "short");
  EXPECT_EQ(ClipText(std::string(512, 'a')), std::string(512, 'a'));
  EXPECT_EQ(ClipText(std::string(2000, 'a')), std::string(512, 'a') + "...[cut, 2000 bytes in all]");
  // "я" is two bytes; a cut at an odd offset backs off to the character's start.
  std::string cyr;
  for (int i = 0; i < 300; ++i) cyr += "я";
  EXPECT_EQ(ClipText(cyr, 5), "яя...[cut, 600 bytes in all]");
}

}  // namespace
}  // namespace tq
