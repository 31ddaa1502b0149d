#include "core/snapshot.h"

#include <algorithm>
#include <utility>

#include "core/app.h"
#include "core/diff.h"
#include "core/front_app.h"
#include "core/settings.h"
#include "core/store.h"
#include "core/walk.h"

namespace morrowen {
namespace {

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1Fu, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0Fu, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07u, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char c = p[i + k];
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

constexpr std::string_view kWhitespace = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kWhitespace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kWhitespace);
  return s.substr(b, e - b + 1);
}

}  // namespace

bool is_excluded_name(std::string_view name) {
  return std::find(kExcludedNames.begin(), kExcludedNames.end(), name) != kExcludedNames.end();
}

GlobSet build_exclusions(const std::vector<std::string>& exclusions) {
  GlobSet set;
  for (std::string_view fixed : kFixedExclusionGlobs) {
    auto g = Glob::compile(fixed);
    if (!g) std::abort();  // the built-in patterns always compile
    set.add(std::move(*g));
  }
  for (const std::string& ex : exclusions) {
    std::string pattern;
    if (ex.find('/') != std::string::npos || ex.find('*') != std::string::npos) {
      pattern = ex;
    } else {
      pattern = "**/" + ex + "/**";
    }
    if (auto g = Glob::compile(pattern)) set.add(std::move(*g));
  }
  return set;
}

Result<std::int64_t> build_snapshot(const Db& conn, const std::filesystem::path& store_root,
                                    const std::filesystem::path& thumbs_dir,
                                    const std::filesystem::path& folder_path, std::int64_t folder_id,
                                    std::string_view kind, const std::optional<std::string>& label,
                                    const std::vector<std::string>& exclusions) {
  const GlobSet globs = build_exclusions(exclusions);
  MORROWEN_TRY(prev, latest_snapshot_id(conn, folder_id));
  EntryMap previous;
  if (prev) {
    auto loaded = load_entries(conn, *prev);
    if (loaded.ok()) previous = std::move(loaded).value();
  }

  // Folders whose entries store_file changed; synced before the moment that names them commits,
  // and in any case when this goes away.
  ShardSync sync;
  std::vector<SnapshotEntry> entries;
  entries.reserve(previous.size());
  std::int64_t total = 0;
  std::int64_t count = 0;

  walk_tree(folder_path, [&](const WalkItem& item) -> WalkStep {
    if (is_excluded_name(item.name())) return WalkStep::kSkip;
    const std::string_view rel = item.rel();
    const bool rel_ok = !rel.empty() && valid_utf8(rel);
    if (rel_ok && globs.is_match(rel)) return WalkStep::kSkip;
    if (item.kind() == WalkKind::kSymlink) return WalkStep::kSkip;
    // The folder itself, or a path that is not UTF-8: not recorded, but a directory is still
    // entered (what lies below it has a path that is not UTF-8 either, so it is left out too).
    if (!rel_ok) return WalkStep::kContinue;

    // An item whose metadata cannot be read is left out; only the exclusion tests above keep the walk
    // out of a directory.
    auto meta = item.metadata();
    if (!meta.ok()) return WalkStep::kContinue;
    SnapshotEntry e;
    e.path = std::string(rel);
    e.mtime = meta->mtime_ms;
    e.inode = static_cast<std::int64_t>(meta->inode);
    if (meta->kind == WalkKind::kDir) {
      e.kind = "dir";
      entries.push_back(std::move(e));
      return WalkStep::kContinue;
    }
    // Named pipes, sockets and devices are left out: opening a pipe would wait for a writer while
    // `db` is held, and none of them has content worth keeping.
    if (meta->kind != WalkKind::kFile) return WalkStep::kSkip;

    e.kind = "file";
    e.size = meta->size;
    const auto it = previous.find(e.path);
    const SnapshotEntry* old = (it != previous.end() && it->second.hash) ? &it->second : nullptr;
    if (old && old->size == e.size && old->mtime == e.mtime) {
      e.hash = old->hash;
      e.thumb = old->thumb;
    } else {
      auto stored = store_file(item.full_path(), store_root, thumbs_dir, &sync);
      if (stored.ok()) {
        e.hash = std::move(stored->hash);
        e.thumb = std::move(stored->thumb);
      } else if (old) {
        // Unreadable now: keep what the previous moment knew of it (the inode stays the current one).
        e.hash = old->hash;
        e.thumb = old->thumb;
        e.size = old->size;
        e.mtime = old->mtime;
      } else {
        return WalkStep::kSkip;
      }
    }
    total += e.size;
    count += 1;
    entries.push_back(std::move(e));
    return WalkStep::kContinue;
  });

  if (kind == "auto" && prev && entries.size() == previous.size()) {
    const bool unchanged = std::all_of(entries.begin(), entries.end(), [&](const SnapshotEntry& e) {
      const auto it = previous.find(e.path);
      return it != previous.end() && it->second.hash == e.hash;
    });
    if (unchanged) return *prev;
  }

  // The new blobs' names must be durable before a committed moment names them.
  MORROWEN_TRY_STATUS(sync.flush());

  // A moment writes each entry into four b-trees (the table, its key and two indexes); with SQLite's
  // default 2 MiB page cache a large folder spills half-built pages to the log mid-transaction and
  // writes them again at commit. A larger cache on the one connection keeps a moment of ~100,000
  // entries in memory until it commits. Failure only costs speed.
  (void)conn.exec("PRAGMA cache_size=-16384");
  MORROWEN_TRY(tx, Transaction::begin(conn));
  const std::int64_t taken_at = now_ms();
  {
    MORROWEN_TRY(ins, conn.prepare(
                          "INSERT INTO snapshots(folder_id,taken_at,label,kind,total_bytes,file_count) "
                          "VALUES(?,?,?,?,?,?)"));
    ins.bind(1, folder_id).bind(2, taken_at).bind(3, label).bind(4, kind).bind(5, total).bind(6, count);
    MORROWEN_TRY_STATUS(ins.run());
  }
  const std::int64_t id = conn.last_insert_rowid();
  {
    MORROWEN_TRY(stmt, conn.prepare(
                           "INSERT OR REPLACE INTO entries(snapshot_id,path,hash,size,mtime,inode,kind,thumb) "
                           "VALUES(?,?,?,?,?,?,?,?)"));
    for (const SnapshotEntry& e : entries) {
      MORROWEN_TRY_STATUS(stmt.reset());
      stmt.bind(1, id).bind(2, e.path).bind(3, e.hash).bind(4, e.size).bind(5, e.mtime).bind(6, e.inode);
      stmt.bind(7, e.kind).bind(8, e.thumb);
      MORROWEN_TRY_STATUS(stmt.run());
    }
  }
  MORROWEN_TRY_STATUS(tx.commit());
  return id;
}

