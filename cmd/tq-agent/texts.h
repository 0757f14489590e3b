// Names and help texts of the tq-agent command tree, kept in one place so
// every subcommand registers with exactly these texts.
#pragma once

#include <string_view>

namespace tq::cli::texts {

// One subcommand's texts: name is the token typed on the command line, shortText the one-line
// summary in listings, longText the full help body.
struct CommandText {
  std::string_view name;
  std::string_view shortText;
  std::string_view longText;
};

// The root command's name and its short and long descriptions.
inline constexpr std::string_view kRootName = "tq-agent";
inline constexpr std::string_view kRootShort = "Veltano VDI Agent";
inline constexpr std::string_view kRootLong =
    "Veltano VDI Agent — heartbeat, metrics, session monitoring for VDI virtual machines.";
// Help text for the config-file path option.
inline constexpr std::string_view kConfigHelp = "path to config file";

// Help texts for the run subcommand. Its long text says it detects a service manager and reports
// status accordingly.
inline constexpr CommandText kRun{
    "run", "Run the agent (foreground or service)",
    "Start the agent event loop. Detects whether it's running under a service manager (Windows "
    "SCM / systemd) and reports status accordingly."};

// Help texts for enroll. The long text, partly in Russian, sets an exit-code contract. After
// saving credentials, enroll starts the service and waits for it to be actually alive. It returns
// nonzero with the reason on stderr if the service does not come up. The exception is a system
// with no installed service, where it returns 0 and prints next steps.
inline constexpr CommandText kEnroll{
    "enroll", "Enroll this agent with the VDI broker",
    "Register this agent with the VDI broker using an enrollment token. Saves credentials for "
    "subsequent runs.\n\n"
    "КОНТРАКТ КОДА ВОЗВРАТА: enroll отвечает за ФАКТИЧЕСКИЙ итог, а не за то, что он «сделал "
    "шаги».\n"
    "После сохранения учётных данных команда поднимает службу tq-agent и ДОЖИДАЕТСЯ её реальной\n"
    "живости. Служба не поднялась — код возврата НЕНУЛЕВОЙ и причина в stderr. Ноль означает\n"
    "«агент работает», а не «запрос к брокеру прошёл».\n"
    "Исключение: службы нет в системе (ручной бинарь без `tq-agent install`) — тогда проверять\n"
    "нечего, enroll возвращает 0 и печатает, что делать дальше."};

// Help texts for install and uninstall. The long texts name systemd on Linux and a Windows Service
// on Windows.
inline constexpr CommandText kInstall{
    "install", "Install as a system service",
    "Register tq-agent as a system service (systemd on Linux, Windows Service on Windows)."};

inline constexpr CommandText kUninstall{"uninstall", "Uninstall the system service",
                                        "Remove tq-agent system service registration."};

// Hidden.
inline constexpr CommandText kPurge{
    "purge", "Remove agent identity, config and logs (opt-in, destructive)",
    "Delete credentials.json, update.json and logs from the agent data directory. Opt-in only "
    "(TQ_PURGE=1 on Windows MSI uninstall); a bare uninstall preserves identity by design."};

// The checks listed here match, in order, the five lines that runStatus prints.
inline constexpr CommandText kStatus{
    "status", "Check agent status and connectivity",
    "Verify config, credentials, TQ Service reachability, broker reachability, and listener "
    "status."};

// Alias "capabilities".
inline constexpr CommandText kExplain{
    "explain", "Show exactly what the agent does (behavioural passport)",
    "Print the agent's signed behavioural manifest: what it collects, where it sends data, what "
    "it listens on, which broker commands it executes, and what it deliberately does NOT do. Use "
    "--json for the machine-readable manifest and --verify to check the manifest signature (exit "
    "0 ok / 1 fail)."};
inline constexpr std::string_view kExplainAlias = "capabilities";

// Help texts for doctor. Exit code 0 means all checks passed, 1 at least one warning, and 2 at
// least one failure; a failure outranks a warning.
inline constexpr CommandText kDoctor{
    "doctor", "Run self-diagnostics with exit codes (0 ok / 1 warn / 2 fail)",
    "Self-diagnostics for tq-agent: config, enrollment, broker reachability and CA validity, "
    "tq-service availability (/ping, /info), time sync, listener, metrics freshness and component "
    "versions. Offline-safe (explicit timeouts). Exit code: 0 all OK, 1 at least one warning, 2 at "
    "least one failure."};

// Hidden.
inline constexpr CommandText kManifestSign{
    "manifest-sign", "Sign the behavioural manifest (dev/CI helper)",
    "Read the Ed25519 private key from TQ_MANIFEST_KEY or --key-file, sign the canonical "
    "behavioural manifest, verify, and write internal/manifest/manifest.sig."};

// Help texts for verify-binary. The check is the descriptor signature first, then the binary's
// sha256 and size.
inline constexpr CommandText kVerifyBinary{
    "verify-binary", "Verify a signed agent release offline (descriptor signature + sha256 + size)",
    "Offline verification of a release bundle: checks the descriptor's Ed25519 signature against "
    "the embedded binsig public key, then verifies the binary's sha256 and size against the "
    "signed descriptor. No network, no install. Fail-closed."};

}  // namespace tq::cli::texts
