#pragma once
// The page's files carried inside the program (generated at build time from ui/dist by
// page_assets_gen): each one Brotli-compressed, keyed by the exact path the shell serves it under.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morrowen {

struct PageAsset {
  const char* key;   // "/index.html", "/assets/index-XXXXXXXX.js", ...
  const char* mime;  // the Content-Type it is served with
  const unsigned char* packed;
  std::size_t packed_size;
  std::size_t size;  // decoded size
};

struct PageAssets {
  std::span<const PageAsset> table;  // "/index.html" first
  // The policy's script sources, "'sha256-<base64>'" (53 characters), one per script module.
  std::span<const char* const> script_hashes;
  // True when the page was not built at configure time and a placeholder page stands in.
  bool placeholder = false;

  // Lookup by exact key; none when the table has no such file.
  const PageAsset* find(std::string_view key) const;
};

// The table compiled into this program.
const PageAssets& page_assets();

// The decoded bytes of an asset; none when the stored bytes do not decode to the recorded size.
std::optional<std::string> decode_asset(const PageAsset& asset);

}  // namespace morrowen
