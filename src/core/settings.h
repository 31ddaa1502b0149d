#pragma once
// The jobs behind the settings commands (the record and its stored text: settings_record.h).

#include "core/base/error.h"
#include "core/index/settings_record.h"

namespace morrowen {

struct App;

// Jobs of `get_settings`, `set_settings`, `get_onboarded` and `set_onboarded`; each takes `db`
// itself. save_settings stores the record with its floors applied (a settle time of at least 5 s,
// at least 1 day kept whole, daily moments at least as long).
Settings read_settings(const App& app);
Status save_settings(const App& app, Settings s);
bool read_onboarded(const App& app);
Status save_onboarded(const App& app, bool done);

}  // namespace morrowen
