/*
 * Parses and serializes JSON held in OrderedJson, with texts and behavior shaped after Go's
 * encoding/json. Input first passes through prepareJSON, which enforces kMaxJSONDepth and replaces
 * ill-formed UTF-8 and unpaired surrogate escapes before the library parses it; ParseJSON,
 * ParseJSONLibraryText and ParseJSONObject differ in how they word failures. Output goes through
 * write, a walk with an explicit stack that hands scalars to writeLeaf, strings to appendString
 * and floats to appendFloat. JsonReader reads named members of one object into caller variables
 * through chained calls, keeping the first failure in status_, after which the reads leave their
 * outputs unchanged.
 */
#include "internal/base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace tq {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Shortest round-trip digits of x in scientific form, split into the
// significant digits and the decimal exponent of the first digit.
struct Digits {
  bool neg = false;
  std::string digits;
  // exp10 is the power of ten of the first digit: 1234.5 gives digits "12345" and exp10 3.
  int exp10 = 0;
};

template <typename F>
Digits shortestDigits(F x) {
  char buf[64];
  // Scientific to_chars with no precision gives the shortest text that reads back to x, such as
  // "-1.2345e+03". The sign is split off, the point dropped and the exponent parsed, with a
  // leading '+' skipped because from_chars does not accept it.
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  Digits d;
  if (!s.empty() && s[0] == '-') {
    d.neg = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') d.digits += c;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), d.exp10);
  return d;
}

// Go's encoding/json float form: 'f' for 1e-6 <= |x| < 1e21, else 'e' with
// a one-digit negative exponent left unpadded.
void appendFloat(std::string& out, double x) {
  if (std::isnan(x) || std::isinf(x)) {
    out += "null";
    return;
  }
  Digits d = shortestDigits(x);
  if (d.neg) out += '-';
  double a = std::fabs(x);
  const int n = static_cast<int>(d.digits.size());
  // Zero is excluded here so that it reaches the plain "0" below instead of exponent form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += d.digits[0];
    if (n > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += 'e';
    int e = d.exp10;
    // The exponent is written without padding, so 1e-7 gives "1e-7" and 1e21 gives "1e+21".
    out += e < 0 ? '-' : '+';
    if (e < 0) e = -e;
    out += std::to_string(e);
    return;
  }
  if (a == 0) {
    out += '0';
    return;
  }
  // Examples with digits "12345": exp10 3 gives point 4 and "1234.5", exp10 -3 gives point -2 and
  // "0.0012345", and exp10 6 gives point 7 and "1234500".
  int point = d.exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += d.digits;
  } else if (point >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(d.digits, static_cast<size_t>(point));
  }
}

// Length of a valid UTF-8 sequence at s[i], or 0 when invalid.
size_t utf8Len(std::string_view s, size_t i, uint32_t& rune) {
  auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF)
    n = 2, r = b0 & 0x1F;
  else if (b0 >= 0xE0 && b0 <= 0xEF)
    n = 3, r = b0 & 0x0F;
  else if (b0 >= 0xF0 && b0 <= 0xF4)
    n = 4, r = b0 & 0x07;
  else
    return 0;
  // A sequence cut off by the end of s is invalid as a whole.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, surrogates and values above 0x10FFFF. Two-byte
  // overlongs are already excluded by the 0xC2 lower bound.
  if ((n == 3 && (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF))) || (n == 4 && (r < 0x10000 || r > 0x10FFFF))) return 0;
  rune = r;
  return n;
}

void appendString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t r = 0;
    size_t n = utf8Len(s, i, r);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Line and paragraph separators break JavaScript string literals.
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// A scalar, or an empty container.
void writeLeaf(std::string& out, const OrderedJson& v, bool escapeHTML) {
  // write calls this only for scalars and empty containers, so the object and array cases need
  // nothing but empty brackets.
  switch (v.type()) {
    case OrderedJson::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case OrderedJson::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case OrderedJson::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case OrderedJson::value_t::number_float:
      appendFloat(out, v.get<double>());
      break;
    case OrderedJson::value_t::string:
      appendString(out, v.get_ref<const std::string&>(), escapeHTML);
      break;
    case OrderedJson::value_t::object:
      out += "{}";
      break;
    case OrderedJson::value_t::array:
      out += "[]";
      break;
    default:  // null, discarded, binary
      out += "null";
      break;
  }
}

