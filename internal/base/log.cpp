/*
 * Turns log records into lines laid out like Go's log/slog text and JSON handlers, and sends them
 * to byte sinks. A handler's Handle builds each record in a per-thread scratch string: the time,
 * the level, the message, the attributes already formatted by WithAttrs, and then the attributes
 * from the call. It passes the finished line to emit, which holds a mutex shared by every copy of
 * that handler, so one Write carries one whole line. The value helpers copy Go's strconv, Duration
 * and RFC 3339 output. A process-wide default logger is created lazily under its own mutex.
 * RotatingFileWriter counts the bytes it writes and moves the file to path.1 before a record that
 * would push it past the limit.
 */
#include "internal/base/log.h"

#include "internal/base/gostyle.h"
#include "internal/base/sysio.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace tq::log {

Level ParseLevel(std::string_view text) {
  if (text == "debug") return Level::Debug;
  if (text == "warn") return Level::Warn;
  if (text == "error") return Level::Error;
  return Level::Info;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Level is an enum class over int, so a value outside the four named levels (say, one cast from
  // 2) falls through the switch and prints as INFO.
  return "INFO";
}

namespace {

// ---------------------------------------------------------------- writers

Result<size_t> writeAll(int fd, std::string_view bytes, std::string_view name) {
  // A write may accept fewer bytes than asked, so each pass sends what is left from offset done
  // until every byte has gone out.
  size_t done = 0;
  while (done < bytes.size()) {
    long n = sysio::Write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // An interrupted call wrote nothing, so the same remainder is tried again.
      if (errno == EINTR) continue;
      // errno is saved at once, before any other call can overwrite it.
      int err = errno;
      if (done > 0) return done;  // report what made it; the caller counts bytes
      // Only when no byte went out does the caller get an error, naming the "write" operation and
      // the sink's name.
      return Fail(Error::FromErrno(err, "write", name));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// Sends each record to a raw descriptor through writeAll; the class has no destructor of its own,
// so the descriptor is never closed here.
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<size_t> Write(std::string_view bytes) override { return writeAll(fd_, bytes, name_); }

 private:
  int fd_;
  std::string name_;
};

// ---------------------------------------------------------------- UTF-8 and quoting

constexpr char kHex[] = "0123456789abcdef";

// slog's text handler quotes a string when it is empty, or holds a space, '=',
// '"', a control character, a non-printable or space rune or invalid UTF-8.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  // ASCII bytes advance one at a time and other bytes by the width of the decoded rune.
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // JSON's safe set: printable ASCII and DEL, minus '"' and '\'.
      if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20)) return true;
      ++i;
      continue;
    }
    // A negative rune marks an invalid sequence, and w is how many bytes to skip past it.
    auto [r, w] = DecodeRune(s, i);
    if (r < 0 || r == 0xFFFD || !IsPrintRune(r)) return true;  // slog quotes a literal U+FFFD too
    i += w;
  }
  return false;
}

void appendTextString(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out += s;
  }
}

// A JSON string the way slog's JSON handler escapes it: HTML-safe (<, >, &
// as \u003c...), U+2028/U+2029 escaped, invalid UTF-8 as \ufffd.
void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  // Unescaped runs are copied in bulk: start is the first byte not yet copied, and each escape
  // first flushes s[start, i).
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    auto [r, w] = DecodeRune(s, i);
    if (r < 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      i += w;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += w;
      start = i;
      continue;
    }
    // A valid non-ASCII rune is kept raw and becomes part of the pending run.
    i += w;
  }
  // Flushes the run still pending after the last escape.
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

// ---------------------------------------------------------------- numbers

