#include "core/store/thumbs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "core/base/base_dir.h"
#include "core/base/base_fd.h"
#include "core/base/base_text.h"
#include "core/pdf_thumbnailer.h"
#include "core/store/picture.h"
#include "core/store/store.h"

namespace morrowen {
namespace fs = std::filesystem;

namespace {

std::atomic<PdfThumbnailer*> g_pdf_thumbnailer{nullptr};
void (*g_before_read)(std::string_view name) = nullptr;

// Reads a whole file, or at most `limit` + 1 bytes of it.
Result<std::string> read_file_bytes(const fs::path& p, std::size_t limit) {
  const UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return Error::from_errno(errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit) + 1);
  }
  char buf[65536];
  while (out.size() <= limit) {
    const ssize_t r = read_some(fd.get(), buf, sizeof buf);
    if (r < 0) return Error::from_errno(errno);
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

std::optional<std::string> make_picture_thumbnail(int fd, const std::string& ext, std::string_view hash,
                                                  const fs::path& thumbs, const fs::path& out) {
  const PictureFormat format = ext == "png" ? PictureFormat::kPng : PictureFormat::kJpeg;
  auto picture = load_scaled_picture(fd, format, kMaxThumbnailSourcePixels);
  if (!picture) return std::nullopt;
  std::error_code ec;
  fs::create_directories(thumbs, ec);
  if (ec) return std::nullopt;
  // Written under a temporary name and renamed into place: a thumbnail file that exists is whole,
  // so neither the existence test above nor a preview can take a half-written one.
  std::string tmp_name = ".";
  tmp_name.append(hash).append(".png.morrowen-").append(std::to_string(next_temp_name_number()));
  const fs::path tmp = thumbs / tmp_name;
  if (!write_png(tmp, *picture) || ::rename(tmp.c_str(), out.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  return std::string(hash);
}

std::optional<std::string> make_pdf_thumbnail(int fd, std::string_view hash, const fs::path& thumbs,
                                              const fs::path& out) {
  PdfThumbnailer* tool = pdf_thumbnailer();
  if (!tool) return std::nullopt;
  std::error_code ec;
  fs::create_directories(thumbs, ec);
  if (ec) return std::nullopt;
  // The tool opens the file this process holds open: the magic link leads to that file whatever
  // its name leads to by now. Its picture takes the descriptor's number for a name, which no other
  // thumbnail made meanwhile in this process shares.
  const fs::path source = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  if (!tool->render(source, thumbs)) return std::nullopt;
  const fs::path produced = thumbs / (source.filename().native() + ".png");
  if (!exists_following_links(produced)) return std::nullopt;
  // A failed rename leaves the content without a thumbnail file; its previews then answer none.
  (void)::rename(produced.c_str(), out.c_str());
  return std::string(hash);
}

}  // namespace

void set_pdf_thumbnailer(PdfThumbnailer* thumbnailer) { g_pdf_thumbnailer.store(thumbnailer); }
PdfThumbnailer* pdf_thumbnailer() { return g_pdf_thumbnailer.load(); }

std::optional<std::string> file_extension(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == ".." || !is_valid_utf8(name)) return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return unicode_lower(name.substr(dot + 1));
}

bool is_thumbnail_image(std::string_view ext) {
  const std::string lower = unicode_lower(ext);
  return lower == "png" || lower == "jpg" || lower == "jpeg";
}

bool has_thumbnail_kind(std::string_view name) {
  const std::string ext = file_extension(name).value_or("");
  return ext == "pdf" || is_thumbnail_image(ext);
}

ThumbnailSize thumbnail_size(std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) return {};
  const double ratio = std::min(static_cast<double>(kThumbnailSide) / w, static_cast<double>(kThumbnailSide) / h);
  const auto side = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(v) * ratio)));
  };
  return {side(w), side(h)};
}

std::optional<std::string> make_thumbnail(int fd, std::string_view name, std::string_view hash,
                                          const fs::path& thumbs) {
  if (!is_content_hash(hash)) return std::nullopt;
  const fs::path out = thumbs / (std::string(hash) + ".png");
  // One thumbnail per content: a content that has one is not decoded again.
  if (exists_following_links(out)) return std::string(hash);
  if (fd < 0 || !has_thumbnail_kind(name)) return std::nullopt;
  // Only a regular file is read: a named pipe would keep the decoder or the tool waiting for a
  // writer while `db` is held.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (g_before_read) g_before_read(name.substr(name.rfind('/') + 1));
  const std::string ext = *file_extension(name);
  if (is_thumbnail_image(ext)) return make_picture_thumbnail(fd, ext, hash, thumbs, out);
  return make_pdf_thumbnail(fd, hash, thumbs, out);
}

namespace thumbs_testing {
void set_before_read(void (*hook)(std::string_view name)) { g_before_read = hook; }
}  // namespace thumbs_testing

Result<std::optional<std::string>> thumbnail_data_url(const fs::path& thumbs, std::string_view hash) {
  // The hash comes from the page: it is checked before any path is built from it.
  if (!is_content_hash(hash)) return std::optional<std::string>();
  const fs::path p = thumbs / (std::string(hash) + ".png");
  if (!exists_following_links(p)) return std::optional<std::string>();
  MORROWEN_TRY(bytes, read_file_bytes(p, SIZE_MAX - 1));
  return std::optional<std::string>("data:image/png;base64," + base64_encode(bytes));
}

Result<std::optional<std::string>> read_blob_text(const fs::path& store_root, std::string_view hash) {
  auto p = blob_path(store_root, hash);
  if (!p.ok() || !exists_following_links(*p)) return std::optional<std::string>();
  // Reading stops one byte past the limit: a longer blob is refused without reading it whole.
  MORROWEN_TRY(bytes, read_file_bytes(*p, kTextPreviewLimit));
  if (bytes.size() > kTextPreviewLimit || !is_valid_utf8(bytes)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace morrowen
