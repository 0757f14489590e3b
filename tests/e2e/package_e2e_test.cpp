// The Debian package: built by scripts/package and read back with dpkg-deb,
// then installed, upgraded, removed and purged by dpkg itself in a throwaway
// root. dpkg runs the maintainer scripts without chroot there and names the
// root in DPKG_ROOT, which the scripts hand to the agent as TQ_AGENT_ROOT; the
// services run under tq-systemctl-sim.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "tests/e2e/world.h"
#include "tests/support/source_dir.h"
#include "tests/support/temp_root.h"

namespace tq::testsupport {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

#define SKIP_IF_SANITIZED() \
  if (kSanitized) GTEST_SKIP() << "the package ships release programs; sanitizer builds are not packaged"

std::string shellQuoted(const std::string& s) { return "'" + s + "'"; }

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

std::string lastLine(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  auto nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

// Builds a package from `agent` (and the guard beside the built programs)
// into `out`; the .deb's path, or empty with the reason in `why`.
std::string buildPackage(const std::string& agent, const std::string& out, bool lintian, std::string* why) {
  auto r = RunShell(shellQuoted(SourceDir() + "/scripts/package") + " --bin " + shellQuoted(BinDir()) + " --agent " +
                    shellQuoted(agent) + " --out " + shellQuoted(out) + " --gzip" + (lintian ? "" : " --no-lintian"));
  if (r.code != 0) {
    *why = "scripts/package exit " + std::to_string(r.code) + "\n" + r.out + r.err;
    return "";
  }
  return lastLine(r.out);
}

std::string versionOf(const std::string& program) {
  auto out = RunShell(shellQuoted(program) + " --version").out;
  // "tq-agent version X (os/arch)"
  std::istringstream in(out);
  std::string word, prev;
  while (in >> word) {
    if (prev == "version") return word;
    prev = word;
  }
  return "";
}

TEST(PackageE2E, BuildsWithItsFilesControlFieldsAndConffileAndNoLintianFindings) {
  SKIP_IF_SANITIZED();
  TempDir out("tq-deb");
  std::string why;
  // lintian runs inside scripts/package and fails it on errors and warnings.
  std::string deb = buildPackage(BinDir() + "/tq-agent", out.path().string(), true, &why);
  ASSERT_FALSE(deb.empty()) << why;
  const std::string version = versionOf(BinDir() + "/tq-agent");
  EXPECT_EQ(fs::path(deb).filename().string(), "tq-agent_" + version + "_amd64.deb");

  auto field = [&](const std::string& name) {
    return firstLine(RunShell("dpkg-deb -f " + shellQuoted(deb) + " " + name).out);
  };
  EXPECT_EQ(field("Package"), "tq-agent");
  EXPECT_EQ(field("Version"), version);
  EXPECT_EQ(field("Architecture"), "amd64");
  EXPECT_EQ(field("Section"), "admin");
  EXPECT_EQ(field("Priority"), "optional");
  EXPECT_THAT(field("Maintainer"), testing::MatchesRegex(".+ <.+@.+>"));
  EXPECT_THAT(field("Description"), Not(testing::IsEmpty()));
  // From dpkg-shlibdeps: the packages of the libraries the programs link, with versions.
  const std::string depends = field("Depends");
  for (const char* lib : {"libc6 (>= ", "libstdc++6 (>= ", "libssl", "libyaml-cpp", "libfmt", "libre2", "zlib1g"}) {
    EXPECT_THAT(depends, HasSubstr(lib));
  }
  // HTTP is our own client over OpenSSL.
  EXPECT_THAT(depends, Not(HasSubstr("libcurl")));

  // Every entry, owned by root, with its mode; directories aside.
  auto listing = RunShell("dpkg-deb -c " + shellQuoted(deb));
  ASSERT_EQ(listing.code, 0) << listing.err;
  std::set<std::string> files;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string mode, owner, size, date, time, path, arrow, target;
    f >> mode >> owner >> size >> date >> time >> path >> arrow >> target;
    EXPECT_EQ(owner, "root/root") << line;
    if (mode.starts_with('d')) continue;
    std::string entry = mode;
    entry.append(" ").append(path);
    if (!target.empty()) entry.append(" -> ").append(target);
    files.insert(std::move(entry));
  }
  EXPECT_THAT(files,
              testing::UnorderedElementsAre(
                  "-rwxr-xr-x ./usr/lib/tq-agent/tq-agent", "-rwxr-xr-x ./usr/lib/tq-agent/tq-agent-update",
                  "lrwxrwxrwx ./usr/bin/tq-agent -> ../lib/tq-agent/tq-agent", "-rw-r--r-- ./etc/tq-agent/config.yaml",
                  "-rw-r--r-- ./usr/share/doc/tq-agent/copyright", "-rw-r--r-- ./usr/share/doc/tq-agent/changelog.gz",
                  "-rw-r--r-- ./usr/share/man/man1/tq-agent.1.gz"));

  EXPECT_EQ(RunShell("dpkg-deb -I " + shellQuoted(deb) + " conffiles").out, "/etc/tq-agent/config.yaml\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    auto s = RunShell("dpkg-deb -I " + shellQuoted(deb) + " " + script);
    EXPECT_EQ(s.code, 0) << script;
    EXPECT_EQ(firstLine(s.out), "#!/bin/sh") << script;
  }
  // The default config sets nothing: every line is a comment or blank.
  auto config = RunShell("dpkg-deb --fsys-tarfile " + shellQuoted(deb) + " | tar -xOf - ./etc/tq-agent/config.yaml");
  ASSERT_EQ(config.code, 0) << config.err;
  std::istringstream cl(config.out);
  for (std::string line; std::getline(cl, line);) EXPECT_TRUE(line.empty() || line.starts_with('#')) << line;
  // The programs ship stripped and are the ones built.
  auto agent =
      RunShell("dpkg-deb --fsys-tarfile " + shellQuoted(deb) + " | tar -xOf - ./usr/lib/tq-agent/tq-agent > " +
               shellQuoted((out / "agent").string()) + " && chmod +x " + shellQuoted((out / "agent").string()) +
               " && " + shellQuoted((out / "agent").string()) + " --version");
  EXPECT_THAT(agent.out, HasSubstr("tq-agent version " + version));
  EXPECT_LT(fs::file_size(out / "agent"), fs::file_size(BinDir() + "/tq-agent"));
}

// A throwaway root with an empty dpkg database, and dpkg working on it.
class DpkgRoot {
 public:
  explicit DpkgRoot(const std::string& root) : root_(root) {
    for (const char* d : {"info", "updates", "triggers"}) fs::create_directories(root_ + "/var/lib/dpkg/" + d);
    WriteFile(root_ + "/var/lib/dpkg/status", "");
  }

