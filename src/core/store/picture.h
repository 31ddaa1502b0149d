#pragma once
// Picture decoding, scaling and PNG encoding for thumbnails (libpng, libjpeg-turbo).
//
// Decoding streams rows into the scaler, so memory follows the thumbnail's size rather than the
// picture's (an interlaced PNG is the exception: it is decoded whole, within a byte budget). Large
// JPEGs are decoded at a fraction of their size by the DCT before the final resize. Pictures over
// the pixel budget are refused from their header, before any pixel is decoded: a PNG by its own
// size, a JPEG by the reduced size it is decoded at.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace morrowen {

enum class PictureFormat { kPng, kJpeg };

// A decoded picture: rows of width × channels samples, top to bottom. 8-bit samples are bytes,
// 16-bit samples native-endian uint16 pairs. Channels: 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  int bit_depth = 8;  // 8 or 16
  std::vector<std::uint8_t> pixels;

  std::size_t row_bytes() const { return std::size_t{width} * static_cast<std::size_t>(channels) * (bit_depth / 8); }
};

// Decodes the regular file open at `fd`, from its start, with the decoder of `format` (the content
// is not sniffed) and scales it to the size that thumbnail_size gives for its dimensions, keeping
// its colour type (palette pictures become RGB or RGBA; CMYK JPEGs become RGB). The descriptor stays
// the caller's; its offset moves. None when `fd` is not a regular file, or the file cannot be read or
// decoded, is damaged or truncated, has a side over 65,535, or would decode to more than
// `max_pixels` pixels (a PNG at its full size, a JPEG at the size the DCT reduces it to), or when a
// JPEG needs more than the decoder's memory limit.
std::optional<Picture> load_scaled_picture(int fd, PictureFormat format, std::uint64_t max_pixels);

// Writes the picture as PNG (default encoder settings) through an 8 KiB buffered writer.
// False when the file cannot be created or written; a partly written file is left for the caller.
bool write_png(const std::filesystem::path& out, const Picture& picture);

}  // namespace morrowen
