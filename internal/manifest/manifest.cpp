/*
 * Builds the agent's manifest, a description of what it collects, where it sends data, what it
 * listens on, which commands it accepts, which paths it uses, what privileges it runs with and
 * what it promises, and signs or checks it with Ed25519. Build fills fixed rows plus installation
 * values, and the two Current overloads derive those values from a config (defaults when null) and
 * optional platform directories. ToJSON writes members in a fixed order. SigningBytes blanks the
 * installation-dependent members before a compact encode, and Sign, VerifyWithKey, VerifyWith and
 * Verify all work on those bytes. Map re-parses the encoding into an untyped shape, and the agent
 * version is a process-wide value guarded by a mutex.
 */
#include "internal/manifest/manifest.h"

#include <mutex>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/crypto/crypto.h"
#include "internal/manifest/manifest_sig.h"

namespace tq::manifest {

namespace {

// The key text comes from a build-time macro, and the static_assert rejects at compile time any
// value that is not standard base64 of a 32-byte Ed25519 key.
constexpr std::string_view kPublicKeyB64 = TQ_MANIFEST_PUBLIC_KEY_B64;
static_assert(crypto::IsEd25519PublicKeyBase64(kPublicKeyB64),
              "TQ_MANIFEST_PUBLIC_KEY must be the standard base64 of a 32-byte Ed25519 key");

// A function-local static, so the key setting is built once on first use and lives for the
// process; PublicKeyBase64 and PublicKey hand out references into it.
const crypto::Ed25519PublicKeySetting& Key() {
  static const crypto::Ed25519PublicKeySetting k(kPublicKeyB64);
  return k;
}

// g_version_mu guards VersionSlot, which reads "dev" until SetAgentVersion replaces it; the slot
// is a function-local static, so it exists whenever first asked for.
std::mutex g_version_mu;
std::string& VersionSlot() {
  static std::string v = "dev";
  return v;
}

// Each row is key, purpose, channel ("enroll", "heartbeat" or "metrics") and a pii flag, set only
// for session.user and local_streams.sessions[].username. These rows go into the signed bytes in
// this order, so changing any text, order or flag stops the compiled signature from verifying.
std::vector<Field> CollectsRows() {
  return {
      {"hw_id", "Идентификатор машины (SMBIOS UUID) для привязки агента к записи ВМ у брокера.", "enroll", false},
      {"hostname", "Имя хоста для отображения в админке.", "enroll", false},
      {"os_info", "ОС/дистрибутив/версия/ядро/архитектура для инвентаризации и совместимости.", "enroll", false},
      {"ip_address", "Первый не-loopback IPv4 для отображения и диагностики связности.", "enroll", false},
      {"agent_version", "Версия агента для контроля обновлений.", "heartbeat", false},
      {"tq_service_version", "Версия tq-service для контроля совместимости.", "heartbeat", false},
      {"streaming_server_version",
       "Версия установленного streaming-server (инвентаризация с диска/конфига ВМ) для контроля обновлений.",
       "heartbeat", false},
      {"tq_service_status", "Доступность tq-service (running/stopped).", "heartbeat", false},
      {"desktop_readiness",
       "Готов ли рабочий стол к выдаче: завершена ли настройка ОС (Windows Setup / cloud-init), отвечает ли "
       "tq-service; boot id для учёта перезагрузок. Едет в enroll и в каждом heartbeat.",
       "heartbeat", false},
      {"tq_core_status", "Состояние стриминга (streaming/idle/session_observed/unknown).", "heartbeat", false},
      {"uptime_seconds", "Аптайм агента для диагностики перезапусков.", "heartbeat", false},
      {"cpu_percent", "Загрузка CPU (телеметрия здоровья ВМ). Отключается governance-флагом metrics_enabled.",
       "heartbeat", false},
      {"memory_used_mb", "Используемая память. Отключается metrics_enabled.", "heartbeat", false},
      {"memory_total_mb", "Всего памяти. Отключается metrics_enabled.", "heartbeat", false},
      {"disk_used_gb", "Занято на корневом разделе. Отключается metrics_enabled.", "heartbeat", false},
      {"disk_total_gb", "Размер корневого раздела. Отключается metrics_enabled.", "heartbeat", false},
      {"session.user", "Имя пользователя активной сессии для отображения «кто подключён».", "heartbeat", true},
      {"session.connected", "Подключён ли клиент к сессии.", "heartbeat", false},
      {"session.idle", "Простаивает ли сессия (для тайм-аутов простоя).", "heartbeat", false},
      {"local_streams.observed",
       "Отработала ли локальная проба сеансов. Отличает «посмотрел и пусто» от «выяснить не удалось» — без этого "
       "молчание агента читалось бы как «на машине чисто».",
       "heartbeat", false},
      {"local_streams.unreadable",
       "Сколько кандидатов, опознанных как стриминг-сервер, проба не смогла осмотреть (отказ в доступе). Делает "
       "полноту обхода проверяемой: пустой список при ненулевом значении — «не выяснил», а не «чисто».",
       "heartbeat", false},
      {"local_streams.error", "Причина, по которой проба не отработала (текст ошибки ОС). Только для журнала.",
       "heartbeat", false},
      {"local_streams.sessions[].session_id",
       "Внутренний идентификатор стриминг-сеанса tq-service — им адресуется остановка. Пусто означает «сеанс "
       "наблюдается, но адресовать его нечем», а не «сеанса нет».",
       "heartbeat", false},
      {"local_streams.sessions[].username",
       "Имя учётной записи — владельца стриминг-сеанса на ВМ (временная JIT-учётка, а на ВМ в домене — доменная "
       "учётка) для отображения «кто занимает машину».",
       "heartbeat", true},
      {"local_streams.sessions[].display",
       "Дескриптор рабочего стола сеанса (X-дисплей / сеанс терминальной службы) — ключ эскалации при остановке.",
       "heartbeat", false},
      {"local_streams.sessions[].started_at",
       "Момент старта процесса сеанса — отличает сеанс нового пользователя от того, который просили погасить.",
       "heartbeat", false},
      {"stream.video",
       "Метрики видео-стрима (битрейт, fps и т.п.) для контроля качества. Отдельный канал, отключается "
       "stream_metrics_enabled.",
       "metrics", false},
      {"stream.network",
       "Сетевые метрики стрима (rtt, jitter, потери). Отдельный канал, отключается stream_metrics_enabled.", "metrics",
       false},
  };
}

// Each row is a command type and its description. These rows are signed like the collects rows, so
// editing or reordering them also breaks verification against the compiled signature.
std::vector<Command> CommandRows() {
  return {
      {"apply_policies",
       "Подтверждает применение политик (политики приходят полями heartbeat-ответа; команда — только ack, ничего не "
       "выполняет)."},
      {"stop_session",
       "По требованию брокера завершает указанную по session_id сессию через локальный tq-service. Управляется "
       "kill-switch'ем allow_stop_session."},
      {"logoff",
       "Синоним stop_session: завершает указанную сессию через tq-service. Управляется kill-switch'ем allow_logoff."},
      {"collect_diagnostics",
       "По инициативе администратора собирает диагностический бандл (логи tq-agent/tq-service/tq-core, сведения об "
       "ОС/сети, снимок метрик, применённые политики) с маскированием секретов и выгрузкой в хранилище заказчика или "
       "локально. Управляется kill-switch'ем allow_diagnostics (по умолчанию ВЫКЛ)."},
      {"restart_tq_service",
       "По требованию брокера перезапускает локальный tq-service через менеджер служб ОС (Linux systemctl / Windows "
       "SCM). Нужен при доставке обновлений стриминг-компонентов. Управляется kill-switch'ем allow_service_restart (по "
       "умолчанию ВЫКЛ)."},
  };
}

// What collect_diagnostics may read on this platform. Not signed: the list
// follows the platform's paths.
std::vector<std::string> DiagnosticsReadRows() {
  // These rows can differ from platform to platform, because SigningBytes clears DiagnosticsReads
  // and ToJSON leaves the key out when the list is empty.
  return {
      "journald (journalctl -u tq-agent, -u veltano-service): tq-agent, Veltano-service (последний несёт и логи "
      "стриминг-сервера)",
      "/opt/veltano/server/…/logs/tq_server*.log, tq_periphery*.log — логи сервера/периферии",
      "/opt/veltano/service/global_policy.cfg, /opt/veltano/service/*_policy.cfg и "
      "/opt/veltano/server/…/config/server.conf — файлы конфигурации tq-service и стриминг-сервера (секреты "
      "маскируются)",
      "собственные файловые логи агента (/var/log/tq-agent/) и журнал journald юнита tq-agent",
  };
}

// These rows are part of the signed bytes, so each sentence and their order must match what was
// signed.
std::vector<std::string> StatementRows() {
  return {
      "Агент не предоставляет удалённую оболочку и не выполняет произвольные команды или код: обрабатывается "
      "только закрытый список commands_accepted.",
      "Агент не ходит в интернет и не связывается с серверами вендора: единственный внешний адресат — "
      "сконфигурированный брокер заказчика.",
      "Агент ничего не меняет в системе, кроме своих каталогов данных и логов, политик, которые применяет брокер "
      "(буфер обмена, классы USB, тайм-ауты сессий), и управляемой установки/обновления компонентов Veltano "
      "(streaming-server, streaming-service, Linux); пакеты берутся только со сконфигурированного брокера, каждый "
      "проверяется офлайн по Ed25519-подписи вендора, а применение ограничено политикой обновлений и отсутствием "
      "активной сессии.",
      "Локальный слушатель привязан только к loopback (127.0.0.1) и принимает события сессий только от локального "
      "tq-service; подключиться к агенту снаружи нельзя, какой бы порт ни был задан в config.yaml.",
      "Обновления (самообновление агента и установка стриминг-компонентов) по умолчанию выключены "
      "(update_mode=disabled) и управляются политикой обновлений брокера (режим, канал, окно обслуживания); "
      "единственный источник пакетов — сконфигурированный брокер.",
      "Все собранные данные уходят только на сконфигурированный брокер; оператор может отключить телеметрию "
      "(системные и стрим-метрики) через governance.",
      "Сбор диагностики (collect_diagnostics) выполняется только по явной команде администратора и только при "
      "включённом флаге allow_diagnostics (по умолчанию ВЫКЛ); секреты (токены, пароли, строки подключения) "
      "маскируются до упаковки; бандл уходит в хранилище заказчика или остаётся на ВМ.",
      "Помимо перечисленного агент передаёт брокеру служебные метаданные (ревизию применённой конфигурации, "
      "результаты команд, отчёты об обновлениях, vm_id и broker_identity для привязки агента к записи ВМ): это "
      "технические идентификаторы и статусы, а не пользовательские данные.",
  };
}

// An absent list becomes JSON null and a present list an array, even an empty one: an unset
// DataPaths gives null, while DataPaths set to {} gives [].
OrderedJson StringsOrNull(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  OrderedJson a = OrderedJson::array();
  for (const auto& s : *v) a.push_back(s);
  return a;
}

// Generic copy with sorted object members and every number as a double, the
// shape a decode into an untyped map produces.
OrderedJson Generic(const nlohmann::json& v) {
  // Objects and arrays are copied recursively, so nested members get the same treatment at every
  // depth.
  if (v.is_object()) {
    OrderedJson o = OrderedJson::object();
    // A plain nlohmann::json object keeps members in a std::map, so items() visits keys sorted,
    // and inserting into the ordered copy keeps that order.
    for (const auto& [k, e] : v.items()) o[k] = Generic(e);  // std::map order: sorted
    return o;
  }
  if (v.is_array()) {
    OrderedJson a = OrderedJson::array();
    for (const auto& e : v) a.push_back(Generic(e));
    return a;
  }
  // Every number becomes a double, so manifest_version 1 comes out as 1.0; integers above 2^53
  // would lose precision.
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  // Null, and any kind not handled above, becomes null.
  return nullptr;
}

}  // namespace

// Returns a copy taken under the lock, so a concurrent SetAgentVersion cannot change the string
// while it is read.
std::string AgentVersion() {
  std::lock_guard lock(g_version_mu);
  return VersionSlot();
}

void SetAgentVersion(std::string version) {
  std::lock_guard lock(g_version_mu);
  VersionSlot() = std::move(version);
}

const std::string& PublicKeyBase64() { return Key().Base64(); }
const std::string& PublicKey() { return Key().Raw(); }

std::string_view CompiledSignature() { return kCompiledSignature; }

Manifest Build(const Installation& inst) {
  Manifest m;
  m.ManifestVersion = 1;
  m.AgentVersion = AgentVersion();
  m.Collects = CollectsRows();
  m.NetworkEgress = {{
      "Сконфигурированный брокер заказчика (server.url из config.yaml; enroll, heartbeat, выгрузка метрик).",
      "Регистрация, heartbeat, выгрузка метрик, получение команд/политик/конфига.",
  }};
  m.Listens = std::vector<Listen>{{
      fmt::format("{}:{}", inst.listen_addr, inst.listen_port),
      "Приём событий сессии от локального tq-service (только loopback).",
  }};
  m.CommandsAccepted = CommandRows();
  if (inst.data_dir) m.DataPaths = std::vector<std::string>{*inst.data_dir};
  if (inst.log_dir) m.LogPaths = std::vector<std::string>{*inst.log_dir};
  m.DiagnosticsReads = DiagnosticsReadRows();
  m.Privileges =
      "root (Linux) / LocalSystem (Windows) — для управления сессиями через tq-service, чтения SMBIOS/метрик и "
      "записи в свои каталоги данных/логов.";
  m.Statements = StatementRows();
  return m;
}

// The defaults copy lives only for this call, and cfg may point at it only until Build has copied
// the listen values. Without plat, data and log paths stay unset.
Manifest Current(const config::Config* cfg, const PlatformDirs* plat) {
  config::Config defaults = config::Default();
  if (cfg == nullptr) cfg = &defaults;
  Installation inst;
  inst.listen_addr = cfg->Agent.ListenAddress;
  inst.listen_port = cfg->Agent.ListenPort;
  if (plat != nullptr) {
    inst.data_dir = plat->DataDir;
    inst.log_dir = plat->LogDir;
  }
  return Build(inst);
}

// The cast picks the PlatformDirs overload, since a bare nullptr would match both Current
// overloads.
Manifest Current(const config::Config* cfg, const platform::Platform* plat) {
  if (plat == nullptr) return Current(cfg, static_cast<const PlatformDirs*>(nullptr));
  PlatformDirs dirs{plat->DataDir(), plat->LogDir()};
  return Current(cfg, &dirs);
}

// OrderedJson keeps insertion order, so the key order written here is part of the signed encoding;
// reordering these assignments changes SigningBytes.
OrderedJson Manifest::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["manifest_version"] = ManifestVersion;
  j["agent_version"] = AgentVersion;
  OrderedJson collects = OrderedJson::array();
  for (const auto& f : Collects) {
    OrderedJson r = OrderedJson::object();
    r["key"] = f.key;
    r["purpose"] = f.purpose;
    r["channel"] = f.channel;
    r["pii"] = f.pii;
    collects.push_back(std::move(r));
  }
  j["collects"] = std::move(collects);
  OrderedJson egress = OrderedJson::array();
  for (const auto& e : NetworkEgress) {
    OrderedJson r = OrderedJson::object();
    r["destination"] = e.destination;
    r["purpose"] = e.purpose;
    egress.push_back(std::move(r));
  }
  j["network_egress"] = std::move(egress);
  // An unset Listens, as in the blanked copy SigningBytes makes, is written as null rather than
  // dropped.
  if (Listens) {
    OrderedJson listens = OrderedJson::array();
    for (const auto& l : *Listens) {
      OrderedJson r = OrderedJson::object();
      r["addr"] = l.addr;
      r["purpose"] = l.purpose;
      listens.push_back(std::move(r));
    }
    j["listens"] = std::move(listens);
  } else {
    j["listens"] = nullptr;
  }
  OrderedJson commands = OrderedJson::array();
  for (const auto& c : CommandsAccepted) {
    OrderedJson r = OrderedJson::object();
    r["type"] = c.type;
    r["description"] = c.description;
    commands.push_back(std::move(r));
  }
  j["commands_accepted"] = std::move(commands);
  j["data_paths"] = StringsOrNull(DataPaths);
  j["log_paths"] = StringsOrNull(LogPaths);
  // An empty list leaves the key out altogether, so the signed encoding has no diagnostics_reads
  // key at all.
  if (!DiagnosticsReads.empty()) j["diagnostics_reads"] = DiagnosticsReads;
  j["privileges"] = Privileges;
  OrderedJson statements = OrderedJson::array();
  for (const auto& s : Statements) statements.push_back(s);
  j["statements"] = std::move(statements);
  return j;
}

