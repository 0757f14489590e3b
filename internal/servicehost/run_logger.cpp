/*
 * Builds the service host's log output. logWriter opens the rotating file and tees it with
 * standard error. BuildRunLogger wraps that writer in a level-filtered text or JSON handler and
 * reports a file failure through the new logger itself.
 */
#include "internal/servicehost/run_logger.h"

#include <string>
#include <vector>

namespace tq::servicehost {

LogWriterResult logWriter(std::string_view dir) { return logWriter(dir, log::StderrWriter()); }

LogWriterResult logWriter(std::string_view dir, std::shared_ptr<log::Writer> stderrWriter) {
  std::string path(dir);
  // A slash is added only when dir is non-empty and lacks one; an empty dir yields the bare file
  // name.
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += log::kLogFileName;
  auto file = log::newRotatingFileWriter(std::move(path), log::kLogFileMaxBytes);
  // On a failed open, the stderr writer alone is returned together with the error.
  if (!file) return {std::move(stderrWriter), std::move(file).error()};
  // File first, then standard error: each record reaches the file before the terminal.
  std::vector<std::shared_ptr<log::Writer>> ws{std::move(*file), std::move(stderrWriter)};
  return {std::make_shared<log::TeeIgnoringErrors>(std::move(ws)), std::nullopt};
}

RunLogger BuildRunLogger(std::string_view levelText, std::string_view formatText, std::string_view logDir) {
  return BuildRunLogger(levelText, formatText, logDir, log::StderrWriter());
}

RunLogger BuildRunLogger(std::string_view levelText, std::string_view formatText, std::string_view logDir,
                         std::shared_ptr<log::Writer> stderrWriter) {
  // The LevelVar is shared with the handler, so a later Set on RunLogger::level changes what the
  // built logger emits.
  auto level = std::make_shared<log::LevelVar>(log::ParseLevel(levelText));
  LogWriterResult out = logWriter(logDir, std::move(stderrWriter));
  log::HandlerOptions opts{.level = level};
  auto handler = formatText == "json" ? log::NewJSONHandler(out.writer, opts) : log::NewTextHandler(out.writer, opts);
  RunLogger r{log::Logger(std::move(handler)), level, std::move(out.err)};
  // The warning goes through the finished logger, so it reaches standard error and obeys the
  // parsed level.
  if (r.fileErr) {
    r.logger.Warn("file logging unavailable — logging to stderr only", "log_dir", logDir, "error", *r.fileErr);
  }
  return r;
}

}  // namespace tq::servicehost
