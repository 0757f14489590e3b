/*
 * Renders the manifest for operators as a Russian-language passport text and as the JSON document
 * printed by explain, which holds the manifest, the trimmed signature text, the vendor public key
 * and a one-word verification result. Neither function checks the signature itself; both take the
 * Status of an earlier check and read it the same way: success, the empty-signature sentinel, or
 * any other failure.
 */
#include "internal/manifest/passport.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace tq::manifest {

std::string_view VerifyResultWord(const Status& verify) {
  if (verify) return "ok";
  // Matching the sentinel lets an unsigned build read as "absent" instead of "fail".
  if (Is(verify.error(), ErrManifestSignatureEmpty)) return "absent";
  return "fail";
}

std::string FormatPassport(const Manifest& m, const Status& verify) {
  std::string o;
  o += fmt::format("Паспорт поведения tq-agent (версия манифеста {}, агент {})\n", m.ManifestVersion, m.AgentVersion);
  o += std::string(60, '=') + "\n";
  // The three signature lines follow VerifyResultWord's three cases, and any other failure's
  // message is shown verbatim in parentheses.
  if (verify) {
    o += fmt::format("Подпись манифеста: ПРОВЕРЕНА (ключ вендора {})\n", PublicKeyBase64());
  } else if (Is(verify.error(), ErrManifestSignatureEmpty)) {
    o += "Подпись манифеста: ОТСУТСТВУЕТ\n";
  } else {
    o += fmt::format("Подпись манифеста: НЕ ПРОШЛА ({})\n", verify.error().message());
  }

  o += "\nЧто собирает и куда шлёт:\n";
  for (const auto& f : m.Collects) {
    // Columns are padded to widths 22, 9 and 3; longer keys run past their column, as the tests
    // show. Padding "да" to 3 puts one space before the PII marker.
    o += fmt::format("  - {} канал={} pii={}{}\n      {}\n", PadRight(f.key, 22), PadRight(f.channel, 9),
                     PadRight(f.pii ? "да" : "нет", 3), f.pii ? " [персональные данные]" : "", f.purpose);
  }
  o += "\nИсходящие сетевые соединения:\n";
  for (const auto& e : m.NetworkEgress) o += fmt::format("  - {}\n      {}\n", e.destination, e.purpose);
  o += "\nСлушает (входящие):\n";
  // When Listens is nullopt, the heading is printed with no rows under it.
  if (m.Listens) {
    for (const auto& l : *m.Listens) o += fmt::format("  - {} — {}\n", l.addr, l.purpose);
  }
  o += "\nКоманды от брокера, которые агент выполняет:\n";
  for (const auto& c : m.CommandsAccepted) o += fmt::format("  - {} {}\n", PadRight(c.type, 16), c.description);

  // The directory section appears only if at least one list is present and non-empty; nullopt and
  // an empty list are treated the same.
  bool has_data = m.DataPaths && !m.DataPaths->empty();
  bool has_logs = m.LogPaths && !m.LogPaths->empty();
  if (has_data || has_logs) {
    o += "\nКаталоги:\n";
    if (has_data) {
      for (const auto& p : *m.DataPaths) o += fmt::format("  - данные: {}\n", p);
    }
    if (has_logs) {
      for (const auto& p : *m.LogPaths) o += fmt::format("  - логи:   {}\n", p);
    }
  }
  if (!m.DiagnosticsReads.empty()) {
    o += "\nЧто читается ТОЛЬКО при диагностике (collect_diagnostics, гейт allow_diagnostics; секреты "
         "маскируются):\n";
    for (const auto& r : m.DiagnosticsReads) o += fmt::format("  - {}\n", r);
  }
  o += fmt::format("\nПривилегии: {}\n", m.Privileges);
  o += "\nЧто агент НЕ делает (явные гарантии):\n";
  for (const auto& s : m.Statements) o += fmt::format("  - {}\n", s);
  return o;
}

Result<std::string> FormatExplainJSON(const Manifest& m, std::string_view signature_text, const Status& verify) {
  // Trimming drops the compiled text's trailing line feed, so manifest_sig holds bare base64.
  std::string_view sig = TrimSpace(signature_text);
  try {
    OrderedJson doc = OrderedJson::object();
    doc["manifest"] = m.ToJSON();
    doc["manifest_sig"] = std::string(sig);
    doc["public_key"] = PublicKeyBase64();
    doc["verify_result"] = std::string(VerifyResultWord(verify));
    return DumpIndent(doc, "  ", /*escapeHTML=*/true) + "\n";
  } catch (const std::exception& e) {
    // Exceptions thrown while building or dumping the JSON become an error result instead of
    // propagating.
    return Fail(Wrap(Error(e.what()), "encoding manifest JSON"));
  }
}

}  // namespace tq::manifest
