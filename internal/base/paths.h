// Fixed system paths of both programs. TQ_AGENT_ROOT, when set, relocates all
// of them under one directory so tests and unprivileged trial runs never touch
// the real system. Facts about the host (/proc, /sys, /etc/machine-id,
// /etc/os-release, /run/systemd/system) are read where they are and never go
// through SystemPath.
#pragma once

#include <string>
#include <string_view>

namespace tq {

// $TQ_AGENT_ROOT + absolutePath when TQ_AGENT_ROOT is set and non-empty,
// otherwise absolutePath unchanged.
std::string SystemPath(std::string_view absolutePath);

std::string DataDir();            // /var/lib/tq-agent
std::string ConfigDir();          // /etc/tq-agent
std::string DefaultConfigPath();  // /etc/tq-agent/config.yaml
std::string LogDir();             // /var/log/tq-agent
std::string TQServiceDir();       // /opt/veltano/service
std::string SSOSocketPath();      // /run/tq-agent/sso.sock
std::string UnitDir();            // /etc/systemd/system

}  // namespace tq
