#include "core/moments/retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "core/store/blob_restore.h"
#include "core/index/index.h"
#include "core/index/index_schema.h"
#include "core/index/moment_rows.h"
#include "core/store/store.h"
#include "core/base/base_dir.h"
#include "core/base/base_text.h"

namespace morrowen {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// a − b, clamped to the 64-bit range (a taken_at far in the past or future must not wrap).
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMax : kMin;
  return out;
}

// SQLite's threshold for the automatic checkpoint (pages of log), which the index keeps except
// between a clean-up's commit and its checkpoint; 0 then.
constexpr std::int64_t kAutocheckpointPages = 1000;

std::int64_t pragma_value(const Db& conn, const char* pragma, std::int64_t fallback) {
  const auto v = conn.query_int(pragma);
  return v.ok() ? *v : fallback;
}

}  // namespace

std::int64_t days_to_ms(std::int64_t days) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(days, kMsPerDay, &out)) return days < 0 ? kMin : kMax;
  return out;
}

std::optional<PruneRow> read_prune_row(Stmt& rows) {
  for (;;) {
    auto stepped = rows.step();
    if (!stepped.ok() || !*stepped) return std::nullopt;
    auto id = rows.col_int(0);
    auto taken_at = rows.col_int(1);
    auto folder_id = rows.col_int(2);
    auto pinned = rows.col_int(3);
    if (!id.ok() || !taken_at.ok() || !folder_id.ok() || !pinned.ok()) continue;
    return PruneRow{*id, *taken_at, *folder_id, *pinned != 0};
  }
}

Result<PruneOutcome> prune_snapshots(const Db& conn, const fs::path& store_root, std::int64_t keep_days,
                                     std::int64_t daily_days) {
  return prune_snapshots(conn, store_root, keep_days, daily_days, now_ms());
}

Result<std::int64_t> remove_expired_moments(const Db& conn, std::int64_t keep_days, std::int64_t daily_days,
                                            std::int64_t now) {
  const std::int64_t keep = std::max<std::int64_t>(keep_days, 1);
  const std::int64_t daily = std::max(daily_days, keep);
  const std::int64_t keep_ms = days_to_ms(keep);
  const std::int64_t daily_ms = days_to_ms(daily);

  // Folder by folder, newest first in the order the index keeps a folder's moments, (taken_at, id):
  // two moments of one instant (a clock set back or standing still) are told apart by their ids,
  // the later one being the newer, which the folder's newest state and every comparison hold too.
  std::vector<PruneRow> rows;
  {
    MORROWEN_TRY(query, conn.prepare("SELECT id, taken_at, folder_id, pinned FROM snapshots "
                                     "ORDER BY folder_id, taken_at DESC, id DESC"));
    while (auto row = read_prune_row(query)) rows.push_back(*row);
  }

  // Which moments go, folder by folder.
  std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> doomed;  // folder id, its moments
  {
    std::optional<std::int64_t> current_folder;
    std::int64_t bucket_day = 0;
    for (const PruneRow& row : rows) {
      const std::int64_t day = row.taken_at / kMsPerDay;
      if (!current_folder || *current_folder != row.folder_id) {
        // A folder's newest moment always stays and opens the first day bucket.
        current_folder = row.folder_id;
        bucket_day = day;
        continue;
      }
      if (row.pinned) continue;
      const std::int64_t age = saturating_sub(now, row.taken_at);
      if (age <= keep_ms) continue;
      if (age <= daily_ms && day != bucket_day) {
        bucket_day = day;  // the newest moment of an older day represents it
        continue;
      }
      if (doomed.empty() || doomed.back().first != row.folder_id) doomed.emplace_back(row.folder_id, std::vector<std::int64_t>{});
      doomed.back().second.push_back(row.id);
    }
  }

  // The deletions remove every moment's children themselves (moment_rows.h).
  ForeignKeysOff fast_deletes(conn);
  // The deletions write every page they empty to the log. The commit does not wait for the disk;
  // settle_clean_up makes it durable (the checkpoint syncs the log first) before anything is swept,
  // and automatic checkpoints stay off until then, so that no other job's commit pays for it.
  MORROWEN_TRY_STATUS(conn.exec("PRAGMA wal_autocheckpoint=0"));
  struct BackOn {
    const Db& conn;
    bool committed = false;
    ~BackOn() {
      if (!committed) (void)conn.exec("PRAGMA wal_autocheckpoint=" + std::to_string(kAutocheckpointPages));
    }
  } back_on{conn};
  MORROWEN_TRY(tx, Transaction::begin(conn));
  std::int64_t removed = 0;
  // The moment after each removed run gets its changes and summary against its new neighbour;
  // every other moment keeps its own (moment_rows.h).
  for (const auto& [folder_id, ids] : doomed) {
    MORROWEN_TRY_STATUS(remove_moments(conn, folder_id, ids));
    removed += static_cast<std::int64_t>(ids.size());
  }
  {
    MORROWEN_TRY(cut, conn.prepare("DELETE FROM whodunnit WHERE ts < ?"));
    cut.bind(1, saturating_sub(now, daily_ms));
    MORROWEN_TRY_STATUS(cut.run());
  }
  {
    const std::int64_t synchronous = pragma_value(conn, "PRAGMA synchronous", 2);
    (void)conn.exec("PRAGMA synchronous=NORMAL");
    auto committed = tx.commit();
    (void)conn.exec("PRAGMA synchronous=" + std::to_string(synchronous));
    MORROWEN_TRY_STATUS(committed);
  }
  back_on.committed = true;
  return removed;
}

