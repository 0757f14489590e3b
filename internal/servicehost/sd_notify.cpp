/*
 * Reports whether $NOTIFY_SOCKET is set; an empty value counts as unset.
 */
#include "internal/servicehost/sd_notify.h"

#include <cstdlib>

namespace tq::servicehost {

bool sdNotifyAvailable() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s != nullptr && *s != '\0';
}

}  // namespace tq::servicehost
