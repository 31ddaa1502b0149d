/*
 * Runs an external command that draws a source file as a PNG in the output folder, within a time
 * limit. render() builds the arguments, starts the child in its own process group and leaves the
 * waiting to wait_until(). A child that overruns is killed and reaped, and any failure removes the
 * output file.
 */
#include "platform/pdftoppm_thumbnailer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/base/base_fd.h"

extern char** environ;

namespace morrowen {
namespace fs = std::filesystem;

namespace {

// A path the tool cannot take for an option: relative paths get a leading "./".
std::string as_operand(const fs::path& p) {
  // "-a.pdf" becomes "./-a.pdf", while "/tmp/a.pdf" stays as it is.
  const std::string& s = p.native();
  return (!s.empty() && s.front() == '/') ? s : "./" + s;
}

// Waits until the child ends or the deadline passes. True when it ended (status filled in).
bool wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status) {
  // A pidfd turns readable when the child ends, so poll() wakes at once. If the kernel offers
  // none, the loop checks every 10 ms or sooner.
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      if (r < 0) status = -1;  // reaped elsewhere: treat as a failure
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // The cast rounds down, so 0.4 ms left would become 0 and the loop would spin; adding one
    // makes it 1.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (pidfd.valid()) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
    }
  }
}

}  // namespace

PdftoppmThumbnailer::PdftoppmThumbnailer(std::vector<std::string> command, std::chrono::milliseconds time_limit)
    : command_(std::move(command)), time_limit_(time_limit) {}

bool PdftoppmThumbnailer::render(const fs::path& source, const fs::path& out_dir) {
  if (command_.empty()) return false;
  const fs::path name = source.filename();
  if (name.empty() || name == "." || name == "..") return false;
  const fs::path prefix = out_dir / name;
  // The tool appends ".png" to the prefix, so "a.pdf" yields "a.pdf.png".
  const fs::path produced = fs::path(prefix.native() + ".png");

  std::vector<std::string> args = command_;
  for (const char* a : {"-png", "-singlefile", "-scale-to", "256"}) args.emplace_back(a);
  args.push_back(as_operand(source));
  args.push_back(as_operand(prefix));
  std::vector<char*> argv;
  // These pointers lead into `args`, which must not change until the child is started.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Its output is not looked at.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A process group of its own, so a stop reaches anything it started; default signal handling.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  // Group 0 means the child's own pid, which the kill of -pid below relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // A bare command name is looked up in PATH; one with a slash is used as a path.
  const bool search = args.front().find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ)
                        : ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;

  int status = 0;
  bool ok;
  if (wait_until(pid, std::chrono::steady_clock::now() + time_limit_, status)) {
    ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  } else {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // Reaping the killed child leaves no zombie, and the file is removed only after it has ended.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ok = false;
  }
  if (!ok) ::unlink(produced.c_str());  // a picture half written when it failed or was stopped
  return ok;
}

}  // namespace morrowen
