/*
 * Finds an embedded file by scanning the table, and unpacks its Brotli data into a buffer of the
 * recorded size.
 */
#include "platform/page_assets.h"

#include <brotli/decode.h>

namespace morrowen {

const PageAsset* PageAssets::find(std::string_view key) const {
  for (const auto& a : table)
    if (key == a.key) return &a;
  return nullptr;
}

std::optional<std::string> decode_asset(const PageAsset& asset) {
  std::string out(asset.size, '\0');
  size_t size = out.size();
  // `size` goes in as the buffer's capacity and comes back as the bytes written.
  const auto rc = BrotliDecoderDecompress(asset.packed_size, asset.packed, &size,
                                          reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
  return out;
}

}  // namespace morrowen
