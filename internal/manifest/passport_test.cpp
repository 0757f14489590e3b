/*
 * Pins the exact operator output. For the passport text: headers, column padding, section order,
 * the optional directory section and the three signature lines. For the explain JSON: two-space
 * indentation, HTML escaping, the trimmed signature text and the verify_result word for each kind
 * of check result.
 */
#include "internal/manifest/passport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tq::manifest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Passport, LayoutColumnsAndSignatureLines) {
  Manifest m = Build({});
  m.AgentVersion = "1.0.0";
  // Ok() stands for a passed check, so the header line includes the vendor public key.
  std::string text = FormatPassport(m, Ok());
  EXPECT_THAT(text, ::testing::StartsWith("Паспорт поведения tq-agent (версия манифеста 1, агент 1.0.0)\n" +
                                          std::string(60, '=') + "\nПодпись манифеста: ПРОВЕРЕНА (ключ вендора " +
                                          PublicKeyBase64() + ")\n\nЧто собирает и куда шлёт:\n"));
  // "hw_id" is padded to 22 columns and "enroll" to 9.
  EXPECT_THAT(text, HasSubstr("  - hw_id                  канал=enroll    pii=нет\n      Идентификатор машины"));
  // "heartbeat" fills its 9-column field exactly, so no padding follows it.
  EXPECT_THAT(text, HasSubstr("  - session.user           канал=heartbeat pii=да  [персональные данные]\n"));
  // Keys longer than the column are not cut.
  EXPECT_THAT(text, HasSubstr("  - local_streams.sessions[].username канал=heartbeat pii=да  [персональные данные]\n"));
  EXPECT_THAT(text, HasSubstr("\nСлушает (входящие):\n  - 127.0.0.1:10061 — Приём событий сессии"));
  EXPECT_THAT(text, HasSubstr("\nКоманды от брокера, которые агент выполняет:\n  - apply_policies   Подтверждает"));
  EXPECT_THAT(text, HasSubstr("  - collect_diagnostics По инициативе"));
  // Build({}) has no directories, so the whole directory section is left out.
  EXPECT_THAT(text, Not(HasSubstr("Каталоги:")));
  EXPECT_THAT(text, HasSubstr("\nЧто читается ТОЛЬКО при диагностике (collect_diagnostics, гейт allow_diagnostics; "
                              "секреты маскируются):\n  - "));
  EXPECT_THAT(text, HasSubstr("\nПривилегии: root (Linux) / LocalSystem (Windows)"));
  EXPECT_THAT(text, HasSubstr("\nЧто агент НЕ делает (явные гарантии):\n  - Агент не предоставляет"));
  EXPECT_EQ(text.back(), '\n');

  Manifest p = Build({"127.0.0.1", 10061, "/var/lib/tq-agent", "/var/log/tq-agent"});
  // With both directories set, their section comes just before the diagnostics section.
  EXPECT_THAT(FormatPassport(p, Ok()),
              HasSubstr("\nКаталоги:\n  - данные: /var/lib/tq-agent\n  - логи:   /var/log/tq-agent\n\nЧто читается"));

  // The sentinel gives the absent line, and any other failure has its message embedded in
  // parentheses.
  EXPECT_THAT(FormatPassport(m, Fail(ErrManifestSignatureEmpty)), HasSubstr("\nПодпись манифеста: ОТСУТСТВУЕТ\n\n"));
  EXPECT_THAT(FormatPassport(m, Fail("invalid signature size 3 (want 64)")),
              HasSubstr("\nПодпись манифеста: НЕ ПРОШЛА (invalid signature size 3 (want 64))\n\n"));
}

TEST(ExplainJSON, DocumentAndVerifyResult) {
  Manifest m = Build({});
  m.Statements[0] = "a<b&c>";
  // The trailing line feed is trimmed, so manifest_sig holds just "c2ln".
  auto out = FormatExplainJSON(m, "c2ln\n", Ok());
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, ::testing::StartsWith("{\n  \"manifest\": {\n    \"manifest_version\": 1,\n"));
  // The explain JSON escapes <, & and > in the same way as the signed form.
  EXPECT_THAT(*out, HasSubstr("\"a\\u003cb\\u0026c\\u003e\""));
  EXPECT_THAT(*out, ::testing::EndsWith("  \"manifest_sig\": \"c2ln\",\n  \"public_key\": \"" + PublicKeyBase64() +
                                        "\",\n  \"verify_result\": \"ok\"\n}\n"));
  // Empty signature text with the sentinel gives an empty manifest_sig and the word "absent".
  EXPECT_THAT(*FormatExplainJSON(m, "", Fail(ErrManifestSignatureEmpty)),
              HasSubstr("\"manifest_sig\": \"\",\n  \"public_key\""));
  EXPECT_THAT(*FormatExplainJSON(m, "", Fail(ErrManifestSignatureEmpty)), HasSubstr("\"verify_result\": \"absent\""));
  // Any failure other than the sentinel maps to "fail".
  EXPECT_THAT(*FormatExplainJSON(m, "x", Fail("bad")), HasSubstr("\"verify_result\": \"fail\""));
}

}  // namespace
}  // namespace tq::manifest