Result<std::string> Manifest::SigningBytes() const {
  // Installation-dependent members are blanked so one signature covers every
  // installation and agent version.
  Manifest c = *this;
  c.AgentVersion.clear();
  c.Listens.reset();
  c.DataPaths.reset();
  c.LogPaths.reset();
  c.DiagnosticsReads.clear();
  // Any exception from encoding becomes an error result instead of escaping to Sign or a verifier.
  try {
    return DumpCompact(c.ToJSON(), /*escapeHTML=*/true);
  } catch (const std::exception& e) {
    return Fail(Wrap(Error(e.what()), "marshaling manifest for signing"));
  }
}

// The key length is checked before any encoding; on success the raw Ed25519 signature is returned
// as base64 text, the form VerifyWithKey expects.
Result<std::string> Manifest::Sign(std::string_view private_key) const {
  if (private_key.size() != crypto::kEd25519PrivateKeySize) {
    return Fail(
        fmt::format("invalid private key size {} (want {})", private_key.size(), crypto::kEd25519PrivateKeySize));
  }
  TQ_ASSIGN_OR_RETURN(std::string msg, SigningBytes());
  TQ_ASSIGN_OR_RETURN(std::string sig, crypto::Ed25519Sign(private_key, msg));
  return crypto::Base64Encode(sig);
}

