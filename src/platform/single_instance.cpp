#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/index/data_folder.h"

namespace morrowen {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "morrowen-handover 1\n";
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::string_view kAck = "ok\n";

// Sends all of `data` on a socket; a peer that went away is a failure, not a SIGPIPE.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until EOF, at most `limit` bytes; none on error or overflow.
std::optional<std::string> read_to_eof(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

void set_timeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One place a socket can live: its address, and the file behind it (none for an abstract socket).
struct Place {
  sockaddr_un addr{};
  socklen_t len = 0;
  std::optional<fs::path> file;
  std::string shown;  // the file's path, or "@" and the abstract name
};

std::optional<Place> file_place(const fs::path& p) {
  Place place;
  place.addr.sun_family = AF_UNIX;
  const std::string s = p.string();
  if (s.size() >= sizeof place.addr.sun_path) return std::nullopt;
  std::memcpy(place.addr.sun_path, s.c_str(), s.size() + 1);
  place.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + s.size() + 1);
  place.file = p;
  place.shown = s;
  return place;
}

Place abstract_place(const std::string& name) {
  Place place;
  place.addr.sun_family = AF_UNIX;
  // A leading NUL, then the name without a terminator; the length says where it ends.
  std::memcpy(place.addr.sun_path + 1, name.data(), name.size());
  place.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  place.shown = "@" + name;
  return place;
}

// A short, stable name for a lock folder (64-bit FNV-1a of its path, in hexadecimal).
std::string folder_tag(const fs::path& dir) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : dir.string()) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// Creates `dir` (mode 0700) when missing and checks that it is a real folder of this user that this
// process can write into; a folder of this user that others may enter is closed to them first.
Status prepare_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::from_errno(errno);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return Error::from_errno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return Error("not a private folder of this user: " + dir.string());
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Error::from_errno(errno);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return Error::from_errno(errno);
  return {};
}

// Where the instance of the lock folder `dir` may listen, in the order both sides try them.
std::vector<Place> socket_places(const fs::path& dir, const fs::path& short_base) {
  std::vector<Place> out;
  if (auto beside = file_place(dir / "instance.sock")) out.push_back(std::move(*beside));
  const std::string user = std::to_string(::getuid());
  const std::string tag = folder_tag(dir);
  const fs::path short_dir = short_base / ("morrowen-" + user);
  if (prepare_private_dir(short_dir).ok()) {
    if (auto in_short = file_place(short_dir / (tag + ".sock"))) out.push_back(std::move(*in_short));
  }
  out.push_back(abstract_place("morrowen-" + user + "-" + tag));
  return out;
}

// The running instance's listener on the first place that can be bound, and that place; none when
// no place can be bound.
std::optional<std::pair<UniqueFd, std::string>> listen_somewhere(const std::vector<Place>& places) {
  for (const Place& place : places) {
    // Only the lock holder ever binds, so a socket file already there is a crashed run's.
    if (place.file) ::unlink(place.file->c_str());
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) return std::nullopt;
    const mode_t old_mask = ::umask(077);
    const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&place.addr), place.len);
    ::umask(old_mask);
    if (bound == 0 && ::listen(listener.get(), 16) == 0) return std::make_pair(std::move(listener), place.shown);
  }
  return std::nullopt;
}

// One attempt to hand over: connect to a listener of this user, send, wait for the acknowledgement.
bool try_hand_over(const Place& place, const std::string& message) {
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return false;
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&place.addr), place.len) != 0) return false;
  // Anyone can take an abstract name: the arguments go only to a listener of our own user.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return false;
  set_timeouts(s.get(), 3000);
  if (!send_all(s.get(), message)) return false;
  ::shutdown(s.get(), SHUT_WR);
  auto reply = read_to_eof(s.get(), 64);
  return reply && *reply == kAck;
}

}  // namespace

std::optional<fs::path> runtime_dir(const std::optional<fs::path>& home) {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (rt && *rt && fs::path(rt).is_absolute()) {
    const fs::path dir = fs::path(rt) / "morrowen";
    if (prepare_private_dir(dir).ok()) return dir;
  }
  if (home) return data_folder_run_dir(*home);
  return std::nullopt;
}

