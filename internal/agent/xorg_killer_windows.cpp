#include "internal/agent/stop_session.h"
#include "internal/tqservice/local_probe.h"

namespace tq::agent {

// Windows has no display killer: the escalation always reports this.
Result<std::vector<int>> killXorgOnDisplay(const std::string&, std::chrono::nanoseconds) {
  return Fail(tqservice::ErrLocalProbeUnsupported);
}

}  // namespace tq::agent
