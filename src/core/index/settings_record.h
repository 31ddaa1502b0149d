#pragma once
// The user's settings record and its stored text: the `settings` table's rows "settings" (the
// record as compact JSON) and "onboarded" ("1" once onboarding is done). Every read and write takes
// the open connection; the caller holds `db`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json_reader.h"
#include "core/index/sqlite.h"

namespace morrowen {

struct Settings {
  std::int64_t debounce_secs = 30;
  std::int64_t default_interval_secs = 600;
  std::vector<std::string> exclusions{".git", "node_modules", ".DS_Store", "target", ".venv", "__pycache__"};
  std::int64_t retention_keep_days = 7;
  std::int64_t retention_daily_days = 90;

  bool operator==(const Settings&) const = default;
};

// The `settings` table's value under key, or none on any failure. Caller holds `db`.
std::optional<std::string> get_setting(const Db& conn, std::string_view key);
Status set_setting(const Db& conn, std::string_view key, std::string_view value);
// The stored record, or the built-in defaults when none is stored or it cannot be read. Caller
// holds `db`. No floors are applied here.
Settings load_settings(const Db& conn);

// The compact stored text, keys in field order.
Result<std::string> settings_to_json(const Settings& s);
// Reads a record from a parsed value: an object with all five keys (others ignored) or an array of
// exactly five values in field order. Reasons as the JSON reader gives them.
Result<Settings> settings_from_json(const Json& v);
// Reads a stored text; a key repeated in the text fails as well, and so does anything but JSON
// whitespace before the value (a byte-order mark included).
Result<Settings> parse_settings_text(std::string_view text);

}  // namespace morrowen
