#pragma once
// Moments written into an index the way the product writes them (insert_moment), at a chosen time,
// so their file changes and summaries are those a real moment gets.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/index/index.h"
#include "core/index/moment_rows.h"
#include "core/index/sqlite.h"

namespace morrowen::testing {

inline SnapshotEntry file_entry(std::string path, std::string hash, std::int64_t size, std::int64_t mtime = 0,
                                std::int64_t inode = 1) {
  SnapshotEntry e;
  e.path = std::move(path);
  e.hash = std::move(hash);
  e.size = size;
  e.mtime = mtime;
  e.inode = inode;
  e.kind = "file";
  return e;
}

inline SnapshotEntry dir_entry(std::string path, std::int64_t mtime = 0, std::int64_t inode = 1) {
  SnapshotEntry e;
  e.path = std::move(path);
  e.mtime = mtime;
  e.inode = inode;
  e.kind = "dir";
  return e;
}

// Writes a moment of `folder` taken at `taken_at` with these entries; total and file count are
// those of its files. Answers its id (0 after a failure, which fails the test).
inline std::int64_t write_moment(const Db& db, std::int64_t folder, std::int64_t taken_at,
                                 const std::vector<SnapshotEntry>& entries, const std::string& kind = "auto",
                                 std::optional<std::string> label = std::nullopt) {
  MomentRow row{folder, taken_at, kind, std::move(label), 0, 0};
  for (const SnapshotEntry& e : entries) {
    if (e.kind == "file") {
      row.total_bytes += e.size;
      row.file_count += 1;
    }
  }
  auto id = insert_moment(db, row, entries, nullptr);
  EXPECT_TRUE(id.ok()) << id.error().message();
  return id.ok() ? *id : 0;
}

// A folder's row, as adding it writes one (mode "continuous"); answers its id.
inline std::int64_t insert_test_folder(const Db& db, const std::string& path, std::int64_t created = 1,
                                       const std::optional<std::string>& label = std::nullopt) {
  auto st = db.prepare("INSERT INTO folders(path, label, created_at) VALUES(?, ?, ?)");
  st->bind(1, path).bind(2, label).bind(3, created);
  EXPECT_TRUE(st->run().ok());
  return db.last_insert_rowid();
}

// The first column of the first row of `sql`: a count, mostly.
inline std::int64_t count(const Db& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.ok()) << sql;
  if (!st.ok()) return -1;
  auto row = st->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  return row.ok() && *row ? *st->col_int(0) : -1;
}

}  // namespace morrowen::testing
