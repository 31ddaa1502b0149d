#pragma once
// The content-addressed blob store.
//
// Layout under the store root (".morrowen/store"):
//   xx/                     a shard folder: the blobs whose hash begins with the two hex digits xx
//   xx/<64 hex digits>      a blob: exactly the bytes whose SHA-256 digest is its name; never modified
//   tmp/<pid>-<n>           a temporary copy being written (emptied at every start)
//
// A blob comes into being only by an atomic rename of a fully written, fsynced temporary copy, so a
// reader without the `db` lock sees a blob whole or not at all. Only store_file writes the store.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/hashing.h"

namespace morrowen {

struct App;

// The digest as 64 lowercase hex digits, high nibble first.
std::string hex_lower(const Sha256Digest& digest);

// True for exactly 64 characters of "0"-"9" and "a"-"f" (a ContentHash).
bool is_content_hash(std::string_view text);

// `text` written in double quotes, with '"', '\' and control characters escaped by a backslash and
// bytes that are not UTF-8 written as \xNN. Used in the "not a content hash: ", "open " and
// "bad path " messages.
std::string quoted_text(std::string_view text);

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
  // fsyncs every recorded folder and forgets them. On failure the folders not yet synced stay
  // recorded and the first error is answered: the caller must not commit the moment then.
  Status flush();
  bool empty() const { return pending_.empty(); }
  std::size_t size() const { return pending_.size(); }

 private:
  std::vector<std::filesystem::path> pending_;
};

// What store_file answers: the stored content's hash and its thumbnail name (the hash when a
// thumbnail file exists for it).
struct StoredBlob {
  std::string hash;
  std::optional<std::string> thumb;
};

// Stores the content of the file `source` (absolute path) under its SHA-256 digest and makes its
// thumbnail in `thumbs`. Content already present costs one read and no write. New content is copied
// to root/tmp, fsynced and renamed into its shard; when the file changed between the hash pass and
// the copy pass, the copied bytes are stored and their digest answered. No temporary outlives a
// failed call. Every folder whose entries changed is recorded in `sync` (see ShardSync); without a
// set, those folders are synced before the call returns.
// Failures: "open " + quoted_text(source) (cause: the OS error), or the OS error of a read, write, sync,
// folder creation or rename. The caller holds `db` (calls never overlap).
Result<StoredBlob> store_file(const std::filesystem::path& source, const std::filesystem::path& root,
                              const std::filesystem::path& thumbs, ShardSync* sync = nullptr);

// Writes the blob named `text` to `target` (absolute; its parent folder must exist) through the
// hidden sibling "." + name + ".morrowen-" + n, cloned where the volume allows and copied otherwise
// (with the blob's permission bits), then renamed over the target in one step.
// Failures: the blob_path error; "Morrowen’s copy of this version is missing"; "bad path " +
// quoted_text(target); the OS error of the copy or rename (the temporary is removed, the target untouched).
Status write_blob_to(const std::filesystem::path& root, std::string_view text,
                     const std::filesystem::path& target);

// The shard folders under root (every sub-folder except "tmp", links to folders included), in the
// order the file system lists them.
Result<std::vector<std::filesystem::path>> list_shards(const std::filesystem::path& root);

// The storage report.
struct StorageUsage {
  std::uint64_t blobs_bytes = 0;  // sizes of everything directly inside the shard folders
  std::int64_t snapshot_count = 0;
  std::int64_t folder_count = 0;
};

// Job of `storage_usage`: sums the shards without `db`, then takes `db` for the two counts.
Result<StorageUsage> compute_storage_usage(const App& app);

// Test seam: a function run by store_file between its hash pass and its copy pass (nullptr: none).
namespace store_testing {
void set_after_hash_pass(void (*hook)(const std::filesystem::path& source));
}  // namespace store_testing

}  // namespace morrowen
