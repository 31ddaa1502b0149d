#pragma once
// One running instance per user: a lock file held with flock by the running instance, and a Unix
// socket on which later launches hand their arguments over.
//
// The first launch takes the lock, removes a socket left behind by a crashed run (only the lock
// holder ever binds, so whatever is there is stale), binds and listens. A later launch finds the
// lock taken, connects (retrying while the running instance is still starting), sends its working
// directory and arguments, waits for the acknowledgement and ends. The lock file is never deleted.
// Connections from another user are refused, and a later launch hands over only to a listener of
// its own user.
//
// Where the socket lives. A socket path holds at most 107 bytes, so the socket may not fit beside
// the lock. The places, in order, tried by both sides: "instance.sock" beside the lock when it fits;
// else a short private folder of this user, "/tmp/morrowen-{uid}", named after the lock folder;
// else an abstract socket (no file at all) of the same name. When none can be bound, the running
// instance gives the lock up again and runs without a hand-over: the data folder's lock, taken by
// `setup`, then keeps a second copy from running (data_folder_lock.h).

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/base/base_fd.h"
#include "core/base/error.h"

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

// The folder of the runtime files (the instance lock and socket, the tray image), made when missing
// and checked: $XDG_RUNTIME_DIR/morrowen when that is a private folder of this user that this
// process can write into; else data_folder_run_dir of `home`. None when neither can be made.
std::optional<std::filesystem::path> runtime_dir(const std::optional<std::filesystem::path>& home);

// "run" inside the data folder of `home`, made (0700) when missing, through descriptors of the data
// folder: none when the data folder would be refused at start (check_data_folder, data_folder.h), or
// "run" is not a private folder of this user that this process can write into, or cannot be made.
std::optional<std::filesystem::path> data_folder_run_dir(const std::filesystem::path& home);

// The hand-over of this process, from its arguments, working directory and environment.
HandOver this_launch(int argc, char** argv);

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  struct HandedOver {};  // another instance runs and has taken this launch's arguments
  using Claim = std::variant<std::unique_ptr<SingleInstance>, HandedOver>;

  // Becomes the running instance, or hands `self` to the one that runs. `dir` holds the lock;
  // `short_base` is where the short socket folder goes when a socket does not fit into `dir`.
  // Errors: the folder or the lock cannot be made, no socket can be bound (the lock is then free
  // again), or the running instance did not answer within `patience` (kInstanceSilent, kNoAnswer).
  static Result<Claim> claim(const std::filesystem::path& dir, const HandOver& self,
                             std::chrono::milliseconds patience = std::chrono::milliseconds(5000),
                             const std::filesystem::path& short_base = "/tmp");

  // Starts the listener thread; `on_second` runs on it once per later launch.
  void listen(std::function<void(HandOver)> on_second);

  // Where this instance listens: a file path, or "@" and the name of an abstract socket.
  const std::string& socket_path() const { return socket_path_; }

 private:
  SingleInstance(UniqueFd lock_fd, UniqueFd listen_fd, std::string socket_path);
  void serve();

  UniqueFd lock_fd_;  // holds the lock until it is closed
  UniqueFd listen_fd_;
  std::string socket_path_;
  std::function<void(HandOver)> on_second_;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
};

// The message of claim's refusal when the running instance does not answer (code kNoAnswer).
inline constexpr const char* kInstanceSilent = "the running instance of Morrowen did not answer";

// The wire form of a hand-over (exposed for tests).
std::string encode_handover(const HandOver& h);
std::optional<HandOver> decode_handover(const std::string& bytes);

}  // namespace morrowen
