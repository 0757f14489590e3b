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

}  // namespace tq::servicehost