void appendInt(std::string& out, int64_t v) {
  // 24 bytes is enough: INT64_MIN needs 20 characters with its sign, and UINT64_MAX needs 20
  // digits.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void appendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Shortest round-trip digits of |f| and its decimal exponent (value = 0.d1d2... * 10^dp).
struct Digits {
  // Digits have no decimal point; a double's shortest round-trip form needs at most 17 of them.
  char d[32];
  int nd = 0;
  int dp = 0;
};

// Takes the shortest round-trip scientific form of |f|, drops the point and parses the exponent;
// 1234.5 gives "1.2345e+03", so d is "12345", nd is 5 and dp is 3+1=4.
Digits shortestDigits(double f) {
  Digits out;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') out.d[out.nd++] = s[i];
  }
  int exp = 0;
  // std::from_chars rejects a leading '+' but accepts '-', so only the plus sign is skipped.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  out.dp = exp + 1;
  while (out.nd > 1 && out.d[out.nd - 1] == '0') --out.nd;
  return out;
}

// strconv.AppendFloat(f, 'e', -1, 64)
void appendFloatE(std::string& out, const Digits& dg) {
  // Puts the first digit, then the rest after a point; dp 4 with digits 12345 gives "1.2345e+03".
  out.push_back(dg.d[0]);
  if (dg.nd > 1) {
    out.push_back('.');
    out.append(dg.d + 1, dg.nd - 1);
  }
  int exp = dg.dp - 1;
  if (dg.nd == 1 && dg.d[0] == '0') exp = 0;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  // Exponents get at least two digits, as in Go: 5e-07, not 5e-7.
  if (exp < 10) out.push_back('0');
  appendInt(out, exp);
}

// strconv.AppendFloat(f, 'f', -1, 64)
void appendFloatF(std::string& out, const Digits& dg) {
  // With dp > 0 the first dp digits form the integer part, padded with zeros (digits "12", dp 4
  // gives "1200"); otherwise "0" then -dp zeros after the point (digits "5", dp -2 gives "0.005").
  if (dg.dp > 0) {
    for (int i = 0; i < dg.dp; ++i) out.push_back(i < dg.nd ? dg.d[i] : '0');
  } else {
    out.push_back('0');
  }
  if (dg.nd > dg.dp) {
    out.push_back('.');
    for (int i = dg.dp; i < dg.nd; ++i) out.push_back(i < 0 ? '0' : dg.d[i]);
  }
}

// Writes NaN, +Inf or -Inf as Go spells them and returns true; returns false and writes nothing
// for finite values.
bool appendSpecialFloat(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

// strconv.AppendFloat(f, 'g', -1, 64), as the text handler writes floats.
void appendFloatText(std::string& out, double f) {
  if (appendSpecialFloat(out, f)) return;
  // The digits come from |f|, so the sign is written here; signbit also catches -0.0, which prints
  // as "-0".
  if (std::signbit(f)) out.push_back('-');
  if (f == 0) {
    out.push_back('0');
    return;
  }
  Digits dg = shortestDigits(f);
  int exp = dg.dp - 1;
  // For example, 123456 has exp 5 and prints "123456"; 1e6 has exp 6 and prints "1e+06"; 0.0001
  // has exp -4 and stays "0.0001".
  if (exp < -4 || exp >= 6) {  // shortest %g switches at precision 6
    appendFloatE(out, dg);
  } else {
    appendFloatF(out, dg);
  }
}

// encoding/json's float encoding, as the JSON handler writes floats.
void appendFloatJSON(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f)) {
    // NaN and infinities cannot be JSON numbers, so they become a string such as "!ERROR:json:
    // unsupported value: NaN" and the line stays valid JSON.
    out += "\"!ERROR:json: unsupported value: ";
    appendSpecialFloat(out, f);
    out += "\"";
    return;
  }
  if (std::signbit(f)) out.push_back('-');
  if (f == 0) {
    out.push_back('0');
    return;
  }
  double abs = std::fabs(f);
  Digits dg = shortestDigits(f);
  // Exponent form is used only outside [1e-6, 1e21): 1e21 prints "1e+21", and 1e-7 prints "1e-07",
  // which is then trimmed.
  if (abs < 1e-6 || abs >= 1e21) {
    size_t at = out.size();
    appendFloatE(out, dg);
    // e-09 -> e-9
    size_t n = out.size();
    // Only a one-digit negative exponent carries the padding zero; "1e-10" has '1' at n-2 and is
    // left alone.
    if (n - at >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out[n - 2] = out[n - 1];
      out.pop_back();
    }
  } else {
    appendFloatF(out, dg);
  }
}

