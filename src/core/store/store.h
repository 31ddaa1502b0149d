#pragma once
// The content-addressed blob store.
//
// Layout under the store root (".morrowen/store"):
//   xx/                     a shard folder: the blobs whose hash begins with the two hex digits xx
//   xx/<64 hex digits>      a blob: exactly the bytes whose SHA-256 digest is its name; never modified
//   tmp/<pid>-<n>           a temporary copy being written (emptied at every start)
//
// A blob comes into being only by an atomic rename of a fully written, fsynced temporary copy, so a
// reader without the `db` lock sees a blob whole or not at all. Only store_file and BlobBatch (the
// moments' parallel path) write the store.

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/beneath.h"
#include "core/base/error.h"
#include "core/base/hashing.h"

namespace morrowen {

// True for exactly 64 characters of "0"-"9" and "a"-"f" (a ContentHash).
bool is_content_hash(std::string_view text);

// root/h[0..2]/h, or the error "not a content hash: " + quoted_text(text).
Result<std::filesystem::path> blob_path(const std::filesystem::path& root, std::string_view text);

// True when `text` is a ContentHash and something exists at its blob path (links followed).
bool blob_exists(const std::filesystem::path& root, std::string_view text);

// One counter per process for every temporary name of the store (store_file's copies and
// write_blob_to's hidden siblings). Starts at 0.
inline std::atomic<std::uint64_t> temp_name_counter{0};
// The counter's current value, advanced by one in the same atomic step.
std::uint64_t next_temp_name_number();

// Makes the directory entries of new blobs durable.
//
// fsync of a blob only makes its bytes durable; the rename that puts it into its shard folder lives
// in the shard folder, and a shard created for it lives in the store root. Until those folders are
// synced, a power loss can lose the blob's name while the index already names it. store_file records
// every folder it changed; the moment-taking code calls flush() once before it commits the moment
// that names the new blobs, so each touched folder is synced once per moment, not once per blob.
//
// Not thread-safe: one set belongs to one moment, under the `db` lock.
class ShardSync {
 public:
  ShardSync() = default;
  // Syncs whatever is still recorded (failures dropped), so that a blob stored by a moment that was
  // never committed is durable before a later moment that finds it in the store can name it.
  ~ShardSync();
  ShardSync(const ShardSync&) = delete;
  ShardSync& operator=(const ShardSync&) = delete;

  // Records a folder whose entries changed; a folder recorded twice is synced once.
  void record(const std::filesystem::path& folder);
  // Syncs every recorded folder and forgets them: fsync of each folder, or, for kSyncfsFrom folders
  // or more on one file system, one syncfs of that file system. On failure (of an fsync or of the
  // syncfs: a syncfs that reports an error makes no claim about any folder) the folders not yet
  // synced stay recorded and the first error is answered: the caller must not commit the moment then.
  Status flush();
  static constexpr std::size_t kSyncfsFrom = 8;
  bool empty() const { return pending_.empty(); }
  std::size_t size() const { return pending_.size(); }

