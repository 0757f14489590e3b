#include "internal/tqservice/wire.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "internal/base/json.h"

namespace tq::tqservice::wire {
namespace {

Error typeError(const json& v, std::string_view key, std::string_view goType) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", JsonKindName(v), key, goType));
}

// Member lookup: nullptr for a missing or null member.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

Result<json> Parse(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail("unexpected end of JSON input");
  }
  auto j = ParseJSONLibraryText(text);
  if (!j) return Fail(fmt::format("invalid JSON: {}", j.error().message()));
  return j;
}

Status ExpectObject(const json& j, std::string_view type) {
  if (j.is_object() || j.is_null()) return Ok();
  return Fail(fmt::format("json: cannot unmarshal {} into value of type {}", JsonKindName(j), type));
}

Status String(const json& obj, const char* key, std::string& out) {
  const json* v = member(obj, key);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(typeError(*v, key, "string"));
  out = v->get<std::string>();
  return Ok();
}

Status Bool(const json& obj, const char* key, bool& out) {
  const json* v = member(obj, key);
  if (!v) return Ok();
  if (!v->is_boolean()) return Fail(typeError(*v, key, "bool"));
  out = v->get<bool>();
  return Ok();
}

Status Int(const json& obj, const char* key, int64_t& out, int64_t min, int64_t max) {
  const json* v = member(obj, key);
  if (!v) return Ok();
  std::string_view goType = max == INT64_MAX ? "int" : "int32";
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    int64_t n = v->get<int64_t>();
    if (n < min || n > max) return Fail(typeError(*v, key, goType));
    out = n;
    return Ok();
  }
  if (v->is_number_unsigned()) {
    uint64_t n = v->get<uint64_t>();
    if (n > static_cast<uint64_t>(max)) return Fail(typeError(*v, key, goType));
    out = static_cast<int64_t>(n);
    return Ok();
  }
  return Fail(typeError(*v, key, goType));
}

Status Uint32(const json& obj, const char* key, uint32_t& out) {
  const json* v = member(obj, key);
  if (!v) return Ok();
  if (v->is_number_unsigned() && v->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    out = static_cast<uint32_t>(v->get<uint64_t>());
    return Ok();
  }
  return Fail(typeError(*v, key, "uint32"));
}

Status Float32(const json& obj, const char* key, float& out) {
  const json* v = member(obj, key);
  if (!v) return Ok();
  if (!v->is_number()) return Fail(typeError(*v, key, "float32"));
  double d = v->get<double>();
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    return Fail(typeError(*v, key, "float32"));
  }
  out = static_cast<float>(d);
  return Ok();
}

Status Time(const json& obj, const char* key, SysTime& out) {
  const json* v = member(obj, key);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(typeError(*v, key, "time"));
  auto t = ParseRFC3339(v->get<std::string>());
  if (!t) return Fail(t.error());
  out = *t;
  return Ok();
}

Status NullableTime(const json& obj, const char* key, std::optional<SysTime>& out) {
  out.reset();
  if (!obj.is_object()) return Ok();
  auto it = obj.find(key);
  if (it == obj.end()) return Ok();
  // The raw token with its quotes trimmed.
  std::string raw = it->is_string() ? it->get<std::string>() : it->dump();
  size_t b = raw.find_first_not_of('"');
  size_t e = raw.find_last_not_of('"');
  raw = b == std::string::npos ? std::string() : raw.substr(b, e - b + 1);
  if (raw.empty() || raw == "null") return Ok();
  auto t = ParseRFC3339(raw);
  if (!t) return Fail(t.error());
  out = *t;
  return Ok();
}

json Float32Value(float f) {
  if (!std::isfinite(f)) return json(nullptr);
  return json(tq::Float32Value(f));
}

json TimeValue(SysTime t) { return json(FormatRFC3339Nano(t)); }

json NullableTimeValue(const std::optional<SysTime>& t) {
  if (!t) return json(nullptr);
  return json(FormatRFC3339(*t));
}

}  // namespace tq::tqservice::wire
