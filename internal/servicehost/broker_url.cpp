/*
 * Normalizes broker URLs, chooses between the enrolled and the configured URL, and picks the
 * broker CA file. effectiveBrokerURL returns one of its inputs unchanged, and chooseBrokerURL adds
 * the redirect log on top of it.
 */
#include "internal/servicehost/broker_url.h"

#include "internal/base/fs.h"
#include "internal/base/path_join.h"
#include "internal/base/text.h"

namespace tq::servicehost {

namespace {
void trimSlashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}
}  // namespace

std::string normalizeBrokerURL(std::string_view raw) {
  std::string s(TrimSpace(raw));
  trimSlashes(s);
  constexpr std::string_view suffix = "/api/v1";
  if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
    s.resize(s.size() - suffix.size());
  }
  trimSlashes(s);
  return s;
}

std::string effectiveBrokerURL(const std::string& enrolled, const std::string& configured,
                               const std::function<bool(std::string_view)>& isPlaceholder) {
  // A null isPlaceholder counts as "not a placeholder", so any non-empty URL that differs from the
  // enrolled one is used.
  if (!configured.empty() && configured != enrolled && !(isPlaceholder && isPlaceholder(configured))) {
    return configured;
  }
  return enrolled;
}

std::string chooseBrokerURL(const std::string& enrolled, const std::string& configured,
                            const std::function<bool(std::string_view)>& isPlaceholder, const log::Logger& logger) {
  std::string chosen = effectiveBrokerURL(enrolled, configured, isPlaceholder);
  // chosen equals enrolled when configured is empty, identical or a placeholder, so only a real
  // redirect is logged.
  if (chosen != enrolled) {
    logger.Info("config.yaml overrides enrolled broker URL (explicit operator redirect)", "config_url", chosen,
                "enrolled_url", enrolled);
  }
  return chosen;
}

std::string effectiveBrokerCA(const std::string& configured, const std::string& dataDir) {
  if (!configured.empty()) return configured;
  std::string bootstrapCA = JoinPath(dataDir, "broker-ca.pem");
  // An empty result when the bootstrap file is absent.
  return Exists(bootstrapCA) ? bootstrapCA : std::string();
}

}  // namespace tq::servicehost
