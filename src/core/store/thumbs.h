#pragma once
// Thumbnails and text previews.
//
// The thumbnail folder (".morrowen/thumbs") holds one PNG per content, named "<ContentHash>.png":
// a picture scaled to fit 256 × 256, or the first page of a PDF. Every entry of every moment with
// that content shares it; a thumbnail is never rewritten and never deleted.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace morrowen {

inline constexpr std::uint32_t kThumbnailSide = 256;
// Pictures that would decode to more pixels than this are refused before any pixel is decoded
// (decompression bombs): a PNG by its size, a JPEG by the reduced size its DCT decodes it at.
inline constexpr std::uint64_t kMaxThumbnailSourcePixels = 100'000'000;
// Text previews: longer contents are not sent to the page.
inline constexpr std::size_t kTextPreviewLimit = 1'000'000;

// The lower-cased extension of a file name, or of the last component of a "/"-separated path: the
// text after the last ".". None for a name without ".", a name whose only "." is its first character
// (".png", ".gitignore"), "..", and a name that is not valid UTF-8; a name ending in "." has the empty
// extension. Shared with the comparison's file-kind flags.
std::optional<std::string> file_extension(std::string_view name);

// True when the extension, lower-cased, is "png", "jpg" or "jpeg".
bool is_thumbnail_image(std::string_view ext);

// True when a file of this name (or "/"-separated path) has its thumbnail made from its content: a
// picture (is_thumbnail_image) or a PDF, by the extension.
bool has_thumbnail_kind(std::string_view name);

// The width and height of a w × h picture scaled to fit 256 × 256: both sides times the smaller of
// 256/w and 256/h, rounded half away from zero, at least 1. Smaller pictures are enlarged.
struct ThumbnailSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
ThumbnailSize thumbnail_size(std::uint32_t w, std::uint32_t h);

// Makes the thumbnail of the content `hash` in `thumbs` from the file open at `fd` (the file in the
// protected folder, opened by the caller without following a link at its name), whose name `name`
// (a "/"-separated path will do) gives the kind by its extension (has_thumbnail_kind). Only that
// open file is read, from its start; the descriptor stays the caller's, its offset moved. The PDF
// tool, a process of its own, is given the same open file through this process's descriptor table
// ("/proc/<pid>/fd/<fd>"), never a path that a link swapped in meanwhile could lead elsewhere, and
// writes its picture as "<fd>.png" in `thumbs` before it is renamed. With `fd` < 0 nothing is read:
// only a thumbnail the content has already is found.
// Answers the hash when thumbs/<hash>.png exists (made now or before), none otherwise. Never fails:
// a descriptor of anything but a regular file, a picture that cannot be decoded, a PDF the tool
// cannot render, any other extension all give none. A picture thumbnail is written under a
// temporary name and renamed into place, so a thumbnail file is always complete. Called by moments
// and store_file under the `db` lock.
std::optional<std::string> make_thumbnail(int fd, std::string_view name, std::string_view hash,
                                          const std::filesystem::path& thumbs);

// What `get_thumbnail` answers: "data:image/png;base64,…" for thumbs/<hash>.png; none when the hash
// is not a ContentHash or the file is not there; the OS error when it exists but cannot be read.
// Takes no lock.
Result<std::optional<std::string>> thumbnail_data_url(const std::filesystem::path& thumbs, std::string_view hash);

// What `get_text` answers: the stored content of `hash` in the store at `store_root` as text; none
// when the hash is not a ContentHash, the blob is missing, longer than 1,000,000 bytes or not valid
// UTF-8 (a byte-order mark is kept); the OS error when it exists but cannot be read. Takes no lock.
Result<std::optional<std::string>> read_blob_text(const std::filesystem::path& store_root, std::string_view hash);

// Test seam: a function run by make_thumbnail with the file's name just before the picture decoder
// or the PDF tool reads the file (nullptr: none). Set it while no thumbnail is being made.
namespace thumbs_testing {
void set_before_read(void (*hook)(std::string_view name));
}  // namespace thumbs_testing

}  // namespace morrowen