// Go's time.Duration.String().
void appendDuration(std::string& out, int64_t d) {
  // Digits are written right to left from the end of buf, and w is the index of the first written
  // character; 90.5s (90500000000 ns) gives ".5", then "30", then "1m", which reads "1m30.5s".
  char buf[32];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(d);
  bool neg = d < 0;
  // The negation is done in unsigned arithmetic, so INT64_MIN's magnitude 2^63 is still
  // representable.
  if (neg) u = -u;
  // Writes the prec low digits as a fraction without trailing zeros, adds the point only if some
  // digit was nonzero, and returns the integer part that is left.
  auto fmtFrac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmtInt = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  // Below one second the unit follows the magnitude: 1500 ns takes prec 3 and prints "1.5µs"; 999
  // ns prints "999ns".
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      out += "0s";
      return;
    } else if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    // From one second up, hours and minutes are split off and the seconds keep up to nine
    // fractional digits; 3661 s prints "1h1m1s".
    buf[--w] = 's';
    u = fmtFrac(u, 9);
    fmtInt(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof buf - static_cast<size_t>(w));
}

// ---------------------------------------------------------------- time

// Local calendar fields change at most once a second in practice, so each
// thread keeps the "YYYY-MM-DDThh:mm:ss" text and zone suffix of the last
// second it formatted and calls localtime_r only when the second changes.
struct SecondCache {
  // Dividing an int64 nanosecond count by 1e9 cannot reach INT64_MIN, so the first call for a
  // thread always formats.
  int64_t sec = INT64_MIN;
  // Exactly "YYYY-MM-DDThh:mm:ss", with no terminator; zone holds "Z" or "+hh:mm".
  char date[19];
  char zone[6];
  int zoneLen = 0;
};

void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

const SecondCache& localSecond(int64_t sec) {
  // Being thread_local, the cache needs no lock, and each thread refreshes its own copy.
  thread_local SecondCache cache;
  if (cache.sec == sec) return cache;
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  long gmtoff = 0;
  sysio::LocalTime(t, tm, gmtoff);
  int year = tm.tm_year + 1900;
  char* d = cache.date;
  // Negative years are clamped to 0, so the four digit slots always hold digits.
  if (year < 0) year = 0;
  d[0] = static_cast<char>('0' + (year / 1000) % 10);
  d[1] = static_cast<char>('0' + (year / 100) % 10);
  d[2] = static_cast<char>('0' + (year / 10) % 10);
  d[3] = static_cast<char>('0' + year % 10);
  d[4] = '-';
  put2(d + 5, tm.tm_mon + 1);
  d[7] = '-';
  put2(d + 8, tm.tm_mday);
  d[10] = 'T';
  put2(d + 11, tm.tm_hour);
  d[13] = ':';
  put2(d + 14, tm.tm_min);
  d[16] = ':';
  put2(d + 17, tm.tm_sec);
  long off = gmtoff / 60;  // Go's Z07:00 shows whole minutes
  if (off == 0) {
    cache.zone[0] = 'Z';
    cache.zoneLen = 1;
  } else {
    // An offset of -18000 s gives off = -300 minutes and the text "-05:00".
    cache.zone[0] = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    put2(cache.zone + 1, static_cast<int>(off / 60));
    cache.zone[3] = ':';
    put2(cache.zone + 4, static_cast<int>(off % 60));
    cache.zoneLen = 6;
  }
  cache.sec = sec;
  return cache;
}