Result<std::int64_t> take_snapshot(const App& app, std::int64_t folder_id, std::string_view kind,
                                   const std::optional<std::string>& label) {
  AppState& st = app.st();
  auto db = st.db.lock();
  const Db& conn = *db;
  MORROWEN_TRY(folder, folder_by_id(conn, folder_id));
  if (!folder) return Error("folder not found");
  if (!folder->exists) return Error("the folder isn’t there any more — was it moved or renamed?");
  const Settings settings = load_settings(conn);
  MORROWEN_TRY(prev, latest_snapshot_id(conn, folder_id));
  MORROWEN_TRY(id, build_snapshot(conn, st.blob_store->root, st.thumbs_dir, folder->path, folder_id, kind, label,
                                  settings.exclusions));
  if (prev && id != *prev) attribute_changes(conn, folder_id, *prev, id, app.front_app);
  return id;
}

std::optional<std::string_view> change_kind(const SnapshotEntry& old_entry, const SnapshotEntry& new_entry) {
  if (old_entry.hash == new_entry.hash) return std::nullopt;
  if (old_entry.inode == new_entry.inode || old_entry.inode == 0 || new_entry.inode == 0) return "edit";
  return "overwrite";
}

void attribute_changes(const Db& conn, std::int64_t folder_id, std::int64_t prev, std::int64_t id,
                       FrontAppProbe* probe) {
  auto old_entries = load_entries(conn, prev);
  if (!old_entries.ok()) return;
  auto new_entries = load_entries(conn, id);
  if (!new_entries.ok()) return;
  const std::optional<std::string> app = frontmost_app_name(probe);

  for (const auto& [path, n] : *new_entries) {
    const auto it = old_entries->find(path);
    std::optional<std::string_view> kind;
    if (it == old_entries->end()) {
      kind = "create";
    } else {
      kind = change_kind(it->second, n);
    }
    if (kind && !record_change(conn, folder_id, path, app, *kind).ok()) return;
  }
  for (const auto& [path, o] : *old_entries) {
    if (new_entries->count(path) == 0 && !record_change(conn, folder_id, path, app, "delete").ok()) return;
  }
}

Status record_change(const Db& conn, std::int64_t folder_id, std::string_view path,
                     const std::optional<std::string>& app, std::string_view kind) {
  MORROWEN_TRY(stmt, conn.prepare("INSERT INTO whodunnit(folder_id,path,app,kind,ts) VALUES(?,?,?,?,?)"));
  stmt.bind(1, folder_id).bind(2, path).bind(3, app).bind(4, kind).bind(5, now_ms());
  return stmt.run();
}

std::optional<std::string> frontmost_app_name(FrontAppProbe* probe) {
  if (!probe) return std::nullopt;
  const auto front = probe->run_lsappinfo({"front"});
  if (!front) return std::nullopt;
  const auto out = probe->run_lsappinfo({"info", "-only", "name", *front});
  if (!out) return std::nullopt;
  std::string_view text = *out;
  if (const auto eq = text.rfind('='); eq != std::string_view::npos) text = text.substr(eq + 1);
  text = trim(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  if (text.empty() || text == "Morrowen" || text == "morrowen") return std::nullopt;
  return std::string(text);
}

Result<Snapshot> snapshot_now_blocking(const App& app, std::int64_t folder_id,
                                       const std::optional<std::string>& label) {
  MORROWEN_TRY(id, take_snapshot(app, folder_id, "manual", label));
  auto db = app.st().db.lock();
  MORROWEN_TRY(list, snapshots_with_summaries(*db, folder_id));
  for (Snapshot& s : list) {
    if (s.id == id) return std::move(s);
  }
  return Error("snapshot vanished");
}

}  // namespace morrowen