// Iterative, so no document is deep enough to exhaust the stack.
void write(std::string& out, const OrderedJson& root, bool escapeHTML, std::string_view indent) {
  // A frame is a container being written plus the iterator to its next child; first decides
  // whether a comma goes before that child.
  struct Frame {
    const OrderedJson* v;
    OrderedJson::const_iterator it;
    bool first = true;
  };
  const bool pretty = !indent.empty();
  // In pretty mode each child goes on its own line, indented one level deeper than its container,
  // and the closing bracket returns to the container's depth. Empty containers stay "{}" or "[]"
  // because they never get a frame.
  auto newline = [&](size_t depth) {
    out += '\n';
    for (size_t k = 0; k < depth; ++k) out += indent;
  };
  std::vector<Frame> stack;
  auto enter = [&](const OrderedJson& v) {
    // Scalars and empty containers are written at once. A non-empty container writes its opening
    // bracket and pushes a frame that the loop below works through.
    if ((!v.is_object() && !v.is_array()) || v.empty()) return writeLeaf(out, v, escapeHTML);
    out += v.is_object() ? '{' : '[';
    stack.push_back(Frame{&v, v.cbegin()});
  };
  enter(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const size_t depth = stack.size() - 1;
    // Every child is done: close the container and go back to the parent's frame.
    if (f.it == f.v->cend()) {
      if (pretty) newline(depth);
      out += f.v->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!f.first) out += ',';
    f.first = false;
    if (pretty) newline(depth + 1);
    if (f.v->is_object()) {
      // Keys keep the object's stored order and pass through the same escaping as string values.
      appendString(out, f.it.key(), escapeHTML);
      out += pretty ? ": " : ":";
    }
    const OrderedJson& child = *f.it;
    ++f.it;  // before enter(), which may move the frames
    enter(child);
  }
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The UTF-16 code unit of a \uXXXX escape at text[i], or -1.
int escapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!isHex(text[k])) return -1;
    v = v * 16 + (text[k] <= '9' ? text[k] - '0' : (text[k] | 0x20) - 'a' + 10);
  }
  return v;
}

// One pass over the text before the library parses it: fails past
// kMaxJSONDepth, and mends strings the way Go's decoder reads them (each
// ill-formed UTF-8 byte and each unpaired surrogate escape becomes U+FFFD).
// Returns the text to parse: `text` itself, or `mended` when it changed.
Result<std::string_view> prepareJSON(std::string_view text, std::string& mended) {
  size_t copied = 0;  // text before this offset is already in `mended`
  bool changed = false;
  // Copies the untouched text since the last replacement into mended, then appends the replacement
  // and skips len input bytes. mended is only finished at the end, and only when something
  // changed.
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    mended.append(text.substr(copied, at - copied));
    mended.append(with);
    copied = at + len;
    changed = true;
  };
  // Brackets are counted only outside strings, and depth is checked only on the way in, so extra
  // closers merely lower it and are left to the parser.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if (c == '[' || c == '{') {
        if (++depth > kMaxJSONDepth)
          return Fail(fmt::format("exceeded max depth: JSON nested deeper than {} levels", kMaxJSONDepth));
      } else if (c == ']' || c == '}') {
        --depth;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
    } else if (c == '\\') {
      // Escapes are skipped whole, so an escaped quote never ends the string.
      int unit = escapedUnit(text, i);
      if (unit < 0) {
        i += 2;  // a short escape, or a bad one the parser reports
      } else if (unit >= 0xD800 && unit <= 0xDBFF) {
        int low = escapedUnit(text, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
        } else {
          replace(i, 6, "\\ufffd");
          i += 6;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // A low surrogate without a high one before it is replaced the same way.
        replace(i, 6, "\\ufffd");
        i += 6;
      } else {
        i += 6;
      }
    } else if (c < 0x80) {
      ++i;
    } else {
      uint32_t rune = 0;
      size_t n = utf8Len(text, i, rune);
      if (n == 0) {
        // Each invalid raw byte is replaced on its own by a raw three-byte sequence rather than an
        // escape, so a broken two-byte sequence yields two replacements.
        replace(i, 1, "\xEF\xBF\xBD");
        n = 1;
      }
      i += n;
    }
  }
  // When nothing changed, mended stays empty and the caller parses the original text without a
  // copy.
  if (!changed) return text;
  mended.append(text.substr(copied));
  // The returned view points into mended, so the caller's string must outlive the parse.
  return std::string_view(mended);
}

// The library's error text, with the input it quotes cut short.
std::string parseErrorText(const OrderedJson::exception& e) { return ClipText(e.what()); }

}  // namespace

Result<OrderedJson> ParseJSON(std::string_view text) {
  // Empty or whitespace-only input gets the end-of-input message before the library sees it.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("unexpected end of JSON input");
  std::string mended;
  // mended lives here because the view that prepareJSON returns may point into it.
  TQ_ASSIGN_OR_RETURN(std::string_view input, prepareJSON(text, mended));
  try {
    return OrderedJson::parse(input);
  } catch (const OrderedJson::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string what = parseErrorText(e);
    if (size_t p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos) what.erase(0, p + 2);
    return Fail(std::move(what));
  }
}

