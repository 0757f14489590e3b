// Which broker URL a host talks to: the enrolled one unless the operator
// points config.yaml somewhere else.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/log.h"

namespace tq::servicehost {

// Trims blanks, trailing slashes and one trailing /api/v1.
std::string normalizeBrokerURL(std::string_view raw);

// The enrolled URL unless config.yaml names a different, real one.
// `isPlaceholder` is the configuration's placeholder test.
std::string effectiveBrokerURL(const std::string& enrolled, const std::string& configured,
                               const std::function<bool(std::string_view)>& isPlaceholder);

// effectiveBrokerURL, logging an operator redirect.
std::string chooseBrokerURL(const std::string& enrolled, const std::string& configured,
                            const std::function<bool(std::string_view)>& isPlaceholder, const log::Logger& logger);

// The CA file the broker client trusts besides the system's: server.ca_cert,
// else the broker-ca.pem a bootstrap enrollment left in the data directory
// (without it every call after that enrollment fails verification), else "".
std::string effectiveBrokerCA(const std::string& configured, const std::string& dataDir);

}  // namespace tq::servicehost
