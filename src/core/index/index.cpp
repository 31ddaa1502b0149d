#include "core/index/index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/app.h"
#include "core/base/base_dir.h"
#include "core/index/file_changes.h"
#include "core/index/index_schema.h"

namespace morrowen {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLoadFolders =
    "SELECT f.id, f.path, f.label, f.mode, f.auto_interval_secs, f.created_at,\n"
    "       (SELECT MAX(taken_at) FROM snapshots WHERE folder_id = f.id),\n"
    "       (SELECT COUNT(*) FROM snapshots WHERE folder_id = f.id),\n"
    "       f.paused\n"
    "FROM folders f ORDER BY f.created_at";

bool is_existing_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

namespace {

// The data folder holds copies of private files: only its owner may enter it, and only its owner
// may read the index. Existing ones are tightened; a failure to tighten (a file of another owner)
// leaves it as it is.
constexpr mode_t kDataFolderMode = 0700;
constexpr mode_t kIndexFileMode = 0600;

void tighten(const fs::path& p, mode_t mode) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 07777) != mode) (void)::chmod(p.c_str(), mode);
}

}  // namespace

Result<DataFolder> prepare_data_folder(const fs::path& home) {
  DataFolder out;
  out.data = home / ".morrowen";
  MORROWEN_TRY_STATUS(create_dir_all(home));
  if (::mkdir(out.data.c_str(), kDataFolderMode) != 0 && errno != EEXIST) return Error::from_errno(errno);
  MORROWEN_TRY_STATUS(create_dir_all(out.data));  // an existing file there fails here
  tighten(out.data, kDataFolderMode);
  out.store = out.data / "store";
  MORROWEN_TRY_STATUS(create_dir_all(out.store));
  const fs::path scratch = out.store / "tmp";
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  MORROWEN_TRY_STATUS(create_dir_all(scratch));
  out.thumbs = out.data / "thumbs";
  MORROWEN_TRY_STATUS(create_dir_all(out.thumbs));
  return out;
}

Result<Db> open_index_database(const fs::path& data) {
  const fs::path path = data / "index.db";
  MORROWEN_TRY_STATUS(create_dir_all(path.parent_path()));
  // A new index file is made private from its first byte; SQLite gives its -wal and -shm files the
  // permissions of the database file.
  if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kIndexFileMode); fd >= 0) {
    ::close(fd);
  }
  MORROWEN_TRY(db, Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                      SQLITE_OPEN_NOMUTEX));
  sqlite3_extended_result_codes(db.handle(), 1);
  sqlite3_busy_timeout(db.handle(), 5000);
  // Nothing is written before the file is known to be an index of ours (or empty): a file that
  // cannot be read, or holds what this program does not know, stays as it is.
  MORROWEN_TRY(layout, inspect_index(db, path));
  // A new index gets pages of 16 KiB and incremental auto-vacuum (both before its first write fixes
  // them): a clean-up that deletes a hundred moments of 20,000 files ran a third faster than with
  // SQLite's 4 KiB, and rows per page pack as tightly. An existing index gets them from
  // compact_index below.
  if (layout.empty) {
    MORROWEN_TRY_STATUS(db.exec("PRAGMA page_size=" + std::to_string(kIndexPageSize)));
    MORROWEN_TRY_STATUS(db.exec("PRAGMA auto_vacuum=INCREMENTAL"));
  }
  MORROWEN_TRY_STATUS(db.exec_batch("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"));
  // SQLite cuts the log back to this size whenever it starts it over after a checkpoint.
  MORROWEN_TRY_STATUS(db.exec("PRAGMA journal_size_limit=" + std::to_string(kJournalSizeLimit)));
  if (auto up = upgrade_index(db, layout, data / "store"); !up.ok()) {
    return Error("couldn’t bring " + path.string() + " up to date: " + up.error().message() +
                 ". Nothing was changed.");
  }
  // What the upgrade committed stays whatever happens here: a VACUUM without room only leaves the
  // space unreturned until the next start.
  compact_index(db);
  for (const char* suffix : {"", "-wal", "-shm"}) tighten(path.string() + suffix, kIndexFileMode);
  return db;
}

