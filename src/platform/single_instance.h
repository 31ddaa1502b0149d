#pragma once
// One running instance per user: a lock file held with flock by the running instance, and a Unix
// socket beside it on which later launches hand their arguments over.
//
// The first launch takes the lock, removes a socket left behind by a crashed run (only the lock
// holder ever binds, so whatever is there is stale), binds and listens. A later launch finds the
// lock taken, connects (retrying while the running instance is still starting), sends its working
// directory and arguments, waits for the acknowledgement and ends. The lock file is never deleted.
// Connections from another user are refused.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/error.h"

namespace morrowen {

// What a later launch hands over.
struct HandOver {
  std::string cwd;
  std::vector<std::string> args;  // without the program name
  // The desktop's launch token (DESKTOP_STARTUP_ID), empty when the launch did not come from a
  // desktop launcher.
  std::string startup_id;
  bool from_launcher = false;  // started from a desktop entry (the counterpart of a Dock click)
};

// Where the lock and the socket live: $XDG_RUNTIME_DIR/morrowen, or "run" inside the data folder
// of `home` when there is no runtime folder. None when neither can be named.
std::optional<std::filesystem::path> instance_dir(const std::optional<std::filesystem::path>& home);

// The hand-over of this process, from its arguments, working directory and environment.
HandOver this_launch(int argc, char** argv);

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  struct HandedOver {};  // another instance runs and has taken this launch's arguments
  using Claim = std::variant<std::unique_ptr<SingleInstance>, HandedOver>;

  // Becomes the running instance, or hands `self` to the one that runs. Errors: the folder, the lock
  // or the socket cannot be made, or the running instance did not answer within `patience`.
  static Result<Claim> claim(const std::filesystem::path& dir, const HandOver& self,
                             std::chrono::milliseconds patience = std::chrono::milliseconds(5000));

  // Starts the listener thread; `on_second` runs on it once per later launch.
  void listen(std::function<void(HandOver)> on_second);

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  void serve();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
  std::function<void(HandOver)> on_second_;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
};

// The wire form of a hand-over (exposed for tests).
std::string encode_handover(const HandOver& h);
std::optional<HandOver> decode_handover(const std::string& bytes);

}  // namespace morrowen
