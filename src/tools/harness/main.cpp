// morrowen-harness: the command layer without a window. It runs the start-up steps that need no GUI
// (data folder under $HOME, index database, state, watches, daily maintenance) and then serves page
// commands over standard input and output, one line per message, fields separated by a TAB:
//
//   in:  ID TAB COMMAND TAB ARGS-JSON     out: ID TAB ok TAB ANSWER-JSON | ID TAB err TAB ERROR-JSON
//   in:  ID TAB @all | ID TAB @maintenance   out: ID TAB ok TAB null (when the run is done)
//   out: - TAB event TAB NAME TAB PAYLOAD-JSON   (every event the core sends to the page)
//
// Answers may come out of order. End of input ends the process once every answer is written, the
// index closed. See docs/harness.md.

#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/data_folder_lock.h"
#include "app/dispatch.h"
#include "app/setup_core.h"
#include "core/app.h"
#include "core/base/json_writer.h"
#include "core/jobs/maintenance_jobs.h"
#include "core/base/runtime.h"
#include "platform/stand_ins.h"

namespace morrowen {
namespace {

// Standard output, one whole line at a time.
class LineOut {
 public:
  void write(std::string line) {
    line.push_back('\n');
    std::lock_guard<std::mutex> l(m_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  // Ends the process with code 0 while holding the output, so that no line a background task is
  // writing can be cut in half.
  [[noreturn]] void exit_process() {
    m_.lock();
    std::fflush(stdout);
    std::_Exit(0);
  }

 private:
  std::mutex m_;
};

class LineEvents final : public EventSink {
 public:
  explicit LineEvents(LineOut& out) : out_(out) {}
  void emit(std::string_view event) override { out_.write("-\tevent\t" + std::string(event) + "\tnull"); }

 private:
  LineOut& out_;
};

// Counts the requests still to be answered.
class InFlight {
 public:
  void begin() {
    std::lock_guard<std::mutex> l(m_);
    ++n_;
  }
  void end() {
    std::lock_guard<std::mutex> l(m_);
    if (--n_ == 0) cv_.notify_all();
  }
  void wait_idle() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [this] { return n_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  long n_ = 0;
};

std::string answer_line(const std::string& id, bool ok, const std::string& json) {
  return id + (ok ? "\tok\t" : "\terr\t") + json;
}

int serve() {
  // A reader that went away must not kill the process in the middle of a job.
  std::signal(SIGPIPE, SIG_IGN);

  LineOut out;
  LineEvents events(out);
  Runtime runtime;
  App app;
  app.runtime = &runtime;
  app.events = &events;
  wire_stand_ins(app);

  std::unique_ptr<AppState> state;
  const auto setup = setup_core(app, [&state](std::unique_ptr<AppState> s) -> AppState& {
    state = std::move(s);
    return *state;
  });
  if (!setup.ok() && is_data_folder_busy(setup.error())) {
    // Another process serves this data folder: one line, and nothing here touched it.
    std::fprintf(stderr, "%s\n", setup.error().message().c_str());
    return 1;
  }
  if (!setup.ok()) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                 setup.error().message().c_str());
    return 1;
  }

  InFlight in_flight;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    const auto tab1 = line.find('\t');
    std::string id = line.substr(0, tab1);
    std::string name;
    std::string args = "{}";
    if (tab1 != std::string::npos) {
      const auto tab2 = line.find('\t', tab1 + 1);
      name = line.substr(tab1 + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab1 - 1);
      if (tab2 != std::string::npos && tab2 + 1 < line.size()) args = line.substr(tab2 + 1);
    }

    if (name == "@all" || name == "@maintenance") {
      in_flight.begin();
      const bool all = name == "@all";
      runtime.submit_blocking([app, all, id, &out, &in_flight] {
        if (all) {
          snapshot_every_folder(app);
        } else {
          maintenance_task(app);
        }
        out.write(answer_line(id, true, "null"));
        in_flight.end();
      });
      continue;
    }

    in_flight.begin();
    PageCall call{name, std::move(args), [id, &out, &in_flight](bool ok, std::string json) {
                    out.write(answer_line(id, ok, json));
                    in_flight.end();
                  }};
    if (!dispatch_command(app, std::move(call))) {
      // The shell's own rejection of an unknown name.
      out.write(answer_line(id, false, json_string(command_not_found_text(name))));
      in_flight.end();
    }
  }

  in_flight.wait_idle();
  // The index is closed, which folds its log into it and removes the log; a job that holds it now is
  // waited for. Nothing else is torn down: watches and the maintenance loop end with the process.
  close_index_at_exit(*state, true);
  out.exit_process();
}

}  // namespace
}  // namespace morrowen

int main() { return morrowen::serve(); }
