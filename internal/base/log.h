// Structured logging: records carry a message and key/value attributes and are
// written in the key=value text form or one JSON object per line, both laid out
// the way Go's log/slog handlers write them, so existing log tooling reads them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace tq::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug", "warn", "error" map to their level by exact, case-sensitive
// comparison; every other text (including "info", "warning", "DEBUG") is info.
Level ParseLevel(std::string_view text);
// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// The current minimum level, shared by handlers and changed from any thread.
class LevelVar {
 public:
  explicit LevelVar(Level level = Level::Info) : level_(static_cast<int>(level)) {}
  Level Get() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void Set(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }

 private:
  std::atomic<int> level_;
};

// A byte sink. One call carries one whole record.
class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual Result<size_t> Write(std::string_view bytes) = 0;
};

// Standard error (fd 2), written unbuffered.
std::shared_ptr<Writer> StderrWriter();

// An attribute value. String-like values are views: a Value lives only for the
// call that logs it (With() copies what it keeps).
class Value {
 public:
  enum class Kind : uint8_t { String, Int64, Uint64, Float64, Bool, Duration, Time, Error, Strings, Int64s };

  Value() : kind_(Kind::String) {}
  Value(std::string_view s) : kind_(Kind::String), str_(s) {}
  Value(const char* s) : kind_(Kind::String), str_(s ? std::string_view(s) : std::string_view()) {}
  Value(const std::string& s) : kind_(Kind::String), str_(s) {}
  template <typename T>
  requires std::same_as < std::remove_cvref_t<T>,
  bool > Value(T b) : kind_(Kind::Bool) { u_.b = b; }
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T i) : kind_(Kind::Int64) {
    u_.i = static_cast<int64_t>(i);
  }
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T u) : kind_(Kind::Uint64) { u_.u = static_cast<uint64_t>(u); }
  template <std::floating_point T>
  Value(T f) : kind_(Kind::Float64) {
    u_.f = static_cast<double>(f);
  }
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d) : kind_(Kind::Duration) {
    u_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  template <typename Dur>
  Value(std::chrono::time_point<std::chrono::system_clock, Dur> t) : kind_(Kind::Time) {
    u_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  // An error logs as its text.
  Value(const tq::Error& e) : kind_(Kind::Error), str_(e.message()) {}
  // Lists: an array in JSON, "[a b]" in text.
  Value(std::span<const std::string> v) : kind_(Kind::Strings), n_(v.size()) { u_.strs = v.data(); }
  Value(const std::vector<std::string>& v) : Value(std::span<const std::string>(v)) {}
  Value(std::span<const int64_t> v) : kind_(Kind::Int64s), n_(v.size()) { u_.ints = v.data(); }
  Value(const std::vector<int64_t>& v) : Value(std::span<const int64_t>(v)) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }  // String and Error
  int64_t int64() const { return u_.i; }         // Int64, Duration (ns), Time (ns since epoch)
  uint64_t uint64() const { return u_.u; }
  double float64() const { return u_.f; }
  bool boolean() const { return u_.b; }
  std::span<const std::string> strings() const { return {u_.strs, n_}; }  // Strings
  std::span<const int64_t> int64s() const { return {u_.ints, n_}; }       // Int64s

 private:
  Kind kind_;
  union {
    int64_t i;
    uint64_t u;
    double f;
    bool b;
    const std::string* strs;
    const int64_t* ints;
  } u_{.i = 0};
  size_t n_ = 0;
  std::string_view str_;
};

struct Attr {
  std::string_view key;
  Value value;
};

// Formats and writes records. Implementations serialise their own output:
// one Write call per record, carrying the whole line.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                      std::span<const Attr> attrs) const = 0;
  // A handler that writes `attrs` after the message of every record.
  virtual std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const = 0;
};

struct HandlerOptions {
  // Minimum level; null means info.
  std::shared_ptr<const LevelVar> level;
};

// time=... level=INFO msg="..." key=value
std::shared_ptr<const Handler> NewTextHandler(std::shared_ptr<Writer> w, HandlerOptions opts = {});
// {"time":"...","level":"INFO","msg":"...","key":"value"}
std::shared_ptr<const Handler> NewJSONHandler(std::shared_ptr<Writer> w, HandlerOptions opts = {});

