/*
 * Reads and writes the settings record and the onboarded flag, holding `db` for each access.
 */
#include "core/settings.h"

#include <algorithm>

#include "core/app.h"

namespace morrowen {

Settings read_settings(const App& app) {
  auto db = app.st().db.lock();
  return load_settings(*db);
}

Status save_settings(const App& app, Settings s) {
  s.debounce_secs = std::max<std::int64_t>(s.debounce_secs, 5);
  s.retention_keep_days = std::max<std::int64_t>(s.retention_keep_days, 1);
  // Needs the floor above first: 0 kept and 0 daily both end as 1, while the reverse order would
  // leave daily at 0.
  s.retention_daily_days = std::max(s.retention_daily_days, s.retention_keep_days);
  MORROWEN_TRY(text, settings_to_json(s));
  auto db = app.st().db.lock();
  return set_setting(*db, "settings", text);
}

bool read_onboarded(const App& app) {
  auto db = app.st().db.lock();
  const auto v = get_setting(*db, "onboarded");
  // A missing value counts as not onboarded.
  return v && *v == "1";
}

Status save_onboarded(const App& app, bool done) {
  auto db = app.st().db.lock();
  return set_setting(*db, "onboarded", done ? "1" : "0");
}

}  // namespace morrowen