// Works like ParseJSON but without the whitespace check or the tag removal, so failures carry the
// library's own text, shortened by ClipText.
Result<OrderedJson> ParseJSONLibraryText(std::string_view text) {
  std::string mended;
  TQ_ASSIGN_OR_RETURN(std::string_view input, prepareJSON(text, mended));
  try {
    return OrderedJson::parse(input);
  } catch (const OrderedJson::exception& e) {
    return Fail(parseErrorText(e));
  }
}

Result<OrderedJson> ParseJSONObject(std::string_view text, std::string_view into) {
  TQ_ASSIGN_OR_RETURN(OrderedJson v, ParseJSONLibraryText(text));
  // A valid value that is not an object, such as "[1]", fails as "cannot unmarshal array into "
  // followed by into.
  if (!v.is_object()) return Fail("cannot unmarshal " + std::string(v.type_name()) + " into " + std::string(into));
  return v;
}

std::string DumpCompact(const OrderedJson& v, bool escapeHTML) {
  std::string out;
  // An empty indent selects compact output in write.
  write(out, v, escapeHTML, {});
  return out;
}

std::string DumpIndent(const OrderedJson& v, std::string_view indent, bool escapeHTML) {
  std::string out;
  write(out, v, escapeHTML, indent);
  return out;
}

double Float32Value(float f) {
  if (std::isnan(f) || std::isinf(f)) return static_cast<double>(f);
  char buf[64];
  // to_chars on the float gives its shortest float text, which is read back as a double. So 0.1f
  // becomes 0.1 rather than the float's exact binary value widened.
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

std::string_view JsonKindName(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::string:
      return "string";
    case OrderedJson::value_t::boolean:
      return "bool";
    case OrderedJson::value_t::object:
      return "object";
    case OrderedJson::value_t::array:
      return "array";
    case OrderedJson::value_t::null:
      return "null";
    // The integer, unsigned and float kinds all read as "number", and so do discarded and binary
    // values.
    default:
      return "number";
  }
}

Error JsonFieldTypeError(const OrderedJson& v, std::string_view path, std::string_view goType) {
  return Error("json: cannot unmarshal " + std::string(JsonKindName(v)) + " into Go struct field " + std::string(path) +
               " of type " + std::string(goType));
}

Error JsonValueTypeError(const OrderedJson& v, std::string_view goType) {
  return Error("json: cannot unmarshal " + std::string(JsonKindName(v)) + " into Go value of type " +
               std::string(goType));
}

JsonReader::JsonReader(const OrderedJson& v, std::string_view record) : record_(record) {
  // A null value sets neither obj_ nor a failure, so every read finds nothing; any other value
  // that is not an object fails at once.
  if (v.is_object())
    obj_ = &v;
  else if (!v.is_null())
    status_ = Fail(JsonValueTypeError(v, record_));
}

