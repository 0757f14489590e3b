// The root logger of a service host: the configured level and format, written
// to the rotated log file and to standard error.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/log.h"

namespace tq::servicehost {

struct LogWriterResult {
  std::shared_ptr<log::Writer> writer;  // never null
  std::optional<tq::Error> err;         // the file could not be opened
};

// A tee over (dir/tq-agent.log rotated at 10 MiB, standard error); when the
// file cannot be opened, standard error alone and the opening error.
LogWriterResult logWriter(std::string_view dir);
LogWriterResult logWriter(std::string_view dir, std::shared_ptr<log::Writer> stderrWriter);

struct RunLogger {
  log::Logger logger;
  std::shared_ptr<log::LevelVar> level;
  std::optional<tq::Error> fileErr;  // already reported through `logger`
};

// Level from levelText, JSON when formatText is exactly "json" else text,
// written to logWriter(logDir). When the file cannot be opened it says so
// once at warn level.
RunLogger BuildRunLogger(std::string_view levelText, std::string_view formatText, std::string_view logDir);
RunLogger BuildRunLogger(std::string_view levelText, std::string_view formatText, std::string_view logDir,
                         std::shared_ptr<log::Writer> stderrWriter);

}  // namespace tq::servicehost