class Logger {
 public:
  explicit Logger(std::shared_ptr<const Handler> handler) : h_(std::move(handler)) {}

  const std::shared_ptr<const Handler>& handler() const { return h_; }
  bool Enabled(Level level) const { return h_->Enabled(level); }

  // Attributes are given as alternating keys and values:
  //   logger.Info("starting tq-agent", "version", v, "config", path);
  template <typename... Args>
  void Debug(std::string_view msg, Args&&... args) const {
    Log(Level::Debug, msg, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(std::string_view msg, Args&&... args) const {
    Log(Level::Info, msg, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(std::string_view msg, Args&&... args) const {
    Log(Level::Warn, msg, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(std::string_view msg, Args&&... args) const {
    Log(Level::Error, msg, std::forward<Args>(args)...);
  }

  template <typename... Args>
  void Log(Level level, std::string_view msg, Args&&... args) const {
    static_assert(sizeof...(Args) % 2 == 0, "attributes come as key, value pairs");
    if (!h_->Enabled(level)) return;
    std::array<Attr, sizeof...(Args) / 2> attrs;
    fill(attrs.data(), std::forward<Args>(args)...);
    h_->Handle(std::chrono::system_clock::now(), level, msg, attrs);
  }

  void LogAttrs(Level level, std::string_view msg, std::span<const Attr> attrs) const {
    if (!h_->Enabled(level)) return;
    h_->Handle(std::chrono::system_clock::now(), level, msg, attrs);
  }

  // A logger whose records all carry these attributes (key, value pairs):
  //   auto log = root.With("component", "agent");
  template <typename... Args>
  Logger With(Args&&... args) const {
    static_assert(sizeof...(Args) % 2 == 0, "attributes come as key, value pairs");
    std::array<Attr, sizeof...(Args) / 2> attrs;
    fill(attrs.data(), std::forward<Args>(args)...);
    return Logger(h_->WithAttrs(attrs));
  }

 private:
  static void fill(Attr*) {}
  template <typename K, typename V, typename... Rest>
  static void fill(Attr* out, K&& key, V&& value, Rest&&... rest) {
    *out = Attr{std::string_view(key), Value(std::forward<V>(value))};
    fill(out + 1, std::forward<Rest>(rest)...);
  }

  std::shared_ptr<const Handler> h_;
};

// The process-wide default logger: text on standard error at info level until
// replaced. Components built without a logger use it.
Logger Default();
void SetDefault(Logger logger);

// Size-rotated log file: when a record would take the file past maxBytes the
// file becomes path.1 (replacing an older one) and a fresh file is started,
// so a record never spans two files.
class RotatingFileWriter final : public Writer {
 public:
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  [[nodiscard]] Result<size_t> Write(std::string_view bytes) override;

  // Bytes in the current file as counted by the writer.
  int64_t size() const;
  const std::string& path() const { return path_; }

 private:
  friend Result<std::shared_ptr<RotatingFileWriter>> newRotatingFileWriter(std::string path, int64_t maxBytes);
  RotatingFileWriter(std::string path, int64_t maxBytes, int fd, int64_t size);
  void rotateLocked();

  mutable std::mutex mu_;
  const std::string path_;
  const int64_t maxBytes_;  // 0 or less: never rotate
  int f_ = -1;
  int64_t size_ = 0;
};

// Opens path for appending (created 0640 when absent).
// Error: "opening log file <path>: <cause>".
[[nodiscard]] Result<std::shared_ptr<RotatingFileWriter>> newRotatingFileWriter(std::string path, int64_t maxBytes);

// Passes every write to each writer in order and ignores their results, so a
// failing file never silences standard error and vice versa.
class TeeIgnoringErrors final : public Writer {
 public:
  explicit TeeIgnoringErrors(std::vector<std::shared_ptr<Writer>> ws) : ws_(std::move(ws)) {}
  [[nodiscard]] Result<size_t> Write(std::string_view bytes) override;

 private:
  std::vector<std::shared_ptr<Writer>> ws_;
};

inline constexpr int64_t kLogFileMaxBytes = 10 * 1024 * 1024;
inline constexpr std::string_view kLogFileName = "tq-agent.log";

}  // namespace tq::log