 private:
  std::vector<std::filesystem::path> pending_;
  std::unordered_set<std::string> seen_;  // the native paths of pending_
};

// What store_file answers: the stored content's hash, its length (the bytes that were hashed, which
// a moment records as the file's size) and its thumbnail name (the hash when a thumbnail file exists
// for it).
struct StoredBlob {
  std::string hash;
  std::uint64_t size = 0;
  std::optional<std::string> thumb;
};

// Whose fault a failed store was, told by the error's code:
//  - ErrorCode::kStoreFailed: the store could not take the content (creating, writing, syncing,
//    linking or renaming in the data folder failed: a full disk, an I/O error), or the process ran
//    out of descriptors or memory (is_resource_errno) so the file could not even be looked at.
//    Nothing says what a moment would then miss: the moment fails with the error.
//  - any other code: the file itself could not be opened or read (it vanished, cannot be read, is
//    no longer a regular file, or was swapped for a link). A moment keeps what it knew of such a
//    file, or leaves it out.

// Stores the content of the file `source` (absolute path) under its SHA-256 digest and makes its
// thumbnail in `thumbs` (make_thumbnail, from the file opened once more as its content is: no link
// followed at its name). Content already present costs one read and no write. New content is copied
// to root/tmp, fsynced and renamed into its shard; when the file changed between the hash pass and
// the copy pass, the copied bytes are stored and their digest and length answered. A large file
// that is mostly holes is copied in one pass that hashes as it copies (its temporary dropped when
// the content is there already); holes are never read and stay holes in the blob. No temporary outlives
// a failed call. Every folder whose entries changed is recorded in `sync` (see ShardSync); without a
// set, those folders are synced before the call returns.
// Failures, by whose they are (see above): "open " + quoted_text(source) (cause: the OS error) or
// the OS error of a read (the source's); the OS error of opening (resource errors), of a write,
// sync, folder creation or rename (kStoreFailed). The caller holds `db` (calls never overlap).
Result<StoredBlob> store_file(const std::filesystem::path& source, const std::filesystem::path& root,
                              const std::filesystem::path& thumbs, ShardSync* sync = nullptr);

// New content of one moment, stored by many threads at once and named in one batch.
//
// Taking a moment of a folder full of new files with store_file pays one fsync per blob, on one
// thread: the disk's flush latency times the number of files (20,000 files: 5 to 20 s). A batch
// instead lets every thread of a moment copy contents into the scratch folder without syncing them
// (stage), then makes all of them durable at once and only then gives each its name in its shard
// (commit). The name is what makes a blob, so the store keeps its rule: a blob name never exists
// before its bytes are on stable storage.
//
// Crash argument. A blob name appears only in step 3 of commit, by a hard link (or a rename) of a
// temporary that was written whole and closed before commit began, and that step 1 made durable:
// either by its own fsync that returned success, or by a syncfs of the file system that returned
// success after every temporary was closed (syncfs writes back every dirty page of the file system,
// commits its journal, flushes the disk's cache, and reports any write-back error since the batch
// opened its scratch folder). So:
//  - a crash while staging, or before step 1 is over, leaves only temporaries in "tmp", which the
//    next start empties; the index names none of them;
//  - a crash during step 3 leaves some blobs under their names, each whole (its bytes were durable
//    before its name existed), perhaps a temporary beside it, and no moment that names them: the
//    blob clean-up takes them away, or a later moment finds and names them;
//  - the names themselves live in the shard folders (and a new shard's name in the store root): the
//    folders touched are recorded in the caller's ShardSync, which the moment flushes before its
//    COMMIT, so once a moment is committed every blob it names is durable, bytes and name.
// A temporary whose fsync fails is dropped; a syncfs that fails makes no claim about any file, so
// then every temporary of the batch is dropped. Either way commit answers the error, and the
// moment fails: the store could not take its content.
//
// The moment's part (snapshot.cpp): commit and the sync of the shard folders may run on a thread of
// their own while the moment's rows are written; the moment's COMMIT waits for both and is not
// issued when either failed, so the order above (bytes, then names, then the COMMIT) is kept.
//
// Temporary names come from temp_name_counter, so they are unique across threads. Content that two
// threads stage at once is copied once: the second finds the first's temporary and shares it.
class BlobBatch {
 public:
  explicit BlobBatch(std::filesystem::path root);
  // Deletes every temporary that commit did not move into place.
  ~BlobBatch();
  BlobBatch(const BlobBatch&) = delete;
  BlobBatch& operator=(const BlobBatch&) = delete;

  struct Staged {
    std::string hash;
    std::uint64_t size = 0;  // the length of the bytes hashed
    // The temporary that will become the blob (an index for committed()), or none when the content
    // is stored already.
    std::optional<std::size_t> pending;
  };

  // Thread-safe. Hashes the file `source` (opened without following a link, refused unless it is a
  // regular file); content already in the store answers its hash at once, new content is copied to a
  // temporary in root/tmp first. The digest and size answered are always those of the bytes that
  // were copied. Files up to 1 MiB are read once into memory; a larger file with holes is read by
  // its data only (see has_holes), and one that is mostly holes is copied in one pass, its
  // temporary dropped when the content turns out to be stored.
  // Failures, whose they are told as for store_file: "open " + quoted_text(source) (cause: the OS
  // error), or the OS error of a read (the source's); the OS error of a resource shortage while
  // opening, or of creating, writing or closing the temporary (kStoreFailed). No temporary remains.
  Result<Staged> stage(const std::filesystem::path& source);
  // The same for the file `rel` (a plain relative path, see beneath.h) below the directory open at
  // `dir_fd`: opened without following a link on the way, whatever the path's length. Error
  // messages name `rel`.
  Result<Staged> stage_at(int dir_fd, std::string_view rel);
  // The same for the regular file open at `fd`, read from its start.
  // Error messages name no file.
  Result<Staged> stage_fd(int fd);

