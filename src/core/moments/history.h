#pragma once
// File histories: the versions of one path across a folder's moments, and the list of every file a
// folder ever held.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/index/sqlite.h"

namespace morrowen {

// How long after a moment an attribution row still names the application of a version (inclusive).
inline constexpr std::int64_t kAttributionWindowMs = 120'000;

// One version of a file: the moment it was first seen in.
struct FileVersion {
  std::int64_t snapshot_id = 0;
  std::int64_t taken_at = 0;
  std::optional<std::string> hash;  // none: the file is gone in this version
  std::int64_t size = 0;
  std::int64_t delta = 0;  // size minus the size before; 0 for the first version
  std::optional<std::string> app;
  bool pinned = false;

  bool operator==(const FileVersion&) const = default;
};

// One file of a folder's history.
struct FileSummary {
  std::string path;
  std::int64_t versions = 0;
  std::int64_t last_changed_at = 0;
  std::int64_t size = 0;
  bool deleted = false;

  bool operator==(const FileSummary&) const = default;
};

// One change row of a path (file_changes.h), as its history reads it.
struct PathChange {
  std::int64_t snapshot_id = 0;
  std::int64_t taken_at = 0;
  bool pinned = false;
  std::optional<std::string> hash;  // none: no file there (no entry, or a folder)
  std::int64_t size = 0;
};

// The versions a path's change rows make, in their order (oldest first), without applications:
// a version where a content first appears, where it differs from the one before, and where a file
// seen before is gone; a row that repeats the content before it adds nothing but its size. Rows
// before the first content add nothing.
std::vector<FileVersion> collapse_versions(std::vector<PathChange> rows);

// The versions of `path`, newest first, each with the application of its attribution. Unknown
// folders and paths give an empty list; fails with the first database error. The caller holds `db`.
Result<std::vector<FileVersion>> file_versions(const Db& conn, std::int64_t folder_id, std::string_view path);

// One summary per path that was a file in any moment, most recently changed first. Fails with the
// first database error. The caller holds `db`.
Result<std::vector<FileSummary>> folder_file_summaries(const Db& conn, std::int64_t folder_id);

// Stable sort by last_changed_at, largest first.
void sort_file_summaries(std::vector<FileSummary>& list);

}  // namespace morrowen