  // dpkg <args> with the maintainer scripts run in place (DPKG_ROOT set) and
  // `systemctl` as the service manager (none: the scripts find no manager).
  // The host's libraries serve the programs, so the root needs no Depends;
  // --force-not-root lets an unprivileged developer run it too.
  ShellResult dpkg(const std::string& args, const std::string& systemctl) const {
    std::string env =
        "env -u TQ_AGENT_ROOT -u TQ_AGENT_SYSTEMCTL -u NOTIFY_SOCKET -u HTTP_PROXY -u HTTPS_PROXY "
        "-u http_proxy -u https_proxy";
    if (!systemctl.empty()) env += " TQ_AGENT_SYSTEMCTL=" + shellQuoted(systemctl);
    return RunShell(env + " dpkg --root=" + shellQuoted(root_) +
                    " --force-script-chrootless --force-depends --force-not-root --log=/dev/null " + args +
                    " </dev/null");
  }

  // "<status> <version>" of the package, empty once dpkg forgot it.
  std::string status() const {
    auto r = RunShell("dpkg-query --admindir=" + shellQuoted(root_ + "/var/lib/dpkg") +
                      " -W -f='${Status} ${Version}' tq-agent 2>/dev/null");
    return r.code == 0 ? r.out : "";
  }

 private:
  std::string root_;
};

std::string simPath() { return BinDir() + "/tq-systemctl-sim"; }

std::string unit(const AgentRoot& root, const std::string& name, const std::string& prop) {
  return firstLine(
      RunShell("TQ_AGENT_ROOT=" + shellQuoted(root.path()) + " " + simPath() + " show --value -p " + prop + " " + name)
          .out);
}

bool exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

TEST(PackageE2E, InstallEnrollUpgradeRemovePurgeThroughTheMaintainerScripts) {
  SKIP_IF_SANITIZED();
  TempDir out("tq-deb");
  std::string why;
  std::string deb100 = buildPackage(BinDir() + "/tq-agent", out.path().string(), false, &why);
  ASSERT_FALSE(deb100.empty()) << why;
  std::string deb101 = buildPackage(BinDir() + "/next/tq-agent", out.path().string(), false, &why);
  ASSERT_FALSE(deb101.empty()) << why;
  ASSERT_NE(deb100, deb101);

  World w;
  ASSERT_TRUE(w.broker.ready() && w.service.ready());
  const std::string r = w.root.path();
  const std::string data = w.root.dataDir();
  // The administrator's settings come after the package put its default there.
  const std::string adminConfig = ReadFileOr(w.root.configPath());
  fs::remove(w.root.configPath());
  DpkgRoot dpkg(r);
  struct Cleanup {
    const AgentRoot& root;
    ~Cleanup() {
      for (const char* u : {"tq-agent-update", "tq-agent"})
        (void)RunShell("TQ_AGENT_ROOT=" + shellQuoted(root.path()) + " " + simPath() + " stop " + u + " 2>/dev/null");
    }
  } cleanup{w.root};

  // Install: the programs, the default config, the versioned layout and both units.
  auto install = dpkg.dpkg("-i " + shellQuoted(deb100), simPath());
  ASSERT_EQ(install.code, 0) << install.out << install.err;
  EXPECT_THAT(install.err, HasSubstr("service installed successfully"));
  EXPECT_EQ(dpkg.status(), "install ok installed 1.0.0");
  EXPECT_EQ(ReadFileOr(w.root.configPath()), ReadFileOr(SourceDir() + "/packaging/deb/config.yaml"));
  EXPECT_EQ(versionOf(r + "/usr/bin/tq-agent"), "1.0.0");
  EXPECT_EQ(versionOf(data + "/current/tq-agent"), "1.0.0");
  EXPECT_TRUE(fs::is_symlink(data + "/tq-agent-update"));
  EXPECT_TRUE(fs::equivalent(data + "/tq-agent-update", r + "/usr/lib/tq-agent/tq-agent-update"));
  EXPECT_EQ(unit(w.root, "tq-agent", "UnitFileState"), "enabled");
  EXPECT_TRUE(WaitUntil([&] { return unit(w.root, "tq-agent", "ActiveState") == "active"; }, 15s))
      << ReadFileOr(w.root.logFile());
  EXPECT_EQ(unit(w.root, "tq-agent-update", "LoadState"), "loaded");
  EXPECT_EQ(unit(w.root, "tq-agent-update", "ActiveState"), "inactive");

  // The administrator points it at the broker and enrolls.
  WriteFile(w.root.configPath(), adminConfig);
  auto enroll = RunShell("env TQ_AGENT_ROOT=" + shellQuoted(r) + " TQ_AGENT_SYSTEMCTL=" + shellQuoted(simPath()) +
                         " HTTP_PROXY= HTTPS_PROXY= http_proxy= https_proxy= " + shellQuoted(r + "/usr/bin/tq-agent") +
                         " enroll --server " + w.broker.url() + " --token tok-good-1 --start-timeout 30s");
  ASSERT_EQ(enroll.code, 0) << enroll.out << enroll.err;
  ASSERT_TRUE(w.waitRequests(kHeartbeat, 1, 15s)) << ReadFileOr(w.root.logFile());
  const std::string identity = ReadFileOr(w.root.credentialsPath());
  ASSERT_FALSE(jwtOf(identity).empty());

  // Upgrade: the old prerm unregisters, the new postinst registers 1.0.1 and
  // starts it; identity and the edited conffile stay (no prompt: stdin is closed).
  auto upgrade = dpkg.dpkg("-i " + shellQuoted(deb101), simPath());
  ASSERT_EQ(upgrade.code, 0) << upgrade.out << upgrade.err;
  EXPECT_THAT(upgrade.err, HasSubstr("service uninstalled successfully"));
  EXPECT_THAT(upgrade.err, HasSubstr("service installed successfully"));
  EXPECT_EQ(dpkg.status(), "install ok installed 1.0.1");
  EXPECT_EQ(ReadFileOr(w.root.configPath()), adminConfig);
  EXPECT_EQ(ReadFileOr(w.root.credentialsPath()), identity);
  EXPECT_EQ(versionOf(data + "/current/tq-agent"), "1.0.1");
  EXPECT_FALSE(exists(data + "/versions/1.0.0"));
  EXPECT_TRUE(fs::equivalent(data + "/tq-agent-update", r + "/usr/lib/tq-agent/tq-agent-update"));
  EXPECT_TRUE(WaitUntil([&] { return unit(w.root, "tq-agent", "ActiveState") == "active"; }, 15s));
  EXPECT_EQ(unit(w.root, "tq-agent-update", "LoadState"), "loaded");
  // The restarted service is the new version under the same identity.
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto beats = w.requests(kHeartbeat);
        return !beats.empty() && beats.back()["json"]["agent_version"] == "1.0.1";
      },
      20s))
      << ReadFileOr(w.root.logFile());
  EXPECT_EQ(w.requests(kEnroll).size(), 1u);

  // Remove: services stopped and unregistered, programs gone, identity and config kept.
  auto remove = dpkg.dpkg("-r tq-agent", simPath());
  ASSERT_EQ(remove.code, 0) << remove.out << remove.err;
  EXPECT_THAT(remove.err, HasSubstr("service uninstalled successfully"));
  EXPECT_EQ(dpkg.status(), "deinstall ok config-files 1.0.1");
  for (const char* u : {"tq-agent", "tq-agent-update"}) {
    EXPECT_EQ(unit(w.root, u, "LoadState"), "not-found") << u;
    EXPECT_EQ(unit(w.root, u, "ActiveState"), "inactive") << u;
  }
  for (const std::string& gone : {r + "/usr/lib/tq-agent", r + "/usr/bin/tq-agent", data + "/versions",
                                  data + "/current", data + "/tq-agent-update"})
    EXPECT_FALSE(exists(gone)) << gone;
  EXPECT_EQ(ReadFileOr(w.root.configPath()), adminConfig);
  EXPECT_EQ(ReadFileOr(w.root.credentialsPath()), identity);

  // Purge: identity, state, logs and config go too; dpkg forgets the package.
  auto purge = dpkg.dpkg("-P tq-agent", simPath());
  ASSERT_EQ(purge.code, 0) << purge.out << purge.err;
  EXPECT_EQ(dpkg.status(), "");
  for (const std::string& gone : {data, r + "/var/log/tq-agent", r + "/etc/tq-agent", r + "/usr/share/doc/tq-agent"})
    EXPECT_FALSE(exists(gone)) << gone;
  EXPECT_EQ(unit(w.root, "tq-agent", "ActiveState"), "inactive");
}