// fracDigits 3: "2006-01-02T15:04:05.000Z07:00" (truncated milliseconds);
// fracDigits 9: RFC 3339 with nanoseconds, trailing zeros trimmed.
void appendTime(std::string& out, int64_t nsSinceEpoch, bool millis) {
  // C++ division truncates toward zero, so -1 ns first gives sec 0 and ns -1; the fix-up turns
  // this into sec -1 and ns 999999999, keeping ns in [0, 1e9).
  int64_t sec = nsSinceEpoch / 1000000000;
  int64_t ns = nsSinceEpoch % 1000000000;
  if (ns < 0) {
    ns += 1000000000;
    --sec;
  }
  const SecondCache& c = localSecond(sec);
  out.append(c.date, sizeof c.date);
  if (millis) {
    char f[4] = {'.', 0, 0, 0};
    // Milliseconds are truncated, not rounded: 999999999 ns prints ".999".
    int ms = static_cast<int>(ns / 1000000);
    f[1] = static_cast<char>('0' + ms / 100);
    f[2] = static_cast<char>('0' + (ms / 10) % 10);
    f[3] = static_cast<char>('0' + ms % 10);
    out.append(f, 4);
  } else if (ns != 0) {
    char f[10];
    f[0] = '.';
    int64_t v = ns;
    // Fills nine zero-padded digits, then trims trailing zeros: 120000000 prints ".12". Because ns
    // != 0, the trim always stops before the point.
    for (int i = 9; i >= 1; --i) {
      f[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int n = 10;
    while (f[n - 1] == '0') --n;
    out.append(f, static_cast<size_t>(n));
  }
  out.append(c.zone, static_cast<size_t>(c.zoneLen));
}

int64_t toNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// ---------------------------------------------------------------- handlers

std::string& scratch() {
  // The buffer is cleared on every call but keeps its capacity, so records stop allocating once it
  // has grown. A reference stays valid only until the same thread calls scratch again.
  thread_local std::string buf;
  buf.clear();
  if (buf.capacity() < 512) buf.reserve(512);
  return buf;
}

class CommonHandler : public Handler {
 public:
  CommonHandler(std::shared_ptr<Writer> w, std::shared_ptr<const LevelVar> level)
      : w_(std::move(w)), level_(std::move(level)), mu_(std::make_shared<std::mutex>()) {
    // A null level becomes a private Info-level variable that nothing else can change.
    if (!level_) level_ = std::make_shared<const LevelVar>(Level::Info);
  }

  // Levels compare numerically: at Info (0), Warn (4) passes and Debug (-4) is dropped.
  bool Enabled(Level level) const override { return static_cast<int>(level) >= static_cast<int>(level_->Get()); }

 protected:
  void emit(std::string_view line) const {
    // The lock covers one Write per record, so lines from different threads never interleave in
    // the writer.
    std::lock_guard lock(*mu_);
    (void)w_->Write(line);  // the logger never reports write failures
  }

  std::shared_ptr<Writer> w_;
  std::shared_ptr<const LevelVar> level_;
  std::shared_ptr<std::mutex> mu_;  // shared with derived handlers: one writer, one lock
  // pre_ is appended verbatim after the message, so it must already be in this handler's own
  // format.
  std::string pre_;                 // formatted attributes from With()
};

void appendTextValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String:
    case Value::Kind::Error:
      appendTextString(out, v.str());
      break;
    case Value::Kind::Int64:
      appendInt(out, v.int64());
      break;
    case Value::Kind::Uint64:
      appendUint(out, v.uint64());
      break;
    case Value::Kind::Float64:
      appendFloatText(out, v.float64());
      break;
    case Value::Kind::Bool:
      out += v.boolean() ? "true" : "false";
      break;
    case Value::Kind::Duration:
      appendDuration(out, v.int64());
      break;
    case Value::Kind::Time:
      // Text times use the millisecond layout, e.g. 2006-01-02T15:04:05.000Z07:00.
      appendTime(out, v.int64(), true);
      break;
    case Value::Kind::Strings:
    case Value::Kind::Int64s: {
      // Elements are joined by spaces and the whole quoted when it must be.
      std::string list = "[";
      if (v.kind() == Value::Kind::Strings) {
        for (const auto& e : v.strings()) (list += e).push_back(' ');
      } else {
        for (int64_t e : v.int64s()) {
          appendInt(list, e);
          list.push_back(' ');
        }
      }
      // Removes the trailing space; size > 1 means at least one element was added.
      if (list.size() > 1) list.pop_back();
      list.push_back(']');
      appendTextString(out, list);
      break;
    }
  }
}