Result<std::int64_t> settle_clean_up(const Db& conn, const fs::path& store_root) {
  if (pragma_value(conn, "PRAGMA wal_autocheckpoint", kAutocheckpointPages) == 0) {
    // The checkpoint syncs the log before it copies it, so what the clean-up committed is on disk
    // before any blob goes; a checkpoint that fails sweeps nothing.
    bool done = false;
    if (auto st = conn.prepare("PRAGMA wal_checkpoint(PASSIVE)"); st.ok()) {
      auto row = st->step();
      done = row.ok() && *row && sqlite3_column_int64(st->handle(), 0) == 0;
      (void)st->reset();
    }
    // Automatic checkpoints come back whatever the checkpoint did.
    (void)conn.exec("PRAGMA wal_autocheckpoint=" + std::to_string(kAutocheckpointPages));
    if (!done) return Error("the index could not be written to disk");
  }
  MORROWEN_TRY(hashes, referenced_hashes(conn));
  return sweep_blobs(store_root, hashes);
}

Result<PruneOutcome> prune_snapshots(const Db& conn, const fs::path& store_root, std::int64_t keep_days,
                                     std::int64_t daily_days, std::int64_t now) {
  MORROWEN_TRY_STATUS(adopt_named_blobs(conn, store_root));
  MORROWEN_TRY(removed, remove_expired_moments(conn, keep_days, daily_days, now));
  MORROWEN_TRY(blobs, settle_clean_up(conn, store_root));
  (void)give_back_free_pages(conn);
  (void)fold_log(conn);
  return PruneOutcome{removed, blobs};
}

Result<ReferencedHashes> referenced_hashes(const Db& conn) {
  ReferencedHashes out;
  MORROWEN_TRY(created, index_created_at_ns(conn));
  out.index_created_at_ns = created;
  // The changes name exactly the hashes the entries name (file_changes.h), from far fewer rows;
  // the set drops the repeats.
  MORROWEN_TRY(st, conn.prepare("SELECT hash FROM file_changes WHERE hash IS NOT NULL"));
  for (;;) {
    MORROWEN_TRY(row, st.step());
    if (!row) break;
    MORROWEN_TRY(hash, st.col_text(0));
    out.hashes.insert(std::move(hash));
  }
  return out;
}

Status adopt_named_blobs(const Db& conn, const fs::path& store_root) {
  MORROWEN_TRY(created, index_created_at_ns(conn));
  // 0: no blob is older than the index; no record: the sweep deletes nothing anyway.
  if (created <= 0 || created == kMax) return {};
  std::int64_t through = 0;
  {
    MORROWEN_TRY(st, conn.prepare("SELECT value FROM meta WHERE key = 'adopted_through'"));
    MORROWEN_TRY(row, st.step());
    if (row) {
      MORROWEN_TRY(value, st.col_int(0));
      through = value;
    }
  }
  MORROWEN_TRY(newest, conn.query_int("SELECT IFNULL(MAX(id), 0) FROM snapshots"));
  if (newest <= through) return {};

  const std::int64_t stamp = std::max(coarse_now_ns(), created);
  const timespec times[2] = {{0, UTIME_OMIT}, {stamp / 1'000'000'000, stamp % 1'000'000'000}};
  {
    // Repeats are dropped here: a DISTINCT would sort every hash first. The first run reads every
    // row, in table order: through the index on moments it took 1.4–1.6 times as long (bench/README.md).
    std::unordered_set<std::string> seen;
    MORROWEN_TRY(st, conn.prepare(through > 0 ? "SELECT hash FROM file_changes WHERE snapshot_id > ? AND hash IS NOT NULL"
                                              : "SELECT hash FROM file_changes WHERE hash IS NOT NULL"));
    if (through > 0) st.bind(1, through);
    for (;;) {
      MORROWEN_TRY(row, st.step());
      if (!row) break;
      const auto hash = st.col_view(0);
      if (!hash || !seen.emplace(*hash).second) continue;
      auto blob = blob_path(store_root, *hash);
      if (!blob.ok()) continue;
      struct stat info {};
      if (::lstat(blob->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      const std::int64_t written = std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
      if (written < created) (void)::utimensat(AT_FDCWD, blob->c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  }
  MORROWEN_TRY(mark, conn.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES('adopted_through', ?)"));
  mark.bind(1, newest);
  return mark.run();
}

Result<std::int64_t> sweep_blobs(const fs::path& store_root, const ReferencedHashes& keep) {
  MORROWEN_TRY(shards, list_shards(store_root));
  std::int64_t removed = 0;
  for (const fs::path& shard : shards) {
    UniqueDir dir = open_dir(shard);
    if (!dir.valid()) return Error::from_errno(errno);
    while (const dirent* ent = dir.next()) {
      const std::string_view name = ent->d_name;
      if (!is_valid_utf8(name)) continue;
      if (keep.hashes.contains(std::string(name))) continue;
      // A damaged blob set aside is kept until its content is stored again (blob_restore.h).
      if (is_set_aside_name(name)) continue;
      // A file older than this index may be named by an index that was lost: it stays. One whose
      // time cannot be read stays too.
      struct stat st {};
      if (::fstatat(dir.fd(), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::int64_t written = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
      if (written < keep.index_created_at_ns) continue;
      // unlink refuses a sub-folder, which is thus left alone and not counted.
      if (::unlinkat(dir.fd(), ent->d_name, 0) == 0) ++removed;
    }
    if (dir.error() != 0) return Error::from_errno(dir.error());
  }
  return removed;
}

}  // namespace morrowen
