/*
 * Checks the settings record both as JSON text turned into a record and as a record saved through
 * the app and read back. The two directions have different rules: reading keeps low values such as
 * a debounce of -3 and falls back to the defaults when the text is not acceptable, while saving
 * raises values below their floors before they are stored. Where a test needs a stored text that
 * saving would not produce, it writes it straight into the database. The onboarding flag is stored
 * under a key of its own and is tested last.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include "support/test_app.h"

namespace morrowen {
namespace {
using testing::TestApp;

// Pins the exact written form, with its key order and no blanks. The malformed cases further down
// are partly built by adding bytes to this text, so it must itself stay readable.
const std::string kDefaultsText =
    R"({"debounceSecs":30,"defaultIntervalSecs":600,"exclusions":[".git","node_modules",".DS_Store","target",".venv","__pycache__"],"retentionKeepDays":7,"retentionDailyDays":90})";

TEST(Settings, DefaultsAndTheirText) {
  TestApp t;
  EXPECT_EQ(read_settings(t.app), Settings{});
  EXPECT_EQ(*settings_to_json(Settings{}), kDefaultsText);
  auto db = t.db();
  EXPECT_EQ(get_setting(*db, "settings"), std::nullopt);  // reading never writes the defaults
}

// Stored text is accepted as an object with its keys in different orders or as an array in field
// order, but each field must appear exactly once and numbers must be written as integers. The
// custom record has a debounce of -3, below the floor of 5 that saving applies, to show that
// reading does not correct values.
TEST(Settings, StoredTextsAsRead) {
  Settings custom;
  custom.debounce_secs = -3;
  custom.exclusions = {"a\"b", "*.log"};
  struct Case {
    const char* name;
    std::string text;
    bool readable;
    // Compared only when the text is readable; the unreadable cases leave it empty and are checked
    // against the defaults.
    Settings expect;
  } cases[] = {
      {"canonical", kDefaultsText, true, Settings{}},
      {"extra key skipped", R"({"x":{"deep":[1,2]},"debounceSecs":-3,"defaultIntervalSecs":600,"exclusions":["a\"b","*.log"],"retentionKeepDays":7,"retentionDailyDays":90})", true, custom},
      {"any key order and blanks", " { \"retentionDailyDays\":90, \"retentionKeepDays\":7, \"exclusions\":[\"a\\\"b\",\"*.log\"], \"defaultIntervalSecs\":600, \"debounceSecs\":-3 } \n", true, custom},
      {"array form", R"([-3,600,["a\"b","*.log"],7,90])", true, custom},
      {"array too short", R"([-3,600,[],7])", false, {}},
      {"array too long", R"([-3,600,[],7,90,1])", false, {}},
      {"missing key", R"({"debounceSecs":30,"defaultIntervalSecs":600,"exclusions":[],"retentionKeepDays":7})", false, {}},
      {"repeated key", R"({"debounceSecs":30,"debounceSecs":31,"defaultIntervalSecs":600,"exclusions":[],"retentionKeepDays":7,"retentionDailyDays":90})", false, {}},
      {"fraction", R"({"debounceSecs":30.0,"defaultIntervalSecs":600,"exclusions":[],"retentionKeepDays":7,"retentionDailyDays":90})", false, {}},
      {"exponent", R"({"debounceSecs":1e3,"defaultIntervalSecs":600,"exclusions":[],"retentionKeepDays":7,"retentionDailyDays":90})", false, {}},
      {"string number", R"({"debounceSecs":"30","defaultIntervalSecs":600,"exclusions":[],"retentionKeepDays":7,"retentionDailyDays":90})", false, {}},
      {"null number", R"({"debounceSecs":null,"defaultIntervalSecs":600,"exclusions":[],"retentionKeepDays":7,"retentionDailyDays":90})", false, {}},
      {"out of range", R"({"debounceSecs":9223372036854775808,"defaultIntervalSecs":600,"exclusions":[],"retentionKeepDays":7,"retentionDailyDays":90})", false, {}},
      {"not a string in list", R"({"debounceSecs":30,"defaultIntervalSecs":600,"exclusions":[1],"retentionKeepDays":7,"retentionDailyDays":90})", false, {}},
      {"trailing garbage", kDefaultsText + "x", false, {}},
      {"not json", "nope", false, {}},
      {"byte-order mark", "\xEF\xBB\xBF" + kDefaultsText, false, {}},
      {"byte-order mark before a custom record", "\xEF\xBB\xBF" R"([-3,600,["a\"b","*.log"],7,90])", false, {}},
      {"byte-order mark after a blank", " \xEF\xBB\xBF" + kDefaultsText, false, {}},
      {"byte-order mark at the end", kDefaultsText + "\xEF\xBB\xBF", false, {}},
  };
  for (const auto& c : cases) {
    TestApp t;
    {
      // The handle goes out of scope with this block, before read_settings reaches the same
      // database through the app.
      auto db = t.db();
      ASSERT_TRUE(set_setting(*db, "settings", c.text).ok());
    }
    // One bad field discards the whole text. The "missing key" case carries an empty exclusions
    // list, yet the result must have the six default exclusions, not a mix of stored and default
    // fields.
    EXPECT_EQ(read_settings(t.app), c.readable ? c.expect : Settings{}) << c.name;
    // The parser reports the failure that read_settings covers up with defaults.
    EXPECT_EQ(parse_settings_text(c.text).ok(), c.readable) << c.name;
  }
}

// The floors are 5 for the debounce, 1 for the keep days, and the already raised keep days for the
// daily days; the interval has none. Order matters: with keep 0 and daily 0, comparing daily with
// the unraised keep would leave it at 0 instead of 1.
TEST(Settings, SaveAppliesFloorsInOrder) {
  struct Case {
    const char* name;
    std::int64_t debounce, interval, keep, daily;
    std::int64_t want_debounce, want_interval, want_keep, want_daily;
  } cases[] = {
      {"all raised", 2, 600, 0, 0, 5, 600, 1, 1},
      {"daily follows keep", 30, 600, 30, 10, 30, 600, 30, 30},
      {"negative interval kept", 30, -600, 7, 90, 30, -600, 7, 90},
      {"signed comparisons", INT64_MIN, 0, INT64_MIN, INT64_MIN, 5, 0, 1, 1},
      {"large values kept", INT64_MAX, INT64_MAX, INT64_MAX, 1, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX},
  };
  for (const auto& c : cases) {
    TestApp t;
    Settings s;
    s.debounce_secs = c.debounce;
    s.default_interval_secs = c.interval;
    s.retention_keep_days = c.keep;
    s.retention_daily_days = c.daily;
    ASSERT_TRUE(save_settings(t.app, s).ok()) << c.name;
    const Settings got = read_settings(t.app);
    EXPECT_EQ(got.debounce_secs, c.want_debounce) << c.name;
    EXPECT_EQ(got.default_interval_secs, c.want_interval) << c.name;
    EXPECT_EQ(got.retention_keep_days, c.want_keep) << c.name;
    EXPECT_EQ(got.retention_daily_days, c.want_daily) << c.name;
  }
}

// Saving must not depend on the old text being readable, and an empty exclusions list is a choice
// of its own that must not turn back into the default list.
TEST(Settings, EmptyExclusionsStayEmptyAndBadTextIsOverwritten) {
  TestApp t;
  {
    auto db = t.db();
    ASSERT_TRUE(set_setting(*db, "settings", "{broken").ok());
  }
  Settings s;
  s.exclusions.clear();
  ASSERT_TRUE(save_settings(t.app, s).ok());
  EXPECT_TRUE(read_settings(t.app).exclusions.empty());
  auto db = t.db();
  EXPECT_EQ(*get_setting(*db, "settings"),
            R"({"debounceSecs":30,"defaultIntervalSecs":600,"exclusions":[],"retentionKeepDays":7,"retentionDailyDays":90})");
}

// The wording of each reason is fixed here. The inputs are all valid JSON, so the failure comes
// from the conversion to a record; 5.0 is still refused as a floating point number although its
// value is whole.
TEST(Settings, ReaderReasons) {
  struct Case {
    const char* name;
    const char* json;
    const char* reason;
  } cases[] = {
      {"missing last", R"({"debounceSecs":1,"defaultIntervalSecs":2,"exclusions":[],"retentionKeepDays":3})", "missing field `retentionDailyDays`"},
      {"short array", R"([1,2,[]])", "invalid length 3, expected struct Settings with 5 elements"},
      {"long array", R"([1,2,[],3,4,5])", "invalid length 6, expected fewer elements in array"},
      {"float", R"([1.5,2,[],3,4])", "invalid type: floating point `1.5`, expected i64"},
      {"whole float", R"([5.0,2,[],3,4])", "invalid type: floating point `5.0`, expected i64"},
      {"too big", R"([9223372036854775808,2,[],3,4])", "invalid value: integer `9223372036854775808`, expected i64"},
      {"string", R"(["5",2,[],3,4])", "invalid type: string \"5\", expected i64"},
      {"not a record", "7", "invalid type: integer `7`, expected struct Settings"},
  };
  for (const auto& c : cases) {
    auto r = settings_from_json(*parse_json(c.json));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.reason) << c.name;
  }
}

// An absent flag reads as false, and so does a stored text that is not a recognised value, such as
// "yes".
TEST(Onboarded, FlagRoundTrip) {
  TestApp t;
  EXPECT_FALSE(read_onboarded(t.app));
  ASSERT_TRUE(save_onboarded(t.app, true).ok());
  EXPECT_TRUE(read_onboarded(t.app));
  ASSERT_TRUE(save_onboarded(t.app, false).ok());
  EXPECT_FALSE(read_onboarded(t.app));
  auto db = t.db();
  ASSERT_TRUE(set_setting(*db, "onboarded", "yes").ok());
  // The handle is still in scope here, so its lock is released by hand before read_onboarded needs
  // the database.
  db.unlock();
  EXPECT_FALSE(read_onboarded(t.app));
}

}  // namespace
}  // namespace morrowen
