#pragma once
// SHA-256 of open files, at the speed of the hash itself: the blob store's hash pass and copy pass.

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/base/error.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace morrowen {

using Sha256Digest = std::array<std::uint8_t, 32>;

// One SHA-256 computation (OpenSSL EVP, which uses the CPU's SHA instructions where present).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t n);
  Sha256Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

// What a pass over a file took in: the digest of its bytes and how many there were. A moment
// records this size with this digest, whatever the file's size was when it was listed.
struct FileDigest {
  Sha256Digest digest{};
  std::uint64_t size = 0;
};

// True for a regular file with holes: fewer bytes allocated than its length. Its holes are never
// read: the passes below find its data with SEEK_DATA / SEEK_HOLE and hash each hole as zeros from
// memory, and a copy keeps the holes (the target is written at the data's offsets only and given
// its length by ftruncate).
bool has_holes(const struct stat& st);
// True when at least half of the file is holes: for such a file one pass that copies while it
// hashes costs less than a hash pass first (its data is small, its holes long to hash).
bool mostly_holes(const struct stat& st);

// The digest of everything the file open at `fd` gives from its start until its end. Large files
// without holes are hashed through a read-only mapping (no copy into a buffer); when the file
// shrinks under the mapping, the pass starts again with plain reads. Safe on many threads at once:
// the SIGBUS of a shrunk mapping is delivered to the thread that touched it, and the handler
// (installed once for the process) only jumps back into a read guarded on that same thread.
Result<FileDigest> hash_file(int fd);

// Copies the file open at `src` (at its start) to `dst` (empty, at its start) and answers the
// digest and length of exactly the bytes written. For large files the hashing runs on a helper
// thread while the next pieces are read and written. When the copy fails, *target_failed (if
// given) tells whether it was `dst` that refused (a write or ftruncate: the disk's fault) rather
// than `src` (a read: the file's fault).
Result<FileDigest> copy_and_hash(int src, int dst, bool* target_failed = nullptr);

}  // namespace morrowen