std::optional<fs::path> data_folder_run_dir(const fs::path& home) {
  const fs::path data = home / kDataFolderName;
  // Nothing is made in a data folder that the start will refuse; `setup` then says why.
  if (!check_data_folder(data).ok()) return std::nullopt;
  auto folder = open_data_folder(data);
  if (!folder.ok()) return std::nullopt;
  const fs::path dir = data / kRunFolderName;
  if (!open_own_folder_at(folder->get(), kRunFolderName, dir).ok()) return std::nullopt;
  if (!prepare_private_dir(dir).ok()) return std::nullopt;
  return dir;
}

HandOver this_launch(int argc, char** argv) {
  HandOver h;
  for (int i = 1; i < argc; ++i) h.args.emplace_back(argv[i]);
  std::error_code ec;
  h.cwd = fs::current_path(ec).string();
  if (const char* id = std::getenv("DESKTOP_STARTUP_ID")) h.startup_id = id;
  // A desktop entry launched through GIO carries the entry's path; a launcher with startup
  // notification carries the token.
  const char* entry = std::getenv("GIO_LAUNCHED_DESKTOP_FILE");
  h.from_launcher = (entry && *entry) || !h.startup_id.empty();
  return h;
}

std::string encode_handover(const HandOver& h) {
  std::string out(kMagic);
  auto field = [&out](std::string_view f) {
    out.append(f);
    out.push_back('\0');
  };
  field(h.cwd);
  field(h.startup_id);
  field(h.from_launcher ? "1" : "0");
  for (const auto& a : h.args) field(a);
  return out;
}

std::optional<HandOver> decode_handover(const std::string& bytes) {
  if (bytes.compare(0, kMagic.size(), kMagic) != 0) return std::nullopt;
  std::vector<std::string> fields;
  std::size_t at = kMagic.size();
  while (at < bytes.size()) {
    const auto end = bytes.find('\0', at);
    if (end == std::string::npos) return std::nullopt;  // every field ends with NUL
    fields.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() < 3 || (fields[2] != "0" && fields[2] != "1")) return std::nullopt;
  HandOver h;
  h.cwd = fields[0];
  h.startup_id = fields[1];
  h.from_launcher = fields[2] == "1";
  h.args.assign(fields.begin() + 3, fields.end());
  return h;
}

SingleInstance::SingleInstance(UniqueFd lock_fd, UniqueFd listen_fd, std::string socket_path)
    : lock_fd_(std::move(lock_fd)), listen_fd_(std::move(listen_fd)), socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() {
  stopping_ = true;
  if (listen_fd_.valid()) ::shutdown(listen_fd_.get(), SHUT_RDWR);
  if (listener_.joinable()) listener_.join();
  listen_fd_.reset();
  lock_fd_.reset();  // releases the lock
}

Result<SingleInstance::Claim> SingleInstance::claim(const fs::path& dir, const HandOver& self,
                                                    std::chrono::milliseconds patience, const fs::path& short_base) {
  MORROWEN_TRY_STATUS(prepare_private_dir(dir));
  const fs::path lock_path = dir / "instance.lock";
  const std::vector<Place> places = socket_places(dir, short_base);
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) return Error::from_errno(errno);

  const std::string message = encode_handover(self);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto listening = listen_somewhere(places);
      // No later launch could reach an instance without a socket: the lock goes with its descriptor.
      if (!listening) return Error("no socket for later launches could be made for " + dir.string());
      return Claim(std::unique_ptr<SingleInstance>(
          new SingleInstance(std::move(lock), std::move(listening->first), std::move(listening->second))));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return Error::from_errno(errno);
    // Another instance holds the lock; it may still be starting and not yet listening.
    for (const Place& place : places)
      if (try_hand_over(place, message)) return Claim(HandedOver{});
    if (std::chrono::steady_clock::now() >= deadline) return Error(ErrorCode::kNoAnswer, kInstanceSilent);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void SingleInstance::listen(std::function<void(HandOver)> on_second) {
  on_second_ = std::move(on_second);
  listener_ = std::thread([this] { serve(); });
}

void SingleInstance::serve() {
  while (!stopping_) {
    UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
    set_timeouts(conn.get(), 2000);
    auto bytes = read_to_eof(conn.get(), kMaxMessage);
    if (!bytes) continue;
    auto handover = decode_handover(*bytes);
    if (!handover) continue;
    send_all(conn.get(), kAck);
    conn.reset();  // the launch may end now, before the window shows
    if (on_second_) on_second_(std::move(*handover));
  }
}

}  // namespace morrowen
