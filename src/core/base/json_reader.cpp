/*
 * Turns parsed JSON values into plain C++ types without conversions: each reader tests the type
 * first and takes the value out only on a match. A mismatch becomes an Error whose wording comes
 * from invalid_type and describe_json_value. No state is kept between calls, and the value read is
 * left unchanged.
 */
#include "core/base/json_reader.h"

#include <cmath>
#include <cstdio>

namespace morrowen {

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      char buf[64];
      // Whole numbers keep one decimal, so 5.0 shows as `5.0` and not like the integer `5`, which
      // "%.17g" would print. The 1e16 limit also keeps this form far shorter than buf.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) {
        std::snprintf(buf, sizeof buf, "%.1f", d);
      } else {
        std::snprintf(buf, sizeof buf, "%.17g", d);
      }
      return std::string("floating point `") + buf + "`";
    }
    case Json::value_t::string: {
      // Written as a quoted string with backslash escapes.
      std::string out = "string \"";
      for (char c : v.get_ref<const std::string&>()) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      return out + "\"";
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {
Error invalid_type(const Json& v, const char* expected) {
  return Error("invalid type: " + describe_json_value(v) + ", expected " + expected);
}
}  // namespace

Result<std::int64_t> read_i64(const Json& v) {
  // is_number_integer() is also true for unsigned values, hence the second test. The parser stores
  // 5 as unsigned and -5 as signed, so both branches are needed; 5.0 fits neither and is refused.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return Error("invalid value: integer `" + std::to_string(u) + "`, expected i64");
  }
  return invalid_type(v, "i64");
}

Result<bool> read_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return invalid_type(v, "a boolean");
}

Result<std::string> read_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return invalid_type(v, "a string");
}

Result<std::optional<std::string>> read_optional_string(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  return invalid_type(v, "a string");
}

Result<std::vector<std::string>> read_string_list(const Json& v) {
  // An empty array gives an empty list, but null is refused.
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    MORROWEN_TRY(s, read_string(item));
    out.push_back(std::move(s));
  }
  return out;
}

Result<Json> parse_json(std::string_view text) {
  // With exceptions off, a failed parse yields a discarded value, which must be caught here before
  // a reader sees it.
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return Error("invalid JSON");
  return v;
}

}  // namespace morrowen
