#pragma once
// SHA-256 of open files, at the speed of the hash itself: the blob store's hash pass and copy pass.

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/error.h"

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

// The digest of everything the file open at `fd` gives from its start until a read gives 0 bytes.
// Large files are hashed through a read-only mapping (no copy into a buffer); when the file shrinks
// under the mapping, the pass starts again with plain reads. Safe on many threads at once: the
// SIGBUS of a shrunk mapping is delivered to the thread that touched it, and the handler (installed
// once for the process) only jumps back into a read guarded on that same thread.
Result<Sha256Digest> hash_file(int fd);

// Copies everything `src` gives, from its current offset until a read gives 0 bytes, to `dst`, and
// answers the digest of exactly the bytes written. For large files the hashing runs on a helper
// thread while the next pieces are read and written.
Result<Sha256Digest> copy_and_hash(int src, int dst);

}  // namespace morrowen