Result<std::vector<Folder>> load_folders(const Db& conn) {
  MORROWEN_TRY(st, conn.prepare(kLoadFolders));
  std::vector<Folder> out;
  for (;;) {
    MORROWEN_TRY(row, st.step());
    if (!row) break;
    Folder f;
    MORROWEN_TRY(id, st.col_int(0));
    MORROWEN_TRY(path, st.col_text(1));
    MORROWEN_TRY(label, st.col_opt_text(2));
    MORROWEN_TRY(mode, st.col_text(3));
    MORROWEN_TRY(interval, st.col_int(4));
    MORROWEN_TRY(created, st.col_int(5));
    MORROWEN_TRY(last, st.col_opt_int(6));
    MORROWEN_TRY(count, st.col_int(7));
    MORROWEN_TRY(paused, st.col_int(8));
    f.id = id;
    f.path = std::move(path);
    f.label = std::move(label);
    f.mode = std::move(mode);
    f.auto_interval_secs = interval;
    f.created_at = created;
    f.last_snapshot_at = last;
    f.snapshot_count = count;
    f.paused = paused != 0;
    f.exists = is_existing_dir(f.path);
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::optional<Folder>> folder_by_id(const Db& conn, std::int64_t id) {
  MORROWEN_TRY(all, load_folders(conn));
  for (auto& f : all)
    if (f.id == id) return std::optional<Folder>(std::move(f));
  return std::optional<Folder>();
}

Result<std::optional<std::int64_t>> latest_snapshot_id(const Db& conn, std::int64_t folder_id) {
  MORROWEN_TRY(st, conn.prepare("SELECT id FROM snapshots WHERE folder_id = ? ORDER BY taken_at DESC LIMIT 1"));
  st.bind(1, folder_id);
  MORROWEN_TRY(row, st.step());
  if (!row) return std::optional<std::int64_t>();
  MORROWEN_TRY(id, st.col_int(0));
  return std::optional<std::int64_t>(id);
}

Result<std::optional<FolderIdentity>> recorded_folder_identity(const Db& conn, std::int64_t folder_id) {
  MORROWEN_TRY(st, conn.prepare("SELECT folder_dev, folder_ino FROM snapshots WHERE folder_id = ? "
                                "ORDER BY taken_at DESC, id DESC LIMIT 1"));
  st.bind(1, folder_id);
  MORROWEN_TRY(row, st.step());
  if (!row) return std::optional<FolderIdentity>();
  MORROWEN_TRY(dev, st.col_opt_int(0));
  MORROWEN_TRY(ino, st.col_opt_int(1));
  if (!dev || !ino) return std::optional<FolderIdentity>();
  return std::optional<FolderIdentity>(
      FolderIdentity{static_cast<std::uint64_t>(*dev), static_cast<std::uint64_t>(*ino)});
}

Result<EntryMap> load_entries(const Db& conn, std::int64_t snapshot_id) {
  MORROWEN_TRY(place, moment_place(conn, snapshot_id));
  if (!place) return EntryMap{};
  MORROWEN_TRY(held, folder_state_moment(conn, place->folder_id));
  if (held == snapshot_id) return read_folder_state(conn, place->folder_id);
  return replay_entries(conn, *place);
}

namespace {

std::uint64_t ms_in_ns(std::int64_t mtime_ms) { return static_cast<std::uint64_t>(mtime_ms) * 1'000'000u; }

void put_varint(StampBytes& out, std::uint64_t v) {
  const std::uint64_t zigzag = (v << 1) ^ static_cast<std::uint64_t>(static_cast<std::int64_t>(v) >> 63);
  std::uint64_t z = zigzag;
  do {
    std::uint8_t b = z & 0x7F;
    z >>= 7;
    if (z != 0) b |= 0x80;
    out.bytes[out.size++] = b;
  } while (z != 0);
}

// The next varint from `p` (at most `end`), as the value put_varint was given, or none.
std::optional<std::uint64_t> take_varint(const std::uint8_t*& p, const std::uint8_t* end) {
  std::uint64_t z = 0;
  for (unsigned shift = 0; p < end && shift < 64; shift += 7) {
    const std::uint8_t b = *p++;
    z |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return (z >> 1) ^ (~(z & 1) + 1);
  }
  return std::nullopt;
}

}  // namespace

StampBytes stamp_bytes(const FileStamp& stamp, std::int64_t mtime_ms) {
  StampBytes out;
  const auto m = static_cast<std::uint64_t>(stamp.mtime_ns);
  put_varint(out, m - ms_in_ns(mtime_ms));
  put_varint(out, static_cast<std::uint64_t>(stamp.ctime_ns) - m);
  put_varint(out, static_cast<std::uint64_t>(stamp.dev));
  return out;
}

std::optional<FileStamp> stamp_from_bytes(const void* bytes, std::size_t size, std::int64_t mtime_ms) {
  if (bytes == nullptr) return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  const std::uint8_t* end = p + size;
  const auto rest = take_varint(p, end);
  const auto change = take_varint(p, end);
  const auto dev = take_varint(p, end);
  if (!rest || !change || !dev || p != end) return std::nullopt;
  const std::uint64_t m = ms_in_ns(mtime_ms) + *rest;
  return FileStamp{static_cast<std::int64_t>(m), static_cast<std::int64_t>(m + *change), static_cast<std::int64_t>(*dev)};
}

Result<Folder> folder_of_snapshot(const Db& conn, std::int64_t snapshot_id) {
  MORROWEN_TRY(st, conn.prepare("SELECT folder_id FROM snapshots WHERE id = ?"));
  st.bind(1, snapshot_id);
  MORROWEN_TRY(row, st.step());
  if (!row) return Error("that moment no longer exists");
  MORROWEN_TRY(folder_id, st.col_int(0));
  MORROWEN_TRY(folder, folder_by_id(conn, folder_id));
  if (!folder) return Error("folder not found");
  return std::move(*folder);
}

Status set_pinned_blocking(const App& app, std::int64_t snapshot_id, bool pinned) {
  auto db = app.st().db.lock();
  MORROWEN_TRY(st, db->prepare("UPDATE snapshots SET pinned = ? WHERE id = ?"));
  st.bind(1, std::int64_t{pinned ? 1 : 0}).bind(2, snapshot_id);
  return st.run();
}

}  // namespace morrowen