const OrderedJson* JsonReader::member(std::string_view key) const {
  if (!status_ || obj_ == nullptr) return nullptr;
  auto it = obj_->find(key);
  // A member present with JSON null counts as absent, so the caller's output keeps its previous
  // value.
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

const OrderedJson* JsonReader::Raw(std::string_view key) const {
  // Unlike member, this returns members that are present but null and does not look at status_.
  // That lets the list and map readers tell null (clear the output) from absent (leave it).
  if (obj_ == nullptr) return nullptr;
  auto it = obj_->find(key);
  return it == obj_->end() ? nullptr : &*it;
}

JsonReader::JsonReader(const OrderedJson& v, std::string_view record, Words words) : JsonReader(v, record) {
  // words_ lets the caller word type and range failures instead of using the Go-style texts.
  words_ = words;
}

void JsonReader::typeError(std::string_view key, const OrderedJson& v, std::string_view goType) {
  if (words_ != nullptr) {
    status_ = Fail(words_(Fault::kType, key, v, goType));
    return;
  }
  // A record "Config" and key "port" name the field "Config.port" in the message.
  status_ = Fail(JsonFieldTypeError(v, record_ + "." + std::string(key), goType));
}

void JsonReader::intError(std::string_view key, const OrderedJson& v, std::string_view goType, Fault fault) {
  if (words_ != nullptr) {
    status_ = Fail(words_(fault, key, v, goType));
    return;
  }
  // The number appears as DumpCompact renders it.
  status_ = Fail("json: cannot unmarshal number " + DumpCompact(v) + " into Go struct field " + record_ + "." +
                 std::string(key) + " of type " + std::string(goType));
}

JsonReader& JsonReader::Check(const Status& s) {
  // Keeps only the first failure; a failing s is ignored once status_ has already failed.
  if (status_ && !s) status_ = s;
  return *this;
}

JsonReader& JsonReader::String(std::string_view key, std::string& out) {
  if (const OrderedJson* v = member(key)) {
    if (v->is_string())
      out = v->get<std::string>();
    else
      typeError(key, *v, "string");
  }
  return *this;
}

JsonReader& JsonReader::OptString(std::string_view key, std::optional<std::string>& out) {
  if (!status_) return *this;
  // The output is reset only while reading is still ok, so an absent or null member leaves it
  // empty.
  out.reset();
  if (const OrderedJson* v = member(key)) {
    if (v->is_string())
      out = v->get<std::string>();
    else
      typeError(key, *v, "*string");
  }
  return *this;
}

JsonReader& JsonReader::Bool(std::string_view key, bool& out) {
  if (const OrderedJson* v = member(key)) {
    if (v->is_boolean())
      out = v->get<bool>();
    else
      typeError(key, *v, "bool");
  }
  return *this;
}

JsonReader& JsonReader::Float64(std::string_view key, double& out) {
  if (const OrderedJson* v = member(key)) {
    if (v->is_number())
      out = v->get<double>();
    else
      typeError(key, *v, "float64");
  }
  return *this;
}

JsonReader& JsonReader::Float32(std::string_view key, float& out) {
  if (const OrderedJson* v = member(key)) {
    if (!v->is_number()) {
      typeError(key, *v, "float32");
    } else {
      double d = v->get<double>();
      // A finite number beyond float's largest magnitude fails through intError instead of
      // becoming infinity.
      if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
        intError(key, *v, "float32");
      else
        out = static_cast<float>(d);
    }
  }
  return *this;
}

JsonReader& JsonReader::Time(std::string_view key, SysTime& out) {
  if (const OrderedJson* v = member(key)) {
    if (!v->is_string()) {
      typeError(key, *v, "time.Time");
      return *this;
    }
    // A malformed timestamp fails with ParseRFC3339's own error rather than a type error.
    auto t = ParseRFC3339(v->get_ref<const std::string&>());
    if (t)
      out = *t;
    else
      status_ = Fail(t.error());
  }
  return *this;
}

JsonReader& JsonReader::OptTime(std::string_view key, std::optional<SysTime>& out) {
  if (!status_) return *this;
  out.reset();
  if (member(key) == nullptr) return *this;
  SysTime t{};
  // Time writes into a local, so out is set only when parsing succeeded.
  Time(key, t);
  if (status_) out = t;
  return *this;
}

JsonReader& JsonReader::StringList(std::string_view key, std::vector<std::string>& out) {
  if (!status_) return *this;
  const OrderedJson* raw = Raw(key);
  if (raw == nullptr) return *this;
  if (raw->is_null()) {
    out.clear();
    return *this;
  }
  if (!raw->is_array()) {
    typeError(key, *raw, "[]string");
    return *this;
  }
  // The list is built in a local and moved in at the end, so a bad element leaves out untouched;
  // null elements become empty strings.
  std::vector<std::string> list;
  for (const auto& e : *raw) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      // A bad element is reported with its own value and type string, under the list's key.
      typeError(key, e, "string");
      return *this;
    }
  }
  out = std::move(list);
  return *this;
}

JsonReader& JsonReader::StringMap(std::string_view key, std::map<std::string, std::string>& out) {
  if (!status_) return *this;
  const OrderedJson* raw = Raw(key);
  if (raw == nullptr) return *this;
  if (raw->is_null()) {
    out.clear();
    return *this;
  }
  if (!raw->is_object()) {
    typeError(key, *raw, "map[string]string");
    return *this;
  }
  // Same rules as StringList: null values become empty strings through m[k], and out changes only
  // if every value is valid.
  std::map<std::string, std::string> m;
  for (const auto& [k, e] : raw->items()) {
    if (e.is_null()) {
      m[k];
    } else if (e.is_string()) {
      m[k] = e.get<std::string>();
    } else {
      typeError(key, e, "string");
      return *this;
    }
  }
  out = std::move(m);
  return *this;
}

const OrderedJson* JsonReader::Object(std::string_view key) {
  const OrderedJson* v = member(key);
  // Absent or null gives nullptr with no failure. A wrong type also gives nullptr but sets the
  // failure, so callers must check the status and not only the pointer.
  if (v == nullptr || v->is_object()) return v;
  typeError(key, *v, "object");
  return nullptr;
}

const OrderedJson* JsonReader::Array(std::string_view key) {
  const OrderedJson* v = member(key);
  if (v == nullptr || v->is_array()) return v;
  typeError(key, *v, "array");
  return nullptr;
}

}  // namespace tq