  // Not thread-safe; call once, after every stage() has returned. Makes every temporary durable,
  // names it in its shard on up to `threads` threads (or drops it when the blob exists already) and
  // records each folder whose entries changed in `sync`. A failure of the syncfs fails every
  // temporary; a shard folder that cannot be made, or a name that cannot be given, fails that one;
  // the others are still named. Answers the OS error of the first temporary (in staging order)
  // that failed, with kStoreFailed: a store failure, which fails the moment.
  Status commit(ShardSync& sync, unsigned threads = 1);
  // Up to this many temporaries are fsynced one by one (on the commit's threads) rather than
  // covered by a syncfs: a moment with a few new files does not wait for the rest of the file
  // system's unwritten data.
  static constexpr std::size_t kFsyncEachUpTo = 64;
  // After commit: true when the temporary `pending` is now a blob (or its content was there already).
  bool committed(std::size_t pending) const;
  std::size_t pending_count() const;

 private:
  // Where a temporary is on its way to becoming a blob. Staging leaves it kWaiting; commit moves it
  // on, and only kInPlace is kept: the destructor removes any other.
  enum class TempState : std::uint8_t {
    kWaiting,  // whole and closed, not known to be durable yet
    kDurable,  // its bytes are on stable storage (commit's step 1)
    kFailed,   // it could not be made durable or named; the temporary is removed
    kInPlace,  // named in its shard, or its content found there (step 3)
  };
  struct Temp {
    std::filesystem::path path;
    std::string hash;
    TempState state = TempState::kWaiting;
    int err = 0;  // why it failed (an errno value)
    bool named = false;  // commit gave its shard folder a new name
  };
  // For each of the 256 shard folders, commit's step 2: -1 ready, 0 not needed, else the errno of
  // its creation.
  using ShardErrors = std::array<int, 256>;

  // Stages the open regular file `in` (whose metadata is `st`).
  Result<Staged> stage_open(int in, const struct stat& st);
  // Copies the open file `in` (from its start) or, when `in` is -1, the bytes `data` whose digest
  // is `hash`, to a new temporary.
  Result<Staged> stage_copy(int in, const std::uint8_t* data, std::size_t size, std::string hash);
  Staged add_temp(std::filesystem::path tmp, std::string hash, std::uint64_t size);

  // The steps of commit, each over every temporary, with mu_ held.
  // 1. kWaiting → kDurable, or kFailed.
  void make_durable(unsigned threads);
  // 2. The shard folder of each kDurable temporary, each created once.
  ShardErrors make_shards(ShardSync& sync);
  // 3. kDurable → kInPlace, or kFailed.
  void give_names(const ShardErrors& shards, unsigned threads);
  // The new names recorded in `sync`, and the first failure answered.
  Status settle(ShardSync& sync);
  // Removes the temporary and marks it kFailed for `err` (EIO when 0).
  void drop(Temp& t, int err);

  std::filesystem::path root_;
  // The scratch folder, opened before the first temporary is written: syncfs through it reports
  // every write-back error of the file system from then on.
  UniqueFd scratch_fd_;
  int scratch_errno_ = 0;  // why the scratch folder could not be opened
  mutable std::mutex mu_;
  std::vector<Temp> temps_;
  std::unordered_map<std::string, std::size_t> by_hash_;
  bool committed_ = false;
};

// Writes the blob named `text` to `target` (absolute; its parent folder must exist) through a
// hidden sibling, cloned where the volume allows and copied otherwise, every byte checked against the
// name (with the blob's permission bits), then renamed over the target in one step. Defined in
// blob_restore.cpp, which says how (write_blob_at there is the restores' own form).
// Failures: the blob_path error; "Morrowen’s copy of this version is missing"; "bad path " +
// quoted_text(target); "Morrowen’s copy of this version is damaged" (the blob is moved aside); the
// OS error of the copy or rename (the temporary is removed, the target untouched).
Status write_blob_to(const std::filesystem::path& root, std::string_view text,
                     const std::filesystem::path& target);

// The shard folders under root (every sub-folder except "tmp", links to folders included), in the
// order the file system lists them.
Result<std::vector<std::filesystem::path>> list_shards(const std::filesystem::path& root);

// The sizes of everything directly inside the shard folders (links not followed; what cannot be
// examined counts 0), summed. Fails when a shard folder cannot be listed. Needs no lock.
Result<std::uint64_t> stored_bytes(const std::filesystem::path& root);

// Test seam: a function run by store_file between its hash pass and its copy pass (nullptr: none).
namespace store_testing {
void set_after_hash_pass(void (*hook)(const std::filesystem::path& source));
// A function run by BlobBatch::stage before it opens the source; an error it answers is answered
// by stage as it is, the source's fault unless its code is kStoreFailed (nullptr: none).
void set_before_stage(Status (*hook)(const std::filesystem::path& source));
// A function run by BlobBatch::commit in place of the syncfs (nullptr: the real call).
void set_batch_sync(Status (*hook)(int scratch_fd));
}  // namespace store_testing

}  // namespace morrowen
