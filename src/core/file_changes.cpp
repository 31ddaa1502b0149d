#include "core/file_changes.h"

#include <algorithm>

#include "core/diff.h"

namespace morrowen {

std::pair<std::string, std::int64_t> MomentDelta::summary() const {
  return summary_from_counts(first, files, added, edited, deleted);
}

namespace {

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

std::optional<std::string> copy(const std::optional<std::string_view>& s) {
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// A path's state read in place, so that a moment's paths are compared without a copy of their
// hashes; a state is copied only into a row.
struct StateView {
  std::optional<std::string_view> kind;
  std::optional<std::string_view> hash;
  std::int64_t size = 0;

  bool operator==(const StateView&) const = default;
};

StateView view_of(const PathState& s) { return StateView{view(s.kind), view(s.hash), s.size}; }

StateView view_of(const SnapshotEntry* e) {
  if (!e) return {};
  return StateView{std::string_view(e->kind), view(e->hash), e->size};
}

void add_change(MomentDelta& delta, std::string_view path, const StateView& before, const StateView& after) {
  // The counts follow snapshot_summary_text: a file of the moment is added when the path had no
  // entry before, edited when it had one with another hash (a directory included); a file before is
  // deleted when the path has no entry now. A path whose state is unchanged counts nowhere there.
  if (after.kind == "file") {
    if (delta.first) ++delta.files;
    if (!before.kind) {
      ++delta.added;
    } else if (before.hash != after.hash) {
      ++delta.edited;
    }
  }
  if (before.kind == "file" && !after.kind) ++delta.deleted;
  if (before != after) {
    delta.rows.push_back(ChangeRow{std::string(path), PathState{copy(after.kind), copy(after.hash), after.size}});
  }
}

}  // namespace

void DeltaBuilder::add(std::string_view path, const PathState& before, const PathState& after) {
  add_change(delta_, path, view_of(before), view_of(after));
}

void DeltaBuilder::add(std::string_view path, const SnapshotEntry* before, const SnapshotEntry* after) {
  add_change(delta_, path, view_of(before), view_of(after));
}

MomentDelta DeltaBuilder::take() {
  std::vector<ChangeRow>& rows = delta_.rows;
  if (!std::is_sorted(rows.begin(), rows.end(), [](const ChangeRow& a, const ChangeRow& b) { return a.path < b.path; })) {
    std::sort(rows.begin(), rows.end(), [](const ChangeRow& a, const ChangeRow& b) { return a.path < b.path; });
  }
  return std::move(delta_);
}

namespace {

// std::string compares as unsigned bytes, which is SQLite's BINARY order of the same texts.
bool path_less(const SnapshotEntry* a, const SnapshotEntry* b) { return a->path < b->path; }

bool has_path(const std::vector<const SnapshotEntry*>& sorted, const std::string& path) {
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), path,
                                   [](const SnapshotEntry* e, const std::string& p) { return e->path < p; });
  return it != sorted.end() && (*it)->path == path;
}

}  // namespace

std::vector<const SnapshotEntry*> sorted_entries(const std::vector<SnapshotEntry>& entries) {
  std::vector<const SnapshotEntry*> out;
  out.reserve(entries.size());
  for (const SnapshotEntry& e : entries) out.push_back(&e);
  std::stable_sort(out.begin(), out.end(), path_less);
  // Of equal paths keep the last (the walk never gives two; a REPLACE would keep the later one).
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i + 1]->path == out[i]->path) continue;
    out[kept++] = out[i];
  }
  out.resize(kept);
  return out;
}

std::vector<const SnapshotEntry*> sorted_entries(const EntryMap& entries) {
  std::vector<const SnapshotEntry*> out;
  out.reserve(entries.size());
  for (const auto& [path, e] : entries) out.push_back(&e);
  std::sort(out.begin(), out.end(), path_less);
  return out;
}

MomentDelta delta_between(const EntryMap* before, const std::vector<const SnapshotEntry*>& after_sorted) {
  DeltaBuilder delta(before == nullptr);
  std::size_t matched = 0;
  for (const SnapshotEntry* a : after_sorted) {
    const SnapshotEntry* b = nullptr;
    if (before) {
      const auto it = before->find(a->path);
      if (it != before->end()) {
        b = &it->second;
        ++matched;
      }
    }
    delta.add(a->path, b, a);
  }
  // Paths only the moment before has; none when every one of its entries was matched.
  if (before && matched != before->size()) {
    for (const auto& [path, b] : *before) {
      const bool kept = has_path(after_sorted, path);
      if (!kept) delta.add(path, &b, nullptr);
    }
  }
  return delta.take();
}

Status write_changes(const Db& conn, std::int64_t folder_id, std::int64_t snapshot_id, std::int64_t taken_at,
                     const std::vector<ChangeRow>& rows) {
  if (rows.empty()) return {};
  MORROWEN_TRY(ins, conn.prepare("INSERT INTO file_changes(folder_id,path,taken_at,snapshot_id,kind,hash,size) "
                                 "VALUES(?,?,?,?,?,?,?)"));
  for (const ChangeRow& r : rows) {
    ins.rewind();
    ins.bind(1, folder_id).bind_static(2, r.path).bind(3, taken_at).bind(4, snapshot_id);
    ins.bind_static(5, r.state.kind).bind_static(6, r.state.hash).bind(7, r.state.size);
    MORROWEN_TRY_STATUS(ins.run());
  }
  return {};
}

Status drop_changes(const Db& conn, std::int64_t snapshot_id) {
  MORROWEN_TRY(del, conn.prepare("DELETE FROM file_changes WHERE snapshot_id = ?"));
  del.bind(1, snapshot_id);
  return del.run();
}

Status write_summary(const Db& conn, std::int64_t snapshot_id, const MomentDelta& delta, std::int64_t bytes_delta) {
  const auto [text, changed] = delta.summary();
  MORROWEN_TRY(upd, conn.prepare("UPDATE snapshots SET summary = ?, changed = ?, bytes_delta = ? WHERE id = ?"));
  upd.bind(1, text).bind(2, changed).bind(3, bytes_delta).bind(4, snapshot_id);
  return upd.run();
}

}  // namespace morrowen