TEST(PackageE2E, WithoutAServiceManagerTheScriptsSaySoAndSucceed) {
  SKIP_IF_SANITIZED();
  TempDir out("tq-deb");
  std::string why;
  std::string deb = buildPackage(BinDir() + "/tq-agent", out.path().string(), false, &why);
  ASSERT_FALSE(deb.empty()) << why;
  AgentRoot root;
  DpkgRoot dpkg(root.path());

  auto install = dpkg.dpkg("-i " + shellQuoted(deb), "");
  ASSERT_EQ(install.code, 0) << install.out << install.err;
  EXPECT_THAT(install.err, HasSubstr("whose services this host's systemd does not manage"));
  EXPECT_THAT(install.err, HasSubstr("skipped 'tq-agent install'"));
  EXPECT_EQ(dpkg.status(), "install ok installed 1.0.0");
  EXPECT_FALSE(exists(root.path() + "/etc/systemd/system/tq-agent.service"));
  EXPECT_FALSE(exists(root.dataDir() + "/current"));

  // Units an earlier install under systemd left behind, and a file of the
  // administrator's beside the config.
  const std::string units = root.path() + "/etc/systemd/system";
  WriteFile(units + "/tq-agent.service", "[Service]\nExecStart=/var/lib/tq-agent/current/tq-agent run\n");
  fs::create_directories(units + "/multi-user.target.wants");
  fs::create_symlink("../tq-agent.service", units + "/multi-user.target.wants/tq-agent.service");
  WriteFile(root.path() + "/etc/tq-agent/broker-ca.pem", "admin's\n");

  auto purge = dpkg.dpkg("-P tq-agent", "");
  ASSERT_EQ(purge.code, 0) << purge.out << purge.err;
  EXPECT_THAT(purge.err, HasSubstr("skipped 'tq-agent uninstall'"));
  EXPECT_THAT(purge.err, HasSubstr("removing leftover unit file"));
  EXPECT_EQ(dpkg.status(), "");
  for (const std::string& gone : {root.dataDir(), root.configPath(), root.path() + "/usr/lib/tq-agent",
                                  units + "/tq-agent.service", units + "/multi-user.target.wants/tq-agent.service"})
    EXPECT_FALSE(exists(gone)) << gone;
  EXPECT_EQ(ReadFileOr(root.path() + "/etc/tq-agent/broker-ca.pem"), "admin's\n");
}

}  // namespace
}  // namespace tq::testsupport
