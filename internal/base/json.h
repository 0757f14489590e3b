// JSON for wire records whose member order is fixed: a strict member reader
// and writers that render bytes the way Go's encoding/json does (escaping,
// number forms, MarshalIndent layout).
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace tq {

using OrderedJson = nlohmann::ordered_json;

// Nesting limit of every JSON document read from outside: deeper input fails
// the decode ("exceeded max depth ...") instead of reaching the recursive
// walks over the parsed value.
inline constexpr int kMaxJSONDepth = 256;

// All three parsers below read outside input the way Go's decoder does in
// two respects: ill-formed UTF-8 inside a string, and an unpaired surrogate
// escape, become U+FFFD instead of failing the document; and nesting past
// kMaxJSONDepth fails. Error texts quote at most kMaxQuotedText bytes.

// Parses one JSON document (no exceptions escape). Empty or blank input
// fails with "unexpected end of JSON input".
[[nodiscard]] Result<OrderedJson> ParseJSON(std::string_view text);

// Parses one JSON document, failing with the library's own text (its
// "[json.exception.parse_error.101] ..." tag kept), for the stored files
// and descriptors whose errors have always read that way.
[[nodiscard]] Result<OrderedJson> ParseJSONLibraryText(std::string_view text);
// The same for a document that must be an object: any other kind (null
// included) fails with "cannot unmarshal <kind> into <into>", the kind as the
// library names it ("array", "boolean", "null", ...).
[[nodiscard]] Result<OrderedJson> ParseJSONObject(std::string_view text, std::string_view into);

// Compact encoding as Go writes it: no spaces, integers as integers, doubles
// in shortest round-trip form (plain decimal for 1e-6 <= |x| < 1e21, else
// exponent form like 1e-7, 1e+21), strings with \" \\ \n \r \t \b \f, other
// control bytes as \u00XX, invalid UTF-8 as \ufffd, and U+2028/U+2029 always
// as \u2028/\u2029. With escapeHTML, '<' '>' '&' become \u003c \u003e \u0026.
// NaN and infinities, which Go refuses to encode, are written as null.
std::string DumpCompact(const OrderedJson& v, bool escapeHTML = true);

// Go's json.MarshalIndent(v, "", indent) layout: one member or element per
// line, "key": value, empty containers as {} and [], no final line feed.
std::string DumpIndent(const OrderedJson& v, std::string_view indent, bool escapeHTML = true);

// The double whose shortest form is f's shortest float32 form, so a float32
// member prints as Go prints it (0.1f -> 0.1, not 0.10000000149011612).
double Float32Value(float f);

// Member kinds whose zero value an omit-empty member leaves out.
template <typename T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == T{};
  else if constexpr (requires { v.has_value(); })
    return !v.has_value();
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else
    static_assert(sizeof(T) == 0, "no empty rule for this type");
}

// Writes obj[key] = v unless v is empty (Go's omitempty).
template <typename T>
void SetOmitEmpty(OrderedJson& obj, const std::string& key, const T& v) {
  if (IsEmptyValue(v)) return;
  if constexpr (requires { v.has_value(); })
    obj[key] = *v;
  else
    obj[key] = v;
}

// Writes obj[key] = *v, or null when v is absent.
template <typename T>
void SetOrNull(OrderedJson& obj, const std::string& key, const std::optional<T>& v) {
  if (v)
    obj[key] = *v;
  else
    obj[key] = nullptr;
}

// Reads the members of one JSON object with Go's decoding rules: missing
// members and null values leave the target unchanged, unknown members are
// ignored, and a member of the wrong JSON type (a number for a string, a
// fraction or out-of-range value for an integer) fails the whole decode.
// The first failure is kept; later calls do nothing. Errors read like Go's:
// "json: cannot unmarshal number into Go struct field Record.key of type
// string".
class JsonReader {
 public:
  // `record` names the record in error texts. A null value reads as an
  // object without members; any other non-object fails.
  JsonReader(const OrderedJson& v, std::string_view record);

  // What a member failed on, for a reader whose record words its errors
  // itself: a wrong JSON type, an integer out of the target's range, or a
  // fraction for an integer.
  enum class Fault { kType, kRange, kFraction };
  // Words one member's failure; `goType` is the Go type read into ("string",
  // "int64", "bool", "time.Time", "object", ...).
  using Words = Error (*)(Fault fault, std::string_view key, const OrderedJson& value, std::string_view goType);
  // A reader whose member errors come from `words` (the document-level error
  // of a non-object stays Go's).
  JsonReader(const OrderedJson& v, std::string_view record, Words words);