void appendTextAttrs(std::string& out, std::span<const Attr> attrs) {
  for (const Attr& a : attrs) {
    // Each attribute starts with a space, and keys are quoted by the same rule as values.
    out.push_back(' ');
    appendTextString(out, a.key);
    out.push_back('=');
    appendTextValue(out, a.value);
  }
}

class TextHandler final : public CommonHandler {
 public:
  using CommonHandler::CommonHandler;

  void Handle(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
              std::span<const Attr> attrs) const override {
    std::string& b = scratch();
    b += "time=";
    appendTime(b, toNanos(t), true);
    b += " level=";
    b += LevelName(level);
    b += " msg=";
    appendTextString(b, msg);
    b += pre_;
    appendTextAttrs(b, attrs);
    b.push_back('\n');
    emit(b);
  }

  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override {
    // The copy shares the writer, level and mutex through their shared_ptrs; the attributes are
    // formatted into its pre_ once, so the views in attrs need not outlive this call.
    auto h = std::make_shared<TextHandler>(*this);
    appendTextAttrs(h->pre_, attrs);
    return h;
  }
};

template <typename T, typename Each>
void appendJSONList(std::string& out, std::span<const T> list, Each each) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    each(list[i]);
  }
  out.push_back(']');
}

void appendJSONValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String:
    case Value::Kind::Error:
      appendJSONString(out, v.str());
      break;
    case Value::Kind::Int64:
    case Value::Kind::Duration:
      appendInt(out, v.int64());
      break;  // durations as nanoseconds
    case Value::Kind::Uint64:
      appendUint(out, v.uint64());
      break;
    case Value::Kind::Float64:
      appendFloatJSON(out, v.float64());
      break;
    case Value::Kind::Bool:
      out += v.boolean() ? "true" : "false";
      break;
    case Value::Kind::Time:
      out.push_back('"');
      // JSON times are quoted and keep full nanoseconds with trailing zeros trimmed, unlike the
      // text form.
      appendTime(out, v.int64(), false);
      out.push_back('"');
      break;
    case Value::Kind::Strings:
      appendJSONList(out, v.strings(), [&](const std::string& e) { appendJSONString(out, e); });
      break;
    case Value::Kind::Int64s:
      appendJSONList(out, v.int64s(), [&](int64_t e) { appendInt(out, e); });
      break;
  }
}

void appendJSONAttrs(std::string& out, std::span<const Attr> attrs) {
  for (const Attr& a : attrs) {
    // Each attribute begins with a comma, because time, level and msg already open the object.
    out.push_back(',');
    appendJSONString(out, a.key);
    out.push_back(':');
    appendJSONValue(out, a.value);
  }
}

class JSONHandler final : public CommonHandler {
 public:
  using CommonHandler::CommonHandler;

  void Handle(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
              std::span<const Attr> attrs) const override {
    std::string& b = scratch();
    b += "{\"time\":\"";
    appendTime(b, toNanos(t), false);
    b += "\",\"level\":\"";
    b += LevelName(level);
    b += "\",\"msg\":";
    appendJSONString(b, msg);
    b += pre_;
    appendJSONAttrs(b, attrs);
    b += "}\n";
    emit(b);
  }

  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override {
    auto h = std::make_shared<JSONHandler>(*this);
    appendJSONAttrs(h->pre_, attrs);
    return h;
  }
};

std::mutex gDefaultMu;
// A function-local static, read and replaced only while gDefaultMu is held.
std::optional<Logger>& defaultSlot() {
  static std::optional<Logger> slot;
  return slot;
}

int openAppend(const std::string& path) { return sysio::OpenLog(path, false); }

int64_t fileSize(int fd) { return sysio::FileSize(fd); }

}  // namespace

std::shared_ptr<Writer> StderrWriter() {
  // Every caller shares one writer on fd 2, built once by thread-safe static initialisation.
  static const std::shared_ptr<Writer> w = std::make_shared<FdWriter>(2, "/dev/stderr");
  return w;
}

std::shared_ptr<const Handler> NewTextHandler(std::shared_ptr<Writer> w, HandlerOptions opts) {
  return std::make_shared<TextHandler>(std::move(w), std::move(opts.level));
}

