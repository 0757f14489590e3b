/*
 * Reads single members of service JSON records and writes values back, with error texts worded
 * like Go's encoding/json. Each reader wraps a JsonReader through readMember, which skips
 * non-object input. The zoned Time reader runs the plain one first for its type check and error
 * text, then parses again to keep the zone offset. The nullable readers treat a missing, null or
 * empty member as absent. The writers emit RFC 3339 strings and write null for non-finite floats.
 */
#include "internal/tqservice/wire.h"

#include <cmath>

#include <fmt/format.h>

#include "internal/base/json.h"

namespace tq::tqservice::wire {
namespace {

// "json: cannot unmarshal string into field version of type int": the
// service records name the member alone and Go's own type names.
Error wireWords(JsonReader::Fault, std::string_view key, const json& v, std::string_view goType) {
  // The service's texts name Go types as int and time, so these two type names are rewritten.
  if (goType == "int64") goType = "int";
  if (goType == "time.Time") goType = "time";
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", JsonKindName(v), key, goType));
}

// Reads one member of obj; anything but an object has no members.
template <typename Read>
Status readMember(const json& obj, Read read) {
  // On non-object input the result is Ok and out is left untouched.
  if (!obj.is_object()) return Ok();
  JsonReader rd(obj, "", wireWords);
  read(rd);
  return rd.status();
}

}  // namespace

Result<json> Parse(std::string_view text) {
  // Input that is empty or only whitespace fails with the end-of-input text instead of reaching
  // the parser.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail("unexpected end of JSON input");
  }
  auto j = ParseJSONLibraryText(text);
  if (!j) return Fail(fmt::format("invalid JSON: {}", j.error().message()));
  return j;
}

Status ExpectObject(const json& j, std::string_view type) {
  // null is accepted alongside an object.
  if (j.is_object() || j.is_null()) return Ok();
  return Fail(fmt::format("json: cannot unmarshal {} into value of type {}", JsonKindName(j), type));
}

Status String(const json& obj, const char* key, std::string& out) {
  return readMember(obj, [&](JsonReader& rd) { rd.String(key, out); });
}

Status Bool(const json& obj, const char* key, bool& out) {
  return readMember(obj, [&](JsonReader& rd) { rd.Bool(key, out); });
}

Status Int(const json& obj, const char* key, int64_t& out) {
  return readMember(obj, [&](JsonReader& rd) { rd.Int(key, out); });
}

Status Uint32(const json& obj, const char* key, uint32_t& out) {
  // Uint32 goes through the same Int reader overload, narrowed by out's type.
  return readMember(obj, [&](JsonReader& rd) { rd.Int(key, out); });
}

Status Float32(const json& obj, const char* key, float& out) {
  return readMember(obj, [&](JsonReader& rd) { rd.Float32(key, out); });
}

Status Time(const json& obj, const char* key, SysTime& out) {
  return readMember(obj, [&](JsonReader& rd) { rd.Time(key, out); });
}

Status Time(const json& obj, const char* key, ZonedTime& out) {
  // t is seeded from out, so the type check works on a copy.
  SysTime t = out.time;
  TQ_TRY(Time(obj, key, t));  // the type check and its error texts
  // On a successful parse the whole ZonedTime is replaced, offset included; otherwise out stays as
  // it was.
  if (auto it = obj.is_object() ? obj.find(key) : obj.end(); it != obj.end() && it->is_string()) {
    if (auto z = ParseRFC3339Zoned(it->get_ref<const std::string&>())) out = *z;
  }
  return Ok();
}

Status NullableTime(const json& obj, const char* key, std::optional<ZonedTime>& out) {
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
  auto t = ParseRFC3339Zoned(raw);
  if (!t) return Fail(t.error());
  out = *t;
  return Ok();
}

Status NullableTime(const json& obj, const char* key, std::optional<SysTime>& out) {
  std::optional<ZonedTime> z;
  TQ_TRY(NullableTime(obj, key, z));
  out.reset();
  if (z) out = z->time;
  return Ok();
}

json Float32Value(float f) {
  // Non-finite floats are written as null.
  if (!std::isfinite(f)) return json(nullptr);
  return json(tq::Float32Value(f));
}

json TimeValue(SysTime t) { return json(FormatRFC3339Nano(t)); }

// Written at its own offset, with nanoseconds.
json TimeValue(const ZonedTime& t) { return json(FormatRFC3339NanoAt(t.time, t.offsetSeconds)); }

json NullableTimeValue(const std::optional<ZonedTime>& t) {
  if (!t) return json(nullptr);
  // The zoned value is written through the SysTime overload, so its offset is dropped and the
  // shorter FormatRFC3339 form is used.
  return NullableTimeValue(std::optional<SysTime>(t->time));
}

json NullableTimeValue(const std::optional<SysTime>& t) {
  if (!t) return json(nullptr);
  return json(FormatRFC3339(*t));
}

}  // namespace tq::tqservice::wire
