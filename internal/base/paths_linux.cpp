/*
 * Gives the Linux location of each fixed directory, file and socket, each passed through
 * SystemPath so that setting TQ_AGENT_ROOT moves them all together.
 */
#include "internal/base/paths.h"

namespace tq {

std::string DataDir() { return SystemPath("/var/lib/tq-agent"); }
std::string ConfigDir() { return SystemPath("/etc/tq-agent"); }
std::string DefaultConfigPath() { return SystemPath("/etc/tq-agent/config.yaml"); }
std::string LogDir() { return SystemPath("/var/log/tq-agent"); }
std::string TQServiceDir() { return SystemPath("/opt/veltano/service"); }
std::string SSOSocketPath() { return SystemPath("/run/tq-agent/sso.sock"); }
std::string UnitDir() { return SystemPath("/etc/systemd/system"); }

}  // namespace tq
