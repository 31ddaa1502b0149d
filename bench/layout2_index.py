#!/usr/bin/env python3
"""Writes an index of the layout before the change rows carried whole entries (index version 2):
every moment's entries in `entries`, one folder, FILES paths, MOMENTS moments an hour apart, each
giving 1 % of the files a new content (each file changes every 100 moments, staggered), stamps on
every file. For timing the conversion a start makes of such an index:

    bench/layout2_index.py HOME [FILES [MOMENTS]]      (default 63,000 files, 400 moments: 4.5 GB)
    /usr/bin/time -v build-bench/bench/moment_bench init HOME /some/folder

The change rows, records and summaries are left as a fresh index of that layout would not have
them (no change rows, no records): the conversion writes all of them from the entries anyway.
"""
import os
import sqlite3
import sys
import time

home = sys.argv[1]
files = int(sys.argv[2]) if len(sys.argv) > 2 else 63_000
moments = int(sys.argv[3]) if len(sys.argv) > 3 else 400
data = os.path.join(home, ".morrowen")
os.makedirs(os.path.join(data, "store"), exist_ok=True)
path = os.path.join(data, "index.db")
if os.path.exists(path):
    sys.exit(f"{path} exists")
db = sqlite3.connect(path, isolation_level=None)
db.executescript("""
PRAGMA page_size=16384; PRAGMA auto_vacuum=INCREMENTAL; PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;
CREATE TABLE folders (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT UNIQUE NOT NULL, label TEXT,
  mode TEXT NOT NULL DEFAULT 'continuous', auto_interval_secs INTEGER NOT NULL DEFAULT 600,
  created_at INTEGER NOT NULL, paused INTEGER NOT NULL DEFAULT 0);
CREATE TABLE snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, folder_id INTEGER NOT NULL,
  taken_at INTEGER NOT NULL, label TEXT, kind TEXT NOT NULL DEFAULT 'auto',
  total_bytes INTEGER NOT NULL DEFAULT 0, file_count INTEGER NOT NULL DEFAULT 0,
  pinned INTEGER NOT NULL DEFAULT 0, summary TEXT, changed INTEGER, bytes_delta INTEGER,
  FOREIGN KEY(folder_id) REFERENCES folders(id) ON DELETE CASCADE);
CREATE TABLE entries (snapshot_id INTEGER NOT NULL, path TEXT NOT NULL, hash TEXT, size INTEGER NOT NULL,
  mtime INTEGER NOT NULL, inode INTEGER NOT NULL, kind TEXT NOT NULL, thumb TEXT, stamp BLOB,
  PRIMARY KEY(snapshot_id, path), FOREIGN KEY(snapshot_id) REFERENCES snapshots(id) ON DELETE CASCADE) WITHOUT ROWID;
CREATE TABLE whodunnit (id INTEGER PRIMARY KEY AUTOINCREMENT, folder_id INTEGER NOT NULL, path TEXT NOT NULL,
  app TEXT, kind TEXT NOT NULL, ts INTEGER NOT NULL, FOREIGN KEY(folder_id) REFERENCES folders(id) ON DELETE CASCADE);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE file_changes (folder_id INTEGER NOT NULL, path TEXT NOT NULL, taken_at INTEGER NOT NULL,
  snapshot_id INTEGER NOT NULL, kind TEXT, hash TEXT, size INTEGER NOT NULL,
  PRIMARY KEY(folder_id, path, taken_at, snapshot_id),
  FOREIGN KEY(snapshot_id) REFERENCES snapshots(id) ON DELETE CASCADE) WITHOUT ROWID;
CREATE TABLE meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE damaged_blobs (hash TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE INDEX idx_snapshots_folder ON snapshots(folder_id, taken_at);
CREATE INDEX idx_whodunnit_folder ON whodunnit(folder_id, ts);
CREATE INDEX idx_file_changes_snapshot ON file_changes(snapshot_id);
INSERT INTO meta VALUES('created_at_ns', 0);
INSERT INTO folders(path, created_at) VALUES('/generated/folder', 1);
CREATE TEMP TABLE paths (i INTEGER PRIMARY KEY, path TEXT NOT NULL);
""")
db.execute("INSERT INTO temp.paths WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
           "SELECT i, printf('pkg%02d/mod%02d/file%05d.py', i % 37, (i / 37) % 23, i) FROM n", (files,))
t0 = time.time()
for m in range(moments):
    db.execute("BEGIN")
    taken = 1_700_000_000_000 + m * 3_600_000
    db.execute("INSERT INTO snapshots(folder_id, taken_at, kind, total_bytes, file_count, summary, changed, bytes_delta) "
               "VALUES(1, ?, 'auto', ?, ?, 'No changes', 0, 0)", (taken, files * 1000, files))
    sid = db.execute("SELECT last_insert_rowid()").fetchone()[0]
    # Version v of file i begins at moment 100 v − i mod 100: 1 % of the files change each moment.
    db.execute("INSERT INTO entries SELECT ?1, path, printf('%056x%08x', i, (?2 + i % 100) / 100), 1000, "
               "1600000000000 + (?2 + i % 100) / 100, i + 1, 'file', NULL, x'000000' FROM temp.paths ORDER BY path",
               (sid, m))
    db.execute("COMMIT")
    if m % 50 == 0:
        print(f"moment {m}: {time.time() - t0:.0f} s", flush=True)
db.execute("PRAGMA user_version = 2")
db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
db.close()
print(f"{path}: {os.path.getsize(path) / 1e9:.2f} GB, {files * moments} entry rows, {time.time() - t0:.0f} s")