// Surrounding whitespace is trimmed first, so a signature read with a trailing newline still
// checks. An empty text returns ErrManifestSignatureEmpty, kept separate from the errors for bad
// base64 or wrong length. The check runs over m's SigningBytes, so two manifests that differ only
// in blanked members share one signature.
Status VerifyWithKey(const Manifest& m, std::string_view public_key, std::string_view signature_text) {
  std::string_view text = TrimSpace(signature_text);
  if (text.empty()) return Fail(ErrManifestSignatureEmpty);
  auto sig = crypto::Base64Decode(text);
  if (!sig) return Fail(Wrap(sig.error(), "decoding signature"));
  if (sig->size() != crypto::kEd25519SignatureSize) {
    return Fail(fmt::format("invalid signature size {} (want {})", sig->size(), crypto::kEd25519SignatureSize));
  }
  TQ_ASSIGN_OR_RETURN(std::string msg, m.SigningBytes());
  if (!crypto::Ed25519Verify(public_key, msg, *sig)) {
    return Fail("manifest signature does not verify against vendor public key");
  }
  return Ok();
}

// Checks against the compiled-in vendor key; VerifyWithKey takes any key instead.
Status Manifest::VerifyWith(std::string_view signature_text) const {
  return VerifyWithKey(*this, PublicKey(), signature_text);
}

// Uses both the signature and the key built into the binary, so it fails whenever the rows differ
// from those that were signed.
Status Manifest::Verify() const { return VerifyWith(CompiledSignature()); }

// Encodes and re-parses, then runs Generic, so the result has sorted keys and double numbers
// rather than ToJSON's order and integer types. Encode and parse failures are reported with
// separate messages.
Result<OrderedJson> Manifest::Map() const {
  std::string encoded;
  try {
    encoded = DumpCompact(ToJSON(), true);
  } catch (const std::exception& e) {
    return Fail(Wrap(Error(e.what()), "marshaling manifest to map"));
  }
  try {
    return Generic(nlohmann::json::parse(encoded));
  } catch (const std::exception& e) {
    return Fail(Wrap(Error(e.what()), "unmarshaling manifest to map"));
  }
}

}  // namespace tq::manifest
