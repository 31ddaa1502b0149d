/*
 * Reads folders, moments and entries from the index over a connection the caller supplies, and
 * packs file stamps into bytes and back. Folder lookups by id or by moment all go through
 * load_folders, so they also check the disk. load_entries finds where a moment stands, then takes
 * the folder's stored state if it is that moment's, or else replays change rows. Apart from
 * set_snapshot_pinned, the queries here only read.
 */
#include "core/index/index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/base/base_dir.h"
#include "core/base/reach_folder.h"
#include "core/index/file_changes.h"
#include "core/index/index_schema.h"

namespace morrowen {
namespace fs = std::filesystem;

namespace {

// The column order is a contract with load_folders, which reads by number. For a folder without
// moments, MAX gives null and COUNT gives 0, so the folder is still listed, with no last time.
constexpr const char* kLoadFolders =
    "SELECT f.id, f.path, f.label, f.mode, f.auto_interval_secs, f.created_at,\n"
    "       (SELECT MAX(taken_at) FROM snapshots WHERE folder_id = f.id),\n"
    "       (SELECT COUNT(*) FROM snapshots WHERE folder_id = f.id),\n"
    "       f.paused\n"
    "FROM folders f ORDER BY f.created_at";

// The folder is there for the engine only where a moment, a put-back and a go-back can reach it: a
// directory reached without another user's link on the way (reach_folder.h).
bool is_existing_dir(const std::string& path) { return reach_folder(path).ok(); }

}  // namespace

Result<std::vector<Folder>> load_folders(const Db& conn) {
  MORROWEN_TRY(st, conn.prepare(kLoadFolders));
  std::vector<Folder> out;
  for (;;) {
    MORROWEN_TRY(row, st.step());
    if (!row) break;
    Folder f;
    // A column that cannot be read ends the whole load with its error; no partial list is
    // returned.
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
    // Not stored: looked up on disk at each load, so it can differ between two loads of the same
    // row.
    f.exists = is_existing_dir(f.path);
    out.push_back(std::move(f));
  }
  return out;
}

// Loads the whole list and picks from it, so its cost, disk checks included, grows with the number
// of folders. An unknown id is an empty optional, not an error.
Result<std::optional<Folder>> folder_by_id(const Db& conn, std::int64_t id) {
  MORROWEN_TRY(all, load_folders(conn));
  for (auto& f : all)
    if (f.id == id) return std::optional<Folder>(std::move(f));
  return std::optional<Folder>();
}

Result<std::optional<std::int64_t>> latest_snapshot_id(const Db& conn, std::int64_t folder_id) {
  // The id breaks a tie of times, as in the index's own order: not left to the plan SQLite picks.
  MORROWEN_TRY(st, conn.prepare("SELECT id FROM snapshots WHERE folder_id = ? "
                                "ORDER BY taken_at DESC, id DESC LIMIT 1"));
  st.bind(1, folder_id);
  MORROWEN_TRY(row, st.step());
  if (!row) return std::optional<std::int64_t>();
  MORROWEN_TRY(id, st.col_int(0));
  return std::optional<std::int64_t>(id);
}

Result<std::optional<FolderIdentity>> moment_folder_identity(const Db& conn, std::int64_t snapshot_id) {
  MORROWEN_TRY(st, conn.prepare("SELECT folder_dev, folder_ino FROM snapshots WHERE id = ?"));
  st.bind(1, snapshot_id);
  MORROWEN_TRY(row, st.step());
  if (!row) return std::optional<FolderIdentity>();
  MORROWEN_TRY(dev, st.col_opt_int(0));
  MORROWEN_TRY(ino, st.col_opt_int(1));
  // Half an identity cannot tell directories apart, so one null column counts as none recorded.
  if (!dev || !ino) return std::optional<FolderIdentity>();
  return std::optional<FolderIdentity>(
      FolderIdentity{static_cast<std::uint64_t>(*dev), static_cast<std::uint64_t>(*ino)});
}

Result<EntryMap> load_entries(const Db& conn, std::int64_t snapshot_id) {
  MORROWEN_TRY(place, moment_place(conn, snapshot_id));
  // An unknown moment gives an empty map and success, just as a moment without entries does.
  if (!place) return EntryMap{};
  // folder_state holds one moment's entries per folder. Only when that is the moment asked for can
  // they be read directly.
  MORROWEN_TRY(held, folder_state_moment(conn, place->folder_id));
  if (held == snapshot_id) return read_folder_state(conn, place->folder_id);
  return replay_entries(conn, *place);
}

namespace {

// Unsigned, so times before 1970 wrap modulo 2^64 instead of overflowing; stamp_from_bytes wraps
// the same way and cancels it.
std::uint64_t ms_in_ns(std::int64_t mtime_ms) { return static_cast<std::uint64_t>(mtime_ms) * 1'000'000u; }

void put_varint(StampBytes& out, std::uint64_t v) {
  // Zigzag keeps small negative differences short: 0, -1, 1 become 0, 1, 2. Without it, -1 would
  // take ten bytes.
  const std::uint64_t zigzag = (v << 1) ^ static_cast<std::uint64_t>(static_cast<std::int64_t>(v) >> 63);
  std::uint64_t z = zigzag;
  do {
    std::uint8_t b = z & 0x7F;
    z >>= 7;
    // The high bit says more bytes follow. For v = 300, z is 600, written as 0xD8 0x04. Zero still
    // writes one byte, and 64 bits need at most ten, so three numbers fit StampBytes' 30.
    if (z != 0) b |= 0x80;
    out.bytes[out.size++] = b;
  } while (z != 0);
}

// The next varint from `p` (at most `end`), as the value put_varint was given, or none.
std::optional<std::uint64_t> take_varint(const std::uint8_t*& p, const std::uint8_t* end) {
  std::uint64_t z = 0;
  // Stops after ten bytes, the longest put_varint writes; input that ends or runs on without a
  // final byte gives none.
  for (unsigned shift = 0; p < end && shift < 64; shift += 7) {
    const std::uint8_t b = *p++;
    z |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    // Undoes the zigzag: an odd z flips all bits of z >> 1, so 1 gives -1 and 2 gives 1.
    if ((b & 0x80) == 0) return (z >> 1) ^ (~(z & 1) + 1);
  }
  return std::nullopt;
}

}  // namespace

StampBytes stamp_bytes(const FileStamp& stamp, std::int64_t mtime_ms) {
  StampBytes out;
  const auto m = static_cast<std::uint64_t>(stamp.mtime_ns);
  // With mtime_ms 5 and mtime_ns 5,000,123 this stores 123, in two bytes.
  put_varint(out, m - ms_in_ns(mtime_ms));
  put_varint(out, static_cast<std::uint64_t>(stamp.ctime_ns) - m);
  put_varint(out, static_cast<std::uint64_t>(stamp.dev));
  return out;
}

std::optional<FileStamp> stamp_from_bytes(const void* bytes, std::size_t size, std::int64_t mtime_ms) {
  if (bytes == nullptr) return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  const std::uint8_t* end = p + size;
  // The three calls advance the same `p`, so they must keep the order stamp_bytes wrote.
  const auto rest = take_varint(p, end);
  const auto change = take_varint(p, end);
  const auto dev = take_varint(p, end);
  // Bytes left over reject the value too, as do too few.
  if (!rest || !change || !dev || p != end) return std::nullopt;
  const std::uint64_t m = ms_in_ns(mtime_ms) + *rest;
  return FileStamp{static_cast<std::int64_t>(m), static_cast<std::int64_t>(m + *change), static_cast<std::int64_t>(*dev)};
}

Result<Folder> folder_of_snapshot(const Db& conn, std::int64_t snapshot_id) {
  MORROWEN_TRY(st, conn.prepare("SELECT folder_id FROM snapshots WHERE id = ?"));
  st.bind(1, snapshot_id);
  MORROWEN_TRY(row, st.step());
  // Unlike the lookups that return an empty optional, a missing moment or folder is an error here.
  if (!row) return Error("that moment no longer exists");
  MORROWEN_TRY(folder_id, st.col_int(0));
  MORROWEN_TRY(folder, folder_by_id(conn, folder_id));
  if (!folder) return Error("folder not found");
  return std::move(*folder);
}

Result<std::int64_t> count_snapshots(const Db& conn) {
  MORROWEN_TRY(stmt, conn.prepare("SELECT COUNT(*) FROM snapshots"));
  MORROWEN_TRY(row, stmt.step());
  // COUNT without GROUP BY yields a row even for an empty table, so an index without moments
  // answers 0.
  if (!row) return Error("query returned no rows");
  return stmt.col_int(0);
}

Status set_snapshot_pinned(const Db& conn, std::int64_t snapshot_id, bool pinned) {
  MORROWEN_TRY(st, conn.prepare("UPDATE snapshots SET pinned = ? WHERE id = ?"));
  st.bind(1, std::int64_t{pinned ? 1 : 0}).bind(2, snapshot_id);
  return st.run();
}

}  // namespace morrowen