  JsonReader& String(std::string_view key, std::string& out);
  JsonReader& Bool(std::string_view key, bool& out);
  JsonReader& Float64(std::string_view key, double& out);
  JsonReader& Float32(std::string_view key, float& out);
  template <std::integral T>
  requires(!std::is_same_v<T, bool>) JsonReader& Int(std::string_view key, T& out);
  // Absent member or null -> nullopt; otherwise the string.
  JsonReader& OptString(std::string_view key, std::optional<std::string>& out);
  // RFC 3339 text; null or absent leaves out unchanged. Text that does not
  // parse fails the decode with the time parse error.
  JsonReader& Time(std::string_view key, SysTime& out);
  JsonReader& OptTime(std::string_view key, std::optional<SysTime>& out);
  // A list of strings; null clears it.
  JsonReader& StringList(std::string_view key, std::vector<std::string>& out);
  // A string-to-string object; null clears it.
  JsonReader& StringMap(std::string_view key, std::map<std::string, std::string>& out);
  // The member if it is an object (nullptr when absent or null); any other
  // type fails. Use with a nested JsonReader.
  const OrderedJson* Object(std::string_view key);
  // The member if it is an array (nullptr when absent or null).
  const OrderedJson* Array(std::string_view key);
  // The member as is, or nullptr when absent.
  const OrderedJson* Raw(std::string_view key) const;

  // Records a failure found by the caller (e.g. from a nested reader).
  JsonReader& Check(const Status& s);
  [[nodiscard]] Status status() const { return status_; }
  bool ok() const { return status_.has_value(); }

 private:
  // The member to decode, or nullptr when it is missing, null, or the
  // reader already failed.
  const OrderedJson* member(std::string_view key) const;
  void typeError(std::string_view key, const OrderedJson& v, std::string_view goType);
  void intError(std::string_view key, const OrderedJson& v, std::string_view goType, Fault fault = Fault::kRange);

  const OrderedJson* obj_ = nullptr;
  std::string record_;
  Words words_ = nullptr;
  Status status_;
};

// Go's name of the JSON kind of v ("string", "number", "object", "array",
// "bool"), as used in its "cannot unmarshal" texts.
std::string_view JsonKindName(const OrderedJson& v);

// Go's decode errors for a value of the wrong kind: "json: cannot unmarshal
// <kind> into Go struct field <path> of type <goType>", and for a whole
// document "json: cannot unmarshal <kind> into Go value of type <goType>".
Error JsonFieldTypeError(const OrderedJson& v, std::string_view path, std::string_view goType);
Error JsonValueTypeError(const OrderedJson& v, std::string_view goType);

template <typename T>
constexpr std::string_view GoIntTypeName() {
  if constexpr (std::is_same_v<T, int8_t>)
    return "int8";
  else if constexpr (std::is_same_v<T, int16_t>)
    return "int16";
  else if constexpr (std::is_same_v<T, int32_t>)
    return "int32";
  else if constexpr (std::is_same_v<T, int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<T, uint8_t>)
    return "uint8";
  else if constexpr (std::is_same_v<T, uint16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<T, uint32_t>)
    return "uint32";
  else if constexpr (std::is_same_v<T, uint64_t>)
    return "uint64";
  else if constexpr (std::is_signed_v<T>)
    return "int";
  else
    return "uint";
}

template <std::integral T>
requires(!std::is_same_v<T, bool>) JsonReader& JsonReader::Int(std::string_view key, T& out) {
  const OrderedJson* v = member(key);
  if (v == nullptr) return *this;
  if (!v->is_number()) {
    typeError(key, *v, GoIntTypeName<T>());
    return *this;
  }
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      intError(key, *v, GoIntTypeName<T>());
      return *this;
    }
    out = static_cast<T>(u);
  } else if (v->is_number_integer()) {
    auto i = v->get<int64_t>();
    bool fits = std::is_signed_v<T>
                    ? (i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                       i <= static_cast<int64_t>(std::numeric_limits<T>::max()))
                    : (i >= 0 && static_cast<uint64_t>(i) <= static_cast<uint64_t>(std::numeric_limits<T>::max()));
    if (!fits) {
      intError(key, *v, GoIntTypeName<T>());
      return *this;
    }
    out = static_cast<T>(i);
  } else {
    intError(key, *v, GoIntTypeName<T>(), Fault::kFraction);  // fractions and exponent forms
  }
  return *this;
}

}  // namespace tq
