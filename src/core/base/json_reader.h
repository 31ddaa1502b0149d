#pragma once
// Typed reads from parsed JSON values, with the reasons a caller shows when a value does not fit:
// "invalid type: {}, expected {}", "invalid value: {}, expected {}", "missing field `{}`",
// "invalid length {}, expected {}", "duplicate field `{}`".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.h"

namespace morrowen {

using Json = nlohmann::json;

// How an unexpected value is named in a reason: null, boolean `true`, integer `5`,
// floating point `5.5`, string "x", sequence, map.
std::string describe_json_value(const Json& v);

Result<std::int64_t> read_i64(const Json& v);
Result<bool> read_bool(const Json& v);
Result<std::string> read_string(const Json& v);
// null means absent.
Result<std::optional<std::string>> read_optional_string(const Json& v);
Result<std::vector<std::string>> read_string_list(const Json& v);

// Parses a whole text as one JSON value (whitespace around it allowed, nothing else after it).
// Integers stay integers; a number with a fraction or exponent is a float.
Result<Json> parse_json(std::string_view text);

}  // namespace morrowen
