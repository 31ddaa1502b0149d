/*
 * Makes one PNG thumbnail per content hash and reads thumbnails and stored texts back for preview,
 * with its own UTF-8 decoding, lower-casing and base64 encoding. make_thumbnail looks for an
 * existing file, then picks the picture decoder or the PDF tool by extension; both paths end in a
 * rename onto the hash's name. The two preview readers answer an empty optional for absent or
 * unfit content and an error when reading fails. PDFs get thumbnails only once set_pdf_thumbnailer
 * has supplied a tool.
 */
#include "core/thumbs.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "core/app.h"
#include "core/pdf_thumbnailer.h"
#include "core/picture.h"
#include "core/store.h"

namespace morrowen {
namespace fs = std::filesystem;

namespace {

// Not owned: nothing here deletes the tool, so it must outlive any render that has loaded the
// pointer.
std::atomic<PdfThumbnailer*> g_pdf_thumbnailer{nullptr};

// Decodes one UTF-8 sequence at s[i]; answers its length (0 when it is not well-formed).
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  // 0xC0 and 0xC1 could start only overlong forms, and bytes from 0xF5 only values past 0x10FFFF,
  // so neither is a lead byte. E2 82 AC starts with cp = 2, which becomes 0x82 and then 0x20AC (€)
  // as each following byte adds six bits.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads s[i + k] unchecked; a sequence cut off by the end of
  // the text is malformed.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // What the lead byte alone cannot rule out: E0 80 80 decodes to 0, below its minimum of 0x800,
  // F4 90 80 80 decodes to 0x110000, and surrogates are not characters.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// glibc's C.UTF-8 locale carries the Unicode case tables; it is used without touching the
// process's own locale.
locale_t unicode_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t simple_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  if (locale_t loc = unicode_locale()) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
  // Without the locale: at least the letters whose lower case is ASCII or Latin-1.
  if (cp == 0x212A) return U'k';
  if (cp == 0x212B) return 0xE5;
  if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 32;
  return cp;
}

// A character with a case mapping counts as cased even when neither class test claims it. Without
// the locale only ASCII letters do.
bool is_cased(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  locale_t loc = unicode_locale();
  if (!loc) return false;
  const auto w = static_cast<wint_t>(cp);
  return iswupper_l(w, loc) || iswlower_l(w, loc) || towlower_l(w, loc) != w || towupper_l(w, loc) != w;
}

// The final-sigma search in unicode_lower looks through these, so an apostrophe, full stop or
// combining accent does not by itself end a word.
bool is_case_ignorable(char32_t cp) {
  return cp == '\'' || cp == '.' || cp == ':' || cp == '^' || cp == '`' || cp == 0xA8 || cp == 0xAD ||
         cp == 0xAF || cp == 0xB4 || cp == 0xB7 || cp == 0xB8 || cp == 0x2018 || cp == 0x2019 ||
         cp == 0x2024 || cp == 0x2027 || (cp >= 0x300 && cp <= 0x36F);
}

// Fills two parallel vectors: cps[k] came from lens[k] bytes. `lens` is appended to, so it must be
// passed empty. The marker for a stray byte lies above 0x10FFFF and cannot collide with a decoded
// character.
std::vector<char32_t> decode_lossless(std::string_view s, std::vector<std::size_t>& lens) {
  std::vector<char32_t> cps;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t n = utf8_sequence(s, i, cp);
    if (n == 0) {
      cp = 0xFFFFFFFF;  // a stray byte, kept as it is
      n = 1;
    }
    cps.push_back(cp);
    lens.push_back(n);
    i += n;
  }
  return cps;
}

// Reads a whole file, or at most `limit` + 1 bytes of it.
Result<std::string> read_file_bytes(const fs::path& p, std::size_t limit) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error::from_errno(errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit) + 1);
  }
  char buf[65536];
  // Ends once more than `limit` bytes are held. The last chunk is kept whole, so with a limit of
  // 1,000,000 sixteen full reads give 1,048,576 bytes. Callers detect a longer file by size() >
  // limit.
  while (out.size() <= limit) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Error::from_errno(err);
    }
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return out;
}

bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<std::string> make_picture_thumbnail(const fs::path& source, const std::string& ext,
                                                  std::string_view hash, const fs::path& thumbs,
                                                  const fs::path& out) {
  const PictureFormat format = ext == "png" ? PictureFormat::kPng : PictureFormat::kJpeg;
  auto picture = load_scaled_picture(source, format, kMaxThumbnailSourcePixels);
  if (!picture) return std::nullopt;
  std::error_code ec;
  fs::create_directories(thumbs, ec);
  if (ec) return std::nullopt;
  // Written under a temporary name and renamed into place: a thumbnail file that exists is whole,
  // so neither the existence test above nor a preview can take a half-written one.
  std::string tmp_name = ".";
  tmp_name.append(hash).append(".png.morrowen-").append(std::to_string(next_temp_name_number()));
  // In the same folder as `out`, because rename cannot cross filesystems.
  const fs::path tmp = thumbs / tmp_name;
  if (!write_png(tmp, *picture) || ::rename(tmp.c_str(), out.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  return std::string(hash);
}

// The tool is told only the folder, not a file name. Its picture is expected under the source's
// full name plus ".png", so report.pdf gives report.pdf.png, which is then renamed to the hash's
// name.
std::optional<std::string> make_pdf_thumbnail(const fs::path& source, std::string_view hash,
                                              const fs::path& thumbs, const fs::path& out) {
  PdfThumbnailer* tool = pdf_thumbnailer();
  if (!tool) return std::nullopt;
  std::error_code ec;
  fs::create_directories(thumbs, ec);
  if (ec) return std::nullopt;
  if (!tool->render(source, thumbs)) return std::nullopt;
  const std::string name = source.filename().native();
  if (!is_valid_utf8(name)) return std::nullopt;
  const fs::path produced = thumbs / (name + ".png");
  if (!exists_following_links(produced)) return std::nullopt;
  // A failed rename leaves the content without a thumbnail file; its previews then answer none.
  (void)::rename(produced.c_str(), out.c_str());
  return std::string(hash);
}

}  // namespace

void set_pdf_thumbnailer(PdfThumbnailer* thumbnailer) { g_pdf_thumbnailer.store(thumbnailer); }
PdfThumbnailer* pdf_thumbnailer() { return g_pdf_thumbnailer.load(); }

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = utf8_sequence(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Decodes the whole text first, because the form of a Σ depends on the characters on both sides.
// `offset` follows the byte position of cps[i] in `text`, so that a malformed byte can be copied
// through unchanged.
std::string unicode_lower(std::string_view text) {
  std::vector<std::size_t> lens;
  const std::vector<char32_t> cps = decode_lossless(text, lens);
  std::string out;
  out.reserve(text.size());
  std::size_t offset = 0;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp == 0xFFFFFFFF) {
      out += text[offset];
    } else if (cp == 0x130) {
      out += "i\xCC\x87";  // İ: i followed by COMBINING DOT ABOVE
    } else if (cp == 0x3A3) {
      // Σ is ς at the end of a word: after a cased letter and not before one.
      auto cased_at = [&](std::size_t j) { return cps[j] != 0xFFFFFFFF && is_cased(cps[j]); };
      bool before = false;
      for (std::size_t j = i; j-- > 0;) {
        if (cps[j] != 0xFFFFFFFF && is_case_ignorable(cps[j])) continue;
        before = cased_at(j);
        break;
      }
      bool after = false;
      for (std::size_t j = i + 1; j < cps.size(); ++j) {
        if (cps[j] != 0xFFFFFFFF && is_case_ignorable(cps[j])) continue;
        after = cased_at(j);
        break;
      }
      // In "ΑΣ." the full stop is skipped and nothing cased follows, so Σ becomes ς; in "ΑΣ.Α" the
      // search reaches the second Α and gives σ. A lone Σ also gives σ.
      append_utf8(out, before && !after ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, simple_lower(cp));
    }
    offset += lens[i];
  }
  return out;
}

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

// 1000 × 500 takes the ratio 0.256 and gives 256 × 128. For 4000 × 3 the height comes to 0.192,
// rounds to 0 and is raised to 1. A zero side gives 0 × 0.
ThumbnailSize thumbnail_size(std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) return {};
  const double ratio = std::min(static_cast<double>(kThumbnailSide) / w, static_cast<double>(kThumbnailSide) / h);
  const auto side = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(v) * ratio)));
  };
  return {side(w), side(h)};
}

// The hash is checked before it becomes part of a path. An existing thumbnail is answered before
// the source's name is looked at, so neither its extension nor its presence matters then.
std::optional<std::string> make_thumbnail(const fs::path& source, std::string_view hash, const fs::path& thumbs) {
  if (!is_content_hash(hash)) return std::nullopt;
  const fs::path out = thumbs / (std::string(hash) + ".png");
  // One thumbnail per content: a content that has one is not decoded again.
  if (exists_following_links(out)) return std::string(hash);
  const std::string ext = file_extension(source.filename().native()).value_or("");
  if (is_thumbnail_image(ext)) return make_picture_thumbnail(source, ext, hash, thumbs, out);
  if (ext == "pdf") return make_pdf_thumbnail(source, hash, thumbs, out);
  return std::nullopt;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char keep bytes from 0x80 up from being sign-extended over their
    // neighbours.
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes left over are filled up with zero bits and "=": a lone 0x4D gives v =
  // 0x4D0000, indexes 19 and 16, and so "TQ==".
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::optional<std::string>> thumbnail_data_url(const App& app, std::string_view hash) {
  // The hash comes from the page: it is checked before any path is built from it.
  if (!is_content_hash(hash)) return std::optional<std::string>();
  const fs::path p = app.st().thumbs_dir / (std::string(hash) + ".png");
  if (!exists_following_links(p)) return std::optional<std::string>();
  // The largest limit whose one extra byte still fits in size_t, so in effect the whole file is
  // read.
  MORROWEN_TRY(bytes, read_file_bytes(p, SIZE_MAX - 1));
  return std::optional<std::string>("data:image/png;base64," + base64_encode(bytes));
}

Result<std::optional<std::string>> read_blob_text(const App& app, std::string_view hash) {
  auto p = blob_path(app.st().blob_store->root, hash);
  if (!p.ok() || !exists_following_links(*p)) return std::optional<std::string>();
  // Reading stops one byte past the limit: a longer blob is refused without reading it whole.
  MORROWEN_TRY(bytes, read_file_bytes(*p, kTextPreviewLimit));
  // Exactly 1,000,000 bytes still pass. The size is tested first, so a blob over the limit is not
  // validated.
  if (bytes.size() > kTextPreviewLimit || !is_valid_utf8(bytes)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace morrowen
