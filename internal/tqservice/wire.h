// Small strict JSON field readers shared by the TQ Service records: a member
// of the wrong JSON type fails the decode, a missing or null member leaves the
// target untouched, integers reject fractions and out-of-range values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace tq::tqservice::wire {

using json = nlohmann::ordered_json;

// Parses text into a JSON value; "unexpected end of JSON input"-style errors.
[[nodiscard]] Result<json> Parse(std::string_view text);
// Fails unless j is an object (null is accepted as an empty object).
[[nodiscard]] Status ExpectObject(const json& j, std::string_view type);

[[nodiscard]] Status String(const json& obj, const char* key, std::string& out);
[[nodiscard]] Status Bool(const json& obj, const char* key, bool& out);
[[nodiscard]] Status Int(const json& obj, const char* key, int64_t& out);
[[nodiscard]] Status Uint32(const json& obj, const char* key, uint32_t& out);
[[nodiscard]] Status Float32(const json& obj, const char* key, float& out);
// An RFC 3339 string; null or missing leaves `out` as it is.
[[nodiscard]] Status Time(const json& obj, const char* key, SysTime& out);
// The same, keeping the offset the time was written with.
[[nodiscard]] Status Time(const json& obj, const char* key, ZonedTime& out);
// The quoted token trimmed of quotes: empty or null is absent, anything else
// must be RFC 3339.
[[nodiscard]] Status NullableTime(const json& obj, const char* key, std::optional<SysTime>& out);
[[nodiscard]] Status NullableTime(const json& obj, const char* key, std::optional<ZonedTime>& out);

// A float in its shortest 32-bit decimal form as a JSON number.
json Float32Value(float f);
// Go's time.Time JSON form (RFC 3339 with up to nine fraction digits).
json TimeValue(SysTime t);
// The same at the time's own offset.
json TimeValue(const ZonedTime& t);
// null, or a quoted RFC 3339 UTC time with second precision.
json NullableTimeValue(const std::optional<SysTime>& t);
json NullableTimeValue(const std::optional<ZonedTime>& t);

}  // namespace tq::tqservice::wire
