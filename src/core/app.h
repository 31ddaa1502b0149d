#pragma once
// The application handle: what every job, task and command borrows. It is cheap to copy and usable
// from any thread. The platform services behind it are interfaces so tests can fake them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"

namespace morrowen {

class Runtime;        // runtime.h: the async runtime and its blocking pool
class FrontAppProbe;  // front_app.h: names the application in front
class FsWatcherFactory;  // fs_watcher.h: starts recursive file-system watches
struct WatchTiming;      // watcher.h: the watch loops' clock and tick (tests only)

// Receives the events the core sends to the page ("moments-changed", "quick-snapshot").
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event) = 0;
};

struct App {
  AppState* state = nullptr;
  Runtime* runtime = nullptr;
  EventSink* events = nullptr;        // none: events are dropped
  FrontAppProbe* front_app = nullptr;  // none: changes are attributed to no application
  FsWatcherFactory* fs_watchers = nullptr;  // none: no folder can be watched
  const WatchTiming* watch_timing = nullptr;  // none: the wall clock and a 5-second tick

  AppState& st() const { return *state; }
  void emit(std::string_view event) const {
    if (events) events->emit(event);
  }
};

}  // namespace morrowen