std::shared_ptr<const Handler> NewJSONHandler(std::shared_ptr<Writer> w, HandlerOptions opts) {
  return std::make_shared<JSONHandler>(std::move(w), std::move(opts.level));
}

Logger Default() {
  std::lock_guard lock(gDefaultMu);
  auto& slot = defaultSlot();
  // The first call installs a text handler on stderr. The caller gets a copy that shares the
  // handler, so a later SetDefault does not change loggers already handed out.
  if (!slot) slot.emplace(NewTextHandler(StderrWriter()));
  return *slot;
}

void SetDefault(Logger logger) {
  std::lock_guard lock(gDefaultMu);
  defaultSlot() = std::move(logger);
}

// ---------------------------------------------------------------- rotating file

RotatingFileWriter::RotatingFileWriter(std::string path, int64_t maxBytes, int fd, int64_t size)
    : path_(std::move(path)), maxBytes_(maxBytes), f_(fd), size_(size) {}

RotatingFileWriter::~RotatingFileWriter() {
  // f_ is -1 after a failed reopen during rotation, and then there is nothing to close.
  if (f_ >= 0) sysio::Close(f_);
}

Result<std::shared_ptr<RotatingFileWriter>> newRotatingFileWriter(std::string path, int64_t maxBytes) {
  int fd = openAppend(path);
  if (fd < 0) {
    int err = errno;
    Error cause = Error::FromErrno(err, "open", path);
    return Fail(Error::Wrapped(fmt::format("opening log file {}: {}", path, cause.message()), cause));
  }
  // Counting starts from the file's existing size, so bytes left by earlier runs count toward the
  // limit.
  int64_t size = fileSize(fd);
  return std::shared_ptr<RotatingFileWriter>(new RotatingFileWriter(std::move(path), maxBytes, fd, size));
}

int64_t RotatingFileWriter::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

Result<size_t> RotatingFileWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // Rotation happens before the write, so a record never spans two files. With maxBytes 100, size
  // 90 and a 20-byte record, the file rotates first; a record larger than maxBytes still goes
  // whole into the fresh file.
  if (maxBytes_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > maxBytes_) rotateLocked();
  // f_ stays negative when a reopen during rotation failed, and each such write fails until a
  // later rotation opens the file.
  if (f_ < 0) return Fail(Error(fmt::format("write {}: file already closed", path_)));
  auto r = writeAll(f_, bytes, path_);
  // Counts the bytes actually written, including a partial write that writeAll reported as
  // success.
  if (r) size_ += static_cast<int64_t>(*r);
  return r;
}

// Must be called with mu_ held. Each failure path either reopens path_ for appending or leaves f_
// at -1.
void RotatingFileWriter::rotateLocked() {
  if (f_ >= 0) {
    int rc = sysio::Close(f_);
    f_ = -1;
    if (rc != 0) {
      // Whatever the close did, keep appending to the same name.
      f_ = openAppend(path_);
      return;
    }
  }
  const std::string old = path_ + ".1";
  // The old backup is removed first, so only one backup is kept and the rename target is free.
  sysio::Remove(old);
  if (sysio::Rename(path_, old) != 0) {
    f_ = openAppend(path_);
    if (f_ < 0) return;  // writes fail until a later rotation succeeds
    // Without the rename the file keeps growing; size_ is reread, so the next write tries to
    // rotate again.
    size_ = fileSize(f_);
    return;
  }
  int fd = sysio::OpenLog(path_, true);
  if (fd < 0) {
    // The fresh file could not be opened, so the backup is renamed back to path_ and appending
    // resumes on it.
    sysio::Rename(old, path_);
    f_ = openAppend(path_);
    if (f_ < 0) return;
    size_ = fileSize(f_);
    return;
  }
  f_ = fd;
  size_ = 0;
}

Result<size_t> TeeIgnoringErrors::Write(std::string_view bytes) {
  // Every writer is given the same bytes, and the full length is reported whatever each one
  // returned.
  for (const auto& w : ws_) (void)w->Write(bytes);
  return bytes.size();
}

}  // namespace tq::log
