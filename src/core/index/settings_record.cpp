/*
 * Turns the settings record into JSON text and back, and reads and writes string values in the
 * `settings` table by key. Loading runs from load_settings through get_setting and
 * parse_settings_text to settings_from_json, which hands each value to read_field. The position of
 * a name in kFields ties the reading steps together, while settings_to_json spells the same names
 * out itself, so a new field has to be added in both. The functions hold no state between calls.
 */
#include "core/index/settings_record.h"

#include <algorithm>
#include <array>

#include "core/base/json_writer.h"

namespace morrowen {
namespace {

// The order is part of the format: an index here is the element's place in the array form, the
// case number in read_field and the slot in `seen` and `counts`.
constexpr std::array<const char*, 5> kFields = {"debounceSecs", "defaultIntervalSecs", "exclusions",
                                                "retentionKeepDays", "retentionDailyDays"};

Status read_field(Settings& s, std::size_t index, const Json& v) {
  switch (index) {
    case 0: { MORROWEN_TRY(x, read_i64(v)); s.debounce_secs = x; return {}; }
    case 1: { MORROWEN_TRY(x, read_i64(v)); s.default_interval_secs = x; return {}; }
    case 2: { MORROWEN_TRY(x, read_string_list(v)); s.exclusions = std::move(x); return {}; }
    case 3: { MORROWEN_TRY(x, read_i64(v)); s.retention_keep_days = x; return {}; }
    // Both callers keep the index below kFields.size(), so only 4 lands here. A sixth name without
    // a case of its own would overwrite this field.
    default: { MORROWEN_TRY(x, read_i64(v)); s.retention_daily_days = x; return {}; }
  }
}

}  // namespace

// A missing row, a busy database and a value that isn't stored as text all give the same empty
// answer, so a caller can't tell them apart.
std::optional<std::string> get_setting(const Db& conn, std::string_view key) {
  auto st = conn.prepare("SELECT value FROM settings WHERE key = ?");
  if (!st.ok()) return std::nullopt;
  st->bind(1, key);
  auto row = st->step();
  if (!row.ok() || !*row) return std::nullopt;
  auto v = st->col_text(0);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

Status set_setting(const Db& conn, std::string_view key, std::string_view value) {
  // REPLACE takes the old row's place only through a uniqueness constraint on `key`; without one
  // each call would add a row.
  MORROWEN_TRY(st, conn.prepare("INSERT OR REPLACE INTO settings(key,value) VALUES(?,?)"));
  st.bind(1, key).bind(2, value);
  return st.run();
}

Settings load_settings(const Db& conn) {
  const auto text = get_setting(conn, "settings");
  if (!text) return Settings{};
  auto s = parse_settings_text(*text);
  // One bad field drops the whole record: a text that lacks only "exclusions" gives five defaults,
  // not four stored values and one default.
  if (!s.ok()) return Settings{};
  return std::move(s).value();
}

Result<std::string> settings_to_json(const Settings& s) {
  JsonWriter w;
  w.begin_object()
      .field("debounceSecs", s.debounce_secs)
      .field("defaultIntervalSecs", s.default_interval_secs)
      .field("exclusions", s.exclusions)
      .field("retentionKeepDays", s.retention_keep_days)
      .field("retentionDailyDays", s.retention_daily_days)
      .end_object();
  return w.take();
}

Result<Settings> settings_from_json(const Json& v) {
  Settings s;
  if (v.is_array()) {
    if (v.size() < kFields.size())
      return Error("invalid length " + std::to_string(v.size()) + ", expected struct Settings with 5 elements");
    if (v.size() > kFields.size())
      return Error("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    for (std::size_t i = 0; i < kFields.size(); ++i) MORROWEN_TRY_STATUS(read_field(s, i, v[i]));
    return s;
  }
  if (!v.is_object()) return Error("invalid type: " + describe_json_value(v) + ", expected struct Settings");
  // Values are read in the order the object holds them; the first missing key in field order is
  // reported once every present key has been read.
  std::array<bool, 5> seen{};
  for (auto it = v.begin(); it != v.end(); ++it) {
    const auto pos = std::find(kFields.begin(), kFields.end(), it.key());
    if (pos == kFields.end()) continue;
    const auto index = static_cast<std::size_t>(pos - kFields.begin());
    MORROWEN_TRY_STATUS(read_field(s, index, it.value()));
    seen[index] = true;
  }
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (!seen[i]) return Error(std::string("missing field `") + kFields[i] + "`");
  return s;
}

Result<Settings> parse_settings_text(std::string_view text) {
  // Only JSON whitespace may come before the value. The parser would skip a UTF-8 byte-order mark
  // on its own, so refuse it here.
  if (text.starts_with("\xEF\xBB\xBF")) return Error("invalid JSON: a byte-order mark before the value");
  // A repeated record key fails; the parsed object would silently keep only the last one.
  std::string duplicate;
  std::array<int, 5> counts{};
  const Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 is a key of the outermost object, so the same name inside a nested value isn't
    // counted. Testing for exactly 2 with `duplicate` still empty keeps the first repeated field
    // for the message.
    if (depth == 1 && event == Json::parse_event_t::key && parsed.is_string()) {
      const auto& k = parsed.get_ref<const std::string&>();
      const auto pos = std::find(kFields.begin(), kFields.end(), k);
      if (pos != kFields.end() && ++counts[static_cast<std::size_t>(pos - kFields.begin())] == 2 && duplicate.empty())
        duplicate = k;
    }
    return true;
  };
  Json v = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  // Broken syntax is reported ahead of a repeated key, and a repeated key ahead of a wrong type or
  // missing field.
  if (v.is_discarded()) return Error("invalid JSON");
  if (!duplicate.empty()) return Error("duplicate field `" + duplicate + "`");
  return settings_from_json(v);
}

}  // namespace morrowen
