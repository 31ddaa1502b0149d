#pragma once
// A file-system watcher factory driven by the test: it watches nothing, remembers the handler of
// every running watch by path, and lets the test deliver events or make the next start fail.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/fs_watcher.h"

namespace morrowen::testing {

class ScriptedWatcherFactory final : public FsWatcherFactory {
 public:
  Result<std::unique_ptr<FsWatcher>> watch(const std::filesystem::path& root, FsEventHandler handler) override {
    std::lock_guard<std::mutex> l(m_);
    if (fail_next_) {
      Error e(*fail_next_);
      fail_next_.reset();
      return e;
    }
    ++starts_;
    auto w = std::make_unique<Watch>(this, root.string(), ++serial_);
    live_[root.string()] = Entry{w->serial, std::move(handler)};
    return std::unique_ptr<FsWatcher>(std::move(w));
  }

  // Delivers an event to the running watch of `root`; false when there is none.
  bool fire(const std::filesystem::path& root, FsEventKind kind) {
    FsEventHandler h;
    {
      std::lock_guard<std::mutex> l(m_);
      auto it = live_.find(root.string());
      if (it == live_.end()) return false;
      h = it->second.handler;
    }
    h(kind);
    return true;
  }

  void fail_next_start(std::string message) {
    std::lock_guard<std::mutex> l(m_);
    fail_next_ = std::move(message);
  }
  int starts() {
    std::lock_guard<std::mutex> l(m_);
    return starts_;
  }
  int live() {
    std::lock_guard<std::mutex> l(m_);
    return static_cast<int>(live_.size());
  }

 private:
  struct Entry {
    int serial = 0;
    FsEventHandler handler;
  };
  struct Watch final : FsWatcher {
    Watch(ScriptedWatcherFactory* f, std::string p, int s) : factory(f), path(std::move(p)), serial(s) {}
    ~Watch() override {
      std::lock_guard<std::mutex> l(factory->m_);
      auto it = factory->live_.find(path);
      if (it != factory->live_.end() && it->second.serial == serial) factory->live_.erase(it);
    }
    ScriptedWatcherFactory* factory;
    std::string path;
    int serial;
  };

  std::mutex m_;
  std::map<std::string, Entry> live_;
  std::optional<std::string> fail_next_;
  int starts_ = 0;
  int serial_ = 0;
};

}  // namespace morrowen::testing
