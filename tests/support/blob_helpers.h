#pragma once
// Small helpers for tests of the blob store: the SHA-256 text of some bytes, and a folder's names.

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/base_text.h"
#include "core/store/store.h"

namespace morrowen::testing {

inline std::string sha256_hex(std::string_view bytes) {
  Sha256Digest d{};
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
  return hex_lower(d);
}

// The names directly inside dir, sorted; empty when it cannot be read.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace morrowen::testing
