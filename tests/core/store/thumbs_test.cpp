/*
 * Exercises the making of thumbnails from pictures and PDFs, their return as data URLs, and the
 * reading of stored blobs as preview text. The helpers at the top build the inputs: pictures with
 * chosen sample values, PNG files put together chunk by chunk, and small files that announce very
 * large pictures. A typical test writes a source, hands its open descriptor, its name and a hash
 * to make_thumbnail, and then checks the header or the decoded pixels of "<hash>.png". The hashes
 * here are mostly invented labels that do not match the content, but each new source needs a new
 * one, because a thumbnail that exists under a hash is reused. PDF tests go through a registered
 * tool, which is shared by the process and cleared by their fixture.
 */
#include "core/store/thumbs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/base_fd.h"
#include "core/pdf_thumbnailer.h"
#include "core/store/picture.h"
#include "core/store/store.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace morrowen {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Well formed for the digits 0-9 and a-f; an upper-case letter gives a hash of the right length
// that must be refused.
std::string hash_of(char digit) { return std::string(64, digit); }
// The n-th of sixteen distinct content hashes.
std::string nth_hash(int n) { return std::string(64, "0123456789abcdef"[n % 16]); }

// With the error code a missing folder gives an empty list instead of an exception, so tests can
// ask for "nothing there" even when no thumbnail folder was made. Sorting is needed because
// directory order is unspecified.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// make_thumbnail of the file at `p`, opened as a moment opens it: without following a link at its
// name, and without waiting for a pipe's writer.
std::optional<std::string> thumbnail_of(const fs::path& p, std::string_view hash, const fs::path& thumbs) {
  const UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  return make_thumbnail(fd.get(), p.filename().native(), hash, thumbs);
}

// The PNG picture at `p`, decoded (none when it cannot be).
std::optional<Picture> decode_png(const fs::path& p) {
  // This goes through the project's own loader, so it checks pixels but is no independent witness
  // of the file format; png_header reads the bytes directly for that.
  const UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  return load_scaled_picture(fd.get(), PictureFormat::kPng, kMaxThumbnailSourcePixels);
}

// A picture whose samples come from f(x, y, channel).
Picture make_picture(std::uint32_t w, std::uint32_t h, int channels, int depth,
                     const std::function<unsigned(std::uint32_t, std::uint32_t, int)>& f) {
  Picture p;
  p.width = w;
  p.height = h;
  p.channels = channels;
  p.bit_depth = depth;
  // row_bytes takes no arguments and works from the fields, so width, channels and depth have to
  // be set before this line.
  p.pixels.resize(p.row_bytes() * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) {
        // Rows are packed without padding. With w = 4 and 3 channels, the first sample of x = 1, y
        // = 2 is (2 * 4 + 1) * 3 = 27. Widening y first keeps the product from wrapping at 32
        // bits.
        const std::size_t i = (std::size_t{y} * w + x) * channels + c;
        if (depth == 16) {
          // A 16-bit sample takes two bytes in the machine's own order, hence the doubled index.
          // Copying with memcpy avoids a write through a cast pointer into a byte buffer.
          const auto v = static_cast<std::uint16_t>(f(x, y, c));
          std::memcpy(p.pixels.data() + i * 2, &v, 2);
        } else {
          p.pixels[i] = static_cast<std::uint8_t>(f(x, y, c));
        }
      }
    }
  }
  return p;
}

void write_test_png(const fs::path& p, std::uint32_t w, std::uint32_t h, int channels = 3, int depth = 8) {
  fs::create_directories(p.parent_path());
  // The remainder keeps samples below 200, so they fit either depth. A failing ASSERT_ leaves only
  // this helper; the calling test is marked as failed but runs on.
  ASSERT_TRUE(write_png(p, make_picture(w, h, channels, depth, [](auto x, auto y, int c) { return (x + y + c) % 200; })));
}

void write_test_jpeg(const fs::path& p, std::uint32_t w, std::uint32_t h, int channels = 3,
                     const std::function<unsigned(std::uint32_t, std::uint32_t, int)>& f =
                         [](auto x, auto y, int c) { return (x * 3 + y + c * 50) % 256; },
                     bool progressive = false) {
  fs::create_directories(p.parent_path());
  FILE* out = std::fopen(p.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  // The error handler has to be in place before the compressor is created. The library's standard
  // one ends the process on a fatal error, so a mistake in this helper stops the whole run.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, out);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = channels;
  // Chosen by the channel count: 1 is grey, 4 is CMYK, anything else is taken as RGB.
  // jpeg_set_defaults works from this field, so it must be set first.
  cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : channels == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  // Changes the scan plan that the defaults laid down, so it has to stand after them and before
  // compression starts.
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(std::size_t{w} * channels);
  // The library moves next_scanline on with each row it accepts; the loop has no counter of its
  // own.
  while (cinfo.next_scanline < h) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) row[x * channels + c] = static_cast<unsigned char>(f(x, cinfo.next_scanline, c));
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  // Finishing writes out what is still buffered, so it must come before the file is closed.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(out);
}

// The initial values stand for "no readable header". The colour type starts at -1 because 0 is a
// real one, plain grey.
struct PngHeader {
  std::uint32_t width = 0, height = 0;
  int depth = 0, colour_type = -1;
};

PngHeader png_header(const fs::path& p) {
  const std::string b = read_file(p);
  PngHeader h;
  // A signature of 8 bytes and a header chunk of 4 + 4 + 13 + 4 bytes make 33; anything shorter
  // cannot hold a complete header.
  if (b.size() < 33 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || b.compare(12, 4, "IHDR") != 0) return h;
  // The casts to unsigned char matter where char is signed: a byte of 0x80 or more would otherwise
  // fill the higher bytes with ones. The first byte is widened before its shift by 24 to stay out
  // of the sign bit of an int.
  auto be32 = [&](std::size_t i) {
    return (std::uint32_t{static_cast<unsigned char>(b[i])} << 24) | (static_cast<unsigned char>(b[i + 1]) << 16) |
           (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
  };
  // The header's data begins after the signature, the length and the type, 8 + 4 + 4 = 16. Width
  // and height take four bytes each, which puts the depth at 24 and the colour type at 25.
  h.width = be32(16);
  h.height = be32(20);
  h.depth = static_cast<unsigned char>(b[24]);
  h.colour_type = static_cast<unsigned char>(b[25]);
  return h;
}

std::uint32_t crc32(std::string_view s) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char ch : s) {
    c ^= ch;
    // The term 0 - (c & 1) is all ones when the lowest bit is set and zero otherwise, so the
    // polynomial is mixed in or left out without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string png_chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  // The length counts the data alone, while the checksum covers type and data together but not the
  // length.
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32(body));
}

// A well-formed header announcing w × h grey pixels, followed by a tiny zlib stream.
std::string png_bomb(std::uint32_t w, std::uint32_t h) {
  // The explicit lengths here and below keep the zero bytes, at which a plain literal would end.
  // Since png_chunk adds correct checksums, a refusal cannot be put down to a damaged chunk.
  const std::string ihdr = be32(w) + be32(h) + std::string("\x08\x00\x00\x00\x00", 5);
  const std::string idat("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", idat) + png_chunk("IEND", "");
}

// A flat mid-grey baseline JPEG of w × h pixels, written by hand so that even 200 megapixels stay
// small and quick: one component, and every 8 × 8 block coded as "DC unchanged, end of block" with
// one-bit Huffman codes (two bits a block, all zero).
std::string flat_grey_jpeg(std::uint16_t w, std::uint16_t h) {
  std::string b;
  const auto put16 = [&](unsigned v) {
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v & 0xff));
  };
  // A segment's length counts its own two bytes but not the marker, which is why each sum passed
  // in starts with 2: the quantisation table has 2 + 1 + 64 = 67.
  const auto marker = [&](unsigned char m, unsigned length) {
    b.push_back('\xff');
    b.push_back(static_cast<char>(m));
    put16(length);
  };
  b += "\xff\xd8";  // start of image
  marker(0xdb, 2 + 1 + 64);  // quantisation table 0: all ones
  b.push_back(0);
  b.append(64, '\x01');
  marker(0xc0, 2 + 6 + 3);  // baseline frame: 8 bits, h × w, one component (id 1, 1×1, table 0)
  b.push_back(8);
  put16(h);
  put16(w);
  b += std::string("\x01\x01\x11\x00", 4);
  for (unsigned char table : {0x00, 0x10}) {  // DC table 0, AC table 0: symbol 0 with the code "0"
    marker(0xc4, 2 + 1 + 16 + 1);
    b.push_back(static_cast<char>(table));
    // The table first says how many codes there are of each length from 1 to 16 bits: one of a
    // single bit, then fifteen zeros. The one symbol follows.
    b.push_back(1);
    b.append(15, '\0');
    b.push_back(0);
  }
  marker(0xda, 2 + 1 + 2 + 3);  // scan: component 1 with tables 0/0, coefficients 0 to 63
  b += std::string("\x01\x01\x00\x00\x3f\x00", 6);
  // Partial blocks at the right and bottom edges count as whole ones. For 20000 × 10000 this is
  // 2500 * 1250 = 3,125,000 blocks, or 6,250,000 bits, and so 781,250 bytes of scan data.
  const std::uint64_t blocks = std::uint64_t{(w + 7u) / 8u} * ((h + 7u) / 8u);
  const std::uint64_t bits = 2 * blocks;
  b.append(bits / 8, '\0');
  // Three blocks would use 6 bits, and 0xff >> 6 = 0x03 leaves those six at zero and sets the last
  // two. When the bits fill whole bytes no padding byte is written.
  if (bits % 8) b.push_back(static_cast<char>(0xff >> (bits % 8)));  // padded with one bits
  b += "\xff\xd9";  // end of image
  return b;
}

// A zlib stream of stored (uncompressed) blocks.
std::string zlib_stored(std::string_view data) {
  std::string out("\x78\x01", 2);
  std::size_t i = 0;
  // The loop body runs at least once, so empty data still gets the final block that a valid stream
  // needs.
  do {
    // A stored block has 16 bits for its length, so longer data is split at 65535 bytes.
    const std::size_t n = std::min<std::size_t>(data.size() - i, 65535);
    const bool last = i + n == data.size();
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(n >> 8);
    // The length is repeated with all its bits inverted, both times low byte first: n = 10 gives
    // 0a 00 f5 ff.
    out += static_cast<char>(~n & 0xff);
    out += static_cast<char>((~n >> 8) & 0xff);
    out.append(data.substr(i, n));
    i += n;
  } while (i < data.size());
  // This is the Adler-32 checksum: a starts at 1 and adds up the bytes, b adds up the values of a.
  // It covers the uncompressed data and is appended high byte first, unlike the block lengths.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return out + be32((b << 16) | a);
}

// A PNG from raw IHDR fields, extra chunks before IDAT and unfiltered rows.
std::string raw_png(std::uint32_t w, std::uint32_t h, int depth, int colour_type,
                    const std::vector<std::pair<std::string, std::string>>& chunks, const std::vector<std::string>& rows) {
  std::string ihdr = be32(w) + be32(h);
  ihdr += static_cast<char>(depth);
  ihdr += static_cast<char>(colour_type);
  ihdr += std::string(3, '\0');
  std::string data;
  // Each row is preceded by its filter type, 0 for unfiltered, so the row bytes given by a test
  // reach the decoder unchanged.
  for (const auto& r : rows) data += '\0' + r;
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr);
  // Written in the order given, which is up to the caller: PNG wants a palette before the
  // transparency that refers to it.
  for (const auto& [type, body] : chunks) png += png_chunk(type, body);
  return png + png_chunk("IDAT", zlib_stored(data)) + png_chunk("IEND", "");
}

TEST(FileExtension, FollowsTheLastDotOfTheLastComponent) {
  // No extension and an empty one are different answers: "noext" has none, "trailing." has "". A
  // dot that opens the last component starts no extension, so ".png" has none, while
  // ".hidden.Jpeg" has a second dot that counts. A name that is not valid UTF-8 has none either.
  struct Case {
    const char* name;
    std::optional<std::string> ext;
  } cases[] = {
      {"photo.png", "png"},
      {"PHOTO.JPG", "jpg"},
      {"archive.tar.gz", "gz"},
      {"dir.d/notes.TXT", "txt"},
      {"dir.d/README", std::nullopt},
      {"noext", std::nullopt},
      {".png", std::nullopt},
      {".gitignore", std::nullopt},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {"", std::nullopt},
      {"trailing.", ""},
      {"...", ""},
      {".hidden.Jpeg", "jpeg"},
      {"bad\xff.png", std::nullopt},
      {"kelvin.\xe2\x84\xaapg", "kpg"},             // U+212A KELVIN SIGN lower-cases to ASCII k
      {"x.\xc3\x84\xc3\x96", "\xc3\xa4\xc3\xb6"},    // ÄÖ → äö
      {"x.\xc4\xb0", "i\xcc\x87"},                   // İ → i + COMBINING DOT ABOVE
      {"x.\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82"},  // ΣΑΣ → σας (final sigma)
  };
  for (const auto& c : cases) EXPECT_EQ(file_extension(c.name), c.ext) << c.name;
}

TEST(IsThumbnailImage, LowerCasesBeforeComparing) {
  // The comparison is exact after lower-casing, so the trailing space in "jpg " is enough to
  // refuse it. The Kelvin sign becomes a plain k, which gives "kpg" and no match. PDF is not a
  // picture here; those files go to the registered tool.
  struct Case {
    const char* ext;
    bool image;
  } cases[] = {{"png", true}, {"PNG", true}, {"Jpeg", true}, {"jpg", true}, {"gif", false},
               {"", false},   {"jpg ", false}, {"pdf", false}, {"\xe2\x84\xaaPG", false}};
  for (const auto& c : cases) EXPECT_EQ(is_thumbnail_image(c.ext), c.image) << c.ext;
}

TEST(ThumbnailSize, FitsIntoTheBoxRoundingHalvesUp) {
  // The longer side becomes 256 and the other follows. For 3 × 2 it is 2 * 256 / 3 = 170.67, so
  // 171; for 512 × 3 it is exactly 1.5, so 2. For 1000 × 1 the result 0.256 would round to 0 and
  // is raised to 1. Small pictures are enlarged, as 1 × 1 shows.
  struct Case {
    std::uint32_t w, h, tw, th;
  } cases[] = {
      {1000, 500, 256, 128}, {100, 50, 256, 128}, {1, 1000, 1, 256},   {256, 256, 256, 256},
      {3, 2, 256, 171},      {2, 3, 171, 256},    {1000, 1, 256, 1},   {512, 3, 256, 2},
      {6000, 4000, 256, 171}, {1, 1, 256, 256},   {65535, 1, 256, 1},
  };
  for (const auto& c : cases) {
    const ThumbnailSize s = thumbnail_size(c.w, c.h);
    EXPECT_EQ(s.width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.th) << c.w << "x" << c.h;
  }
}

struct ThumbFixture : ::testing::Test {
  TempDir dir;
  // Only the path is set here. The folder is not created, so making the first thumbnail has to
  // create it as well.
  fs::path thumbs = dir / "thumbs";
};

TEST_F(ThumbFixture, PicturesAreScaledToFitAndKeepTheirColourType) {
  // The colour types are PNG's own numbers: 0 grey, 2 RGB, 4 grey with alpha, 6 RGBA. Depth is
  // kept too, so a 16-bit source gives a 16-bit thumbnail. The last case rounds 50 * 256 / 1000 =
  // 12.8 up to 13.
  struct Case {
    const char* file;
    std::uint32_t w, h;
    int channels, depth;
    std::uint32_t tw, th;
    int colour_type;
  } cases[] = {
      {"wide.png", 1000, 500, 3, 8, 256, 128, 2},
      {"small.png", 100, 50, 3, 8, 256, 128, 2},
      {"thin.png", 1, 1000, 3, 8, 1, 256, 2},
      {"exact.png", 256, 256, 3, 8, 256, 256, 2},
      {"grey.png", 300, 600, 1, 8, 128, 256, 0},
      {"grey-alpha.png", 40, 40, 2, 8, 256, 256, 4},
      {"rgba.png", 512, 512, 4, 8, 256, 256, 6},
      {"deep.png", 700, 350, 3, 16, 256, 128, 2},
      {"deep-grey.png", 10, 10, 1, 16, 256, 256, 0},
      {"photo.jpg", 1000, 500, 3, 8, 256, 128, 2},
      {"photo-small.jpeg", 100, 50, 3, 8, 256, 128, 2},
      {"grey.jpg", 50, 1000, 1, 8, 13, 256, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path src = dir / "pics" / c.file;
    if (std::string_view(c.file).ends_with(".png")) {
      write_test_png(src, c.w, c.h, c.channels, c.depth);
    } else {
      write_test_jpeg(src, c.w, c.h, c.channels);
    }
    // A hash of its own for each case, since a repeated one would be answered from the thumbnail
    // made earlier. nth_hash starts over after sixteen, which is enough for these twelve.
    const std::string h = nth_hash(n++);
    EXPECT_EQ(thumbnail_of(src, h, thumbs), h) << c.file;
    const PngHeader out = png_header(thumbs / (h + ".png"));
    EXPECT_EQ(out.width, c.tw) << c.file;
    EXPECT_EQ(out.height, c.th) << c.file;
    EXPECT_EQ(out.depth, c.depth) << c.file;
    EXPECT_EQ(out.colour_type, c.colour_type) << c.file;
  }
  EXPECT_EQ(names_in(thumbs).size(), std::size(cases)) << "no temporary is left beside the thumbnails";
}

TEST_F(ThumbFixture, PaletteLowDepthCmykAndProgressivePictures) {
  // Palette red/green with green transparent: RGBA.
  const std::string pal = raw_png(4, 2, 8, 3, {{"PLTE", std::string("\xff\x00\x00\x00\xff\x00", 6)}, {"tRNS", std::string("\xff\x00", 2)}},
                                  {std::string("\0\0\1\1", 4), std::string("\0\0\1\1", 4)});
  // Palette without transparency: RGB.
  const std::string opaque = raw_png(4, 2, 8, 3, {{"PLTE", std::string("\xff\x00\x00\x00\xff\x00", 6)}},
                                     {std::string("\0\0\1\1", 4), std::string("\0\0\1\1", 4)});
  // One bit per pixel grey: 8-bit grey.
  const std::string bits = raw_png(8, 2, 1, 0, {}, {"\xf0", "\xf0"});
  struct Case {
    const char* name;
    std::string bytes;
    int colour_type, depth;
  } cases[] = {{"palette-alpha.png", pal, 6, 8}, {"palette.png", opaque, 2, 8}, {"bits.png", bits, 0, 8}};
  int n = 0;
  for (const auto& c : cases) {
    write_file(dir / c.name, c.bytes);
    const std::string h = nth_hash(n++);
    ASSERT_EQ(thumbnail_of(dir / c.name, h, thumbs), h) << c.name;
    const PngHeader out = png_header(thumbs / (h + ".png"));
    EXPECT_EQ(out.colour_type, c.colour_type) << c.name;
    EXPECT_EQ(out.depth, c.depth) << c.name;
    EXPECT_EQ(out.width, 256u) << c.name;
  }
  // The first case, the palette with transparency. Its 4 × 2 pixels become 256 × 128, so each
  // source pixel covers 64 columns; column 10 lies in the first one and column 250 in the last,
  // away from the colour edge in the middle.
  auto alpha = decode_png(thumbs / (nth_hash(0) + ".png"));
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->pixels[(10 * 256 + 10) * 4 + 0], 255);  // opaque red on the left
  EXPECT_EQ(alpha->pixels[(10 * 256 + 10) * 4 + 3], 255);
  EXPECT_EQ(alpha->pixels[(10 * 256 + 250) * 4 + 3], 0);  // transparent on the right

  // CMYK as Adobe writes it (inverted): cyan ink on the left, none on the right.
  write_test_jpeg(dir / "cmyk.jpg", 64, 32, 4, [](std::uint32_t x, std::uint32_t, int c) -> unsigned {
    // In the inverted form 0 is full ink and 255 is none. The left half thus has cyan alone, which
    // takes away red and leaves green and blue.
    return (c == 0 && x < 32) ? 0 : 255;
  });
  const std::string h = nth_hash(5);
  ASSERT_EQ(thumbnail_of(dir / "cmyk.jpg", h, thumbs), h);
  EXPECT_EQ(png_header(thumbs / (h + ".png")).colour_type, 2);
  auto rgb = decode_png(thumbs / (h + ".png"));
  ASSERT_TRUE(rgb);
  // The bounds leave room for the loss in JPEG coding and colour conversion. Columns 20 and 230
  // are far from the edge at 128.
  EXPECT_LT(rgb->pixels[(60 * 256 + 20) * 3 + 0], 20);
  EXPECT_GT(rgb->pixels[(60 * 256 + 20) * 3 + 1], 235);
  EXPECT_GT(rgb->pixels[(60 * 256 + 230) * 3 + 0], 235);

  // The wanted height is 1500 * 256 / 3000 = 128, the same as for a baseline file of this shape.
  write_test_jpeg(dir / "progressive.jpg", 3000, 1500, 3, [](auto x, auto y, int c) { return (x + y + c) % 256; }, true);
  const std::string hp = nth_hash(6);
  ASSERT_EQ(thumbnail_of(dir / "progressive.jpg", hp, thumbs), hp);
  EXPECT_EQ(png_header(thumbs / (hp + ".png")).height, 128u);
}

TEST_F(ThumbFixture, ScalingAveragesColoursAndIgnoresTransparentPixels) {
  // Left half red, right half blue; the two right-most columns are fully transparent green.
  const fs::path src = dir / "halves.png";
  ASSERT_TRUE(write_png(src, make_picture(1024, 512, 4, 8, [](std::uint32_t x, std::uint32_t, int c) -> unsigned {
                          // For these columns the alpha channel is 0 as well, so the green is
                          // present in the samples but must not be seen in the result.
                          if (x >= 1022) return c == 1 ? 255 : 0;
                          if (c == 3) return 255;
                          return (x < 512) ? (c == 0 ? 255 : 0) : (c == 2 ? 255 : 0);
                        })));
  const std::string h = hash_of('a');
  ASSERT_EQ(thumbnail_of(src, h, thumbs), h);
  auto pic = decode_png(thumbs / (h + ".png"));
  ASSERT_TRUE(pic);
  ASSERT_EQ(pic->width, 256u);
  auto px = [&](std::uint32_t x, std::uint32_t y, int c) { return pic->pixels[(y * pic->width + x) * 4 + c]; };
  // Each output column stands for 1024 / 256 = 4 source columns: column 10 for 40 to 43, all red,
  // and column 200 for 800 to 803, all blue.
  EXPECT_EQ(px(10, 10, 0), 255);
  EXPECT_EQ(px(10, 10, 2), 0);
  EXPECT_EQ(px(200, 100, 0), 0);
  EXPECT_EQ(px(200, 100, 2), 255);
  // The last column mixes two opaque blue columns with two transparent green ones: half-covered
  // pure blue, no green and no darkening.
  EXPECT_EQ(px(255, 100, 1), 0);
  // Colours have to be weighted by their alpha. A plain mean of the four columns would give about
  // 127 for blue and as much for green.
  EXPECT_EQ(px(255, 100, 2), 255);
  // Alpha itself is a plain mean, (255 + 255 + 0 + 0) / 4 = 127.5, and the tolerance accepts
  // either rounding.
  EXPECT_NEAR(px(255, 100, 3), 128, 1);
}

TEST_F(ThumbFixture, LargeJpegIsReducedToTheBox) {
  const fs::path src = dir / "IMG_0001.JPG";
  write_test_jpeg(src, 6000, 4000, 3, [](std::uint32_t x, std::uint32_t, int c) -> unsigned {
    return x < 3000 ? (c == 0 ? 250 : 5) : (c == 2 ? 250 : 5);
  });
  const std::string h = hash_of('b');
  ASSERT_EQ(thumbnail_of(src, h, thumbs), h);
  const PngHeader out = png_header(thumbs / (h + ".png"));
  EXPECT_EQ(out.width, 256u);
  EXPECT_EQ(out.height, 171u);
  auto pic = decode_png(thumbs / (h + ".png"));
  ASSERT_TRUE(pic);
  // The tolerance of 6 allows for lossy coding. Both samples lie well inside their halves, which
  // meet at column 128.
  EXPECT_NEAR(pic->pixels[(50 * 256 + 20) * 3 + 0], 250, 6);
  EXPECT_NEAR(pic->pixels[(50 * 256 + 230) * 3 + 2], 250, 6);
}

// A JPEG is decoded at an eighth of its size when that still covers the thumbnail, so the pixel
// budget is measured there: a 200-megapixel photo gets its thumbnail. A PNG is decoded at its own
// size and keeps the budget.
TEST_F(ThumbFixture, HugeJpegsAreMeasuredAtTheirReducedSize) {
  // An eighth of 20000 × 10000 is 2500 × 1250, which still covers 256 × 128. The small case is the
  // opposite: an eighth of 64 × 48 would be 8 × 6, far less than the 256 × 192 wanted. For the
  // widest, 4000 * 256 / 65500 = 15.6 rounds to 16.
  struct Case {
    const char* name;
    std::uint16_t w, h;
    std::uint32_t tw, th;
  } cases[] = {
      {"small.jpg", 64, 48, 256, 192},
      {"200-megapixels.jpg", 20000, 10000, 256, 128},
      {"widest.jpg", 65500, 4000, 256, 16},  // the widest the JPEG decoder takes
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string bytes = flat_grey_jpeg(c.w, c.h);
    EXPECT_LT(bytes.size(), 2'000'000u) << c.name;
    write_file(dir / c.name, bytes);
    const std::string h = nth_hash(n++);
    ASSERT_EQ(thumbnail_of(dir / c.name, h, thumbs), h) << c.name;
    const PngHeader out = png_header(thumbs / (h + ".png"));
    EXPECT_EQ(out.width, c.tw) << c.name;
    EXPECT_EQ(out.height, c.th) << c.name;
    auto pic = decode_png(thumbs / (h + ".png"));
    ASSERT_TRUE(pic) << c.name;
    EXPECT_EQ(pic->channels, 1) << c.name;
    // With no coefficient set, the blocks decode to the middle of the 8-bit range, 128; the sample
    // is taken from the middle of the picture.
    EXPECT_NEAR(pic->pixels[pic->pixels.size() / 2], 128, 1) << c.name;
  }
  // The same size as a PNG is still refused from its header.
  write_file(dir / "200-megapixels.png", png_bomb(20000, 10000));
  EXPECT_EQ(thumbnail_of(dir / "200-megapixels.png", nth_hash(n++), thumbs), std::nullopt);
}

TEST_F(ThumbFixture, OnlyPngJpgAndJpegNamesArePictures) {
  // The name alone decides. The refused names hold valid PNG data too, but ".png" is a hidden name
  // without an extension, "png" has no dot, and "picture.png.txt" ends in something else.
  struct Case {
    const char* name;
    bool thumbnail;
  } cases[] = {
      {"CAPS.PNG", true}, {"Mixed.JpEg", true}, {".png", false}, {"Photo.JPG.png", true},
      {"png", false},     {"picture.gif", false}, {"picture.png.txt", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path src = dir / "by-name" / c.name;
    // The content matches what the lower-cased extension promises.
    if (file_extension(c.name) == "jpeg") {
      write_test_jpeg(src, 20, 10);
    } else {
      write_test_png(src, 20, 10);
    }
    const std::string h = nth_hash(n++);
    EXPECT_EQ(thumbnail_of(src, h, thumbs).has_value(), c.thumbnail) << c.name;
    EXPECT_EQ(fs::exists(thumbs / (h + ".png")), c.thumbnail) << c.name;
  }
}

TEST_F(ThumbFixture, BadPicturesGiveNoThumbnailAndLeaveNothingBehind) {
  std::string good_png;
  {
    write_test_png(dir / "good.png", 64, 64);
    good_png = read_file(dir / "good.png");
  }
  std::string good_jpeg;
  {
    write_test_jpeg(dir / "good.jpg", 64, 64);
    good_jpeg = read_file(dir / "good.jpg");
  }
  // The inputs fail at different stages. The two swapped files show that the name picks the
  // decoder, not the content. Forty bytes hold the complete 33-byte header and a piece of the next
  // chunk. Byte 30 belongs to the header's checksum, which takes bytes 29 to 32. The last file
  // announces four million pixels and brings hardly any data.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty.png", ""},
      {"empty.jpg", ""},
      {"text.png", "not a picture at all"},
      {"jpeg-inside.png", good_jpeg},
      {"png-inside.jpg", good_png},
      {"truncated.png", good_png.substr(0, good_png.size() / 2)},
      {"truncated.jpg", good_jpeg.substr(0, good_jpeg.size() / 2)},
      {"header-only.png", good_png.substr(0, 40)},
      {"flipped-crc.png", [&] { std::string b = good_png; b[30] ^= 0x40; return b; }()},
      {"bomb.png", png_bomb(30000, 30000)},
      {"wide-bomb.png", png_bomb(200000, 1)},
      {"short-data.png", png_bomb(2000, 2000)},
  };
  int n = 0;
  for (const auto& c : cases) {
    write_file(dir / "bad" / c.name, c.bytes);
    EXPECT_EQ(thumbnail_of(dir / "bad" / c.name, nth_hash(n++), thumbs), std::nullopt) << c.name;
  }
  // Checked once after all cases, so it covers half-written thumbnails and temporaries from any of
  // them.
  EXPECT_TRUE(names_in(thumbs).empty());
}

TEST_F(ThumbFixture, ExistingThumbnailIsReusedWithoutDecoding) {
  const fs::path a = dir / "a.png";
  write_test_png(a, 300, 300);
  const std::string h = hash_of('c');
  ASSERT_EQ(thumbnail_of(a, h, thumbs), h);
  const std::string first = read_file(thumbs / (h + ".png"));
  // The same content stored again from elsewhere: its picture is not looked at.
  const fs::path b = dir / "elsewhere/b.jpg";
  // The name asks for the JPEG decoder and the content would make it fail, so getting the hash
  // back proves that the existing thumbnail was found first.
  write_file(b, "not even a jpeg");
  EXPECT_EQ(thumbnail_of(b, h, thumbs), h);
  EXPECT_EQ(read_file(thumbs / (h + ".png")), first);
  EXPECT_EQ(names_in(thumbs), std::vector<std::string>{h + ".png"});
}

TEST_F(ThumbFixture, MalformedHashMakesNoFile) {
  const fs::path a = dir / "a.png";
  write_test_png(a, 10, 10);
  // With ".png" added this would land beside the thumbnail folder, at the path checked at the end.
  EXPECT_EQ(thumbnail_of(a, "../escape", thumbs), std::nullopt);
  EXPECT_EQ(thumbnail_of(a, hash_of('A'), thumbs), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "escape.png"));
}

// Writes what a PDF tool would, under the name the tool uses.
class FakePdfTool final : public PdfThumbnailer {
 public:
  // The third mode reports success without leaving a file, which a caller that trusts the return
  // value alone would take for a thumbnail.
  enum class Mode { kWrites, kFails, kWritesNothing };
  explicit FakePdfTool(Mode mode) : mode_(mode) {}
  bool render(const fs::path& source, const fs::path& out_dir) override {
    ++calls;
    read.push_back(read_file(source));
    // The output is named after the source path that the tool was handed, so make_thumbnail has to
    // look for it under that name before renaming it.
    if (mode_ == Mode::kWrites) write_file(out_dir / (source.filename().string() + ".png"), "fake png");
    return mode_ != Mode::kFails;
  }
  int calls = 0;
  std::vector<std::string> read;  // what the tool found at the path it was given, call by call

 private:
  Mode mode_;
};

struct PdfFixture : ThumbFixture {
  // The registered tool is a local variable of the test body. Clearing it here also covers tests
  // that an ASSERT_ left early, so that the next test does not reach a tool that is already
  // destroyed.
  ~PdfFixture() override { set_pdf_thumbnailer(nullptr); }
};

TEST_F(PdfFixture, ToolOutputIsRenamedToTheContentHash) {
  FakePdfTool tool(FakePdfTool::Mode::kWrites);
  set_pdf_thumbnailer(&tool);
  // The upper-case extension has to be recognised as well, and the space in the name must reach
  // the tool intact.
  write_file(dir / "docs/Report 2024.PDF", "%PDF-1.4");
  const std::string h = hash_of('d');
  EXPECT_EQ(thumbnail_of(dir / "docs/Report 2024.PDF", h, thumbs), h);
  EXPECT_EQ(names_in(thumbs), std::vector<std::string>{h + ".png"});
  EXPECT_EQ(read_file(thumbs / (h + ".png")), "fake png");
  EXPECT_EQ(thumbnail_of(dir / "docs/Report 2024.PDF", h, thumbs), h);
  EXPECT_EQ(tool.calls, 1) << "a content with a thumbnail is not rendered again";
}

TEST_F(PdfFixture, FailingOrMissingToolGivesNone) {
  write_file(dir / "doc.pdf", "%PDF-1.4");
  // Has to run before the first registration below; the fixture clears the tool after each test,
  // so none is set at this point.
  EXPECT_EQ(thumbnail_of(dir / "doc.pdf", hash_of('1'), thumbs), std::nullopt) << "no tool registered";
  FakePdfTool fails(FakePdfTool::Mode::kFails);
  set_pdf_thumbnailer(&fails);
  EXPECT_EQ(thumbnail_of(dir / "doc.pdf", hash_of('2'), thumbs), std::nullopt);
  FakePdfTool silent(FakePdfTool::Mode::kWritesNothing);
  set_pdf_thumbnailer(&silent);
  EXPECT_EQ(thumbnail_of(dir / "doc.pdf", hash_of('3'), thumbs), std::nullopt);
  EXPECT_TRUE(names_in(thumbs).empty());
}

// The decoder and the PDF tool read the file the caller opened, from its start, whatever its name
// leads to by now: another picture renamed over it, or a link to someone else's file.
TEST_F(PdfFixture, TheOpenFileIsReadWhateverItsNameLeadsToNow) {
  FakePdfTool tool(FakePdfTool::Mode::kWrites);
  set_pdf_thumbnailer(&tool);
  // The two pictures are flat with different values, 7 and 200, so a single decoded pixel tells
  // which of them was read.
  ASSERT_TRUE(write_png(dir / "photo.png", make_picture(4, 4, 3, 8, [](auto, auto, int) { return 7u; })));
  ASSERT_TRUE(write_png(dir / "other.png", make_picture(4, 4, 3, 8, [](auto, auto, int) { return 200u; })));
  write_file(dir / "report.pdf", "%PDF the report");
  write_file(dir / "secret.pdf", "%PDF someone else's");
  // Opened before the names are changed: a descriptor stays with the file it was opened on, even
  // after that file is replaced or removed.
  const UniqueFd photo(::open((dir / "photo.png").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  const UniqueFd report(::open((dir / "report.pdf").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  ASSERT_TRUE(photo.valid() && report.valid());
  char sink[64];
  // Reading moves the descriptor's position, so make_thumbnail must go back to the start and not
  // carry on from here.
  ASSERT_GT(::read(photo.get(), sink, sizeof sink), 0) << "the caller has read part of it already";
  fs::rename(dir / "other.png", dir / "photo.png");
  fs::remove(dir / "report.pdf");
  fs::create_symlink(dir / "secret.pdf", dir / "report.pdf");

  ASSERT_EQ(make_thumbnail(photo.get(), "photo.png", hash_of('1'), thumbs), hash_of('1'));
  const auto picture = decode_png(thumbs / (hash_of('1') + ".png"));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->pixels.front(), 7);
  ASSERT_EQ(make_thumbnail(report.get(), "docs/report.pdf", hash_of('2'), thumbs), hash_of('2'));
  // The tool works from a path, not a descriptor, so the path it is handed must lead to the open
  // file and not to what the name means now.
  EXPECT_EQ(tool.read, std::vector<std::string>{"%PDF the report"});
  EXPECT_EQ(names_in(thumbs), (std::vector<std::string>{hash_of('1') + ".png", hash_of('2') + ".png"}))
      << "the tool's picture is renamed to the hash";
}

// Without a regular file open, nothing is read and nothing made: a pipe, a folder, no descriptor
// at all; only a thumbnail the content has already is found.
TEST_F(PdfFixture, NothingButARegularFileIsRead) {
  FakePdfTool tool(FakePdfTool::Mode::kWrites);
  set_pdf_thumbnailer(&tool);
  ASSERT_EQ(::mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);
  fs::create_directories(dir / "folder.png");
  // Without O_NONBLOCK this open would wait until somebody opens the pipe for writing.
  const UniqueFd pipe(::open((dir / "pipe.pdf").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  const UniqueFd folder(::open((dir / "folder.png").c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  ASSERT_TRUE(pipe.valid() && folder.valid());
  struct Case {
    const char* name;
    int fd;
    const char* file_name;
  } cases[] = {{"a pipe", pipe.get(), "pipe.pdf"}, {"a folder", folder.get(), "folder.png"}, {"none", -1, "a.pdf"}};
  for (const Case& c : cases) {
    EXPECT_EQ(make_thumbnail(c.fd, c.file_name, hash_of('3'), thumbs), std::nullopt) << c.name;
  }
  EXPECT_EQ(tool.calls, 0);
  EXPECT_TRUE(names_in(thumbs).empty());
  // From here on a thumbnail exists under this hash. Its content is no picture at all, so the
  // answers below can only rest on the file being there.
  write_file(thumbs / (hash_of('3') + ".png"), "made before");
  for (const Case& c : cases) {
    EXPECT_EQ(make_thumbnail(c.fd, c.file_name, hash_of('3'), thumbs), hash_of('3')) << c.name;
  }
}

TEST(ThumbnailDataUrl, AnswersOnlyForAWellFormedHashWithAFile) {
  testing::TestApp t;
  const std::string h = hash_of('e');
  write_file(t.dirs.thumbs / (h + ".png"), "hello");
  // A real file under a name that is no hash. If the form were not checked, both "x" and
  // "../thumbs/x" in the list below would find it.
  write_file(t.dirs.thumbs / "x.png", "outside");
  auto ok = thumbnail_data_url(t.dirs.thumbs, h);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "data:image/png;base64,aGVsbG8=");

  std::string upper = h;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The last entry is the only well-formed one; it simply has no file. Malformed and absent hashes
  // get the same answer, a success without a value.
  for (const std::string& bad : {upper, h.substr(1), h + "e", std::string("../thumbs/x"), std::string("x"),
                                 std::string("/") + h.substr(1), hash_of('f')}) {
    auto r = thumbnail_data_url(t.dirs.thumbs, bad);
    ASSERT_TRUE(r.ok()) << bad;
    EXPECT_EQ(*r, std::nullopt) << bad;
  }
  // There but unreadable: the system's error.
  fs::create_directories(t.dirs.thumbs / (hash_of('9') + ".png"));
  // A folder stands under the thumbnail's name. This must be told apart from an absent file, so it
  // comes back as an error and not as an empty answer.
  auto err = thumbnail_data_url(t.dirs.thumbs, hash_of('9'));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "Is a directory (os error 21)");
}

TEST(ReadBlobText, AnswersValidUtf8UpToTheLimit) {
  testing::TestApp t;
  // The limit counts bytes and is inclusive: two less than the limit plus one two-byte character
  // is just allowed. Text means strictly valid UTF-8, which rules out encoded surrogates, overlong
  // forms and a sequence cut at the end, but zero bytes and a byte-order mark are accepted and
  // returned unchanged.
  struct Case {
    const char* name;
    std::string bytes;
    bool text;
  } cases[] = {
      {"exactly the limit", std::string(kTextPreviewLimit, 'x'), true},
      {"one byte over", std::string(kTextPreviewLimit + 1, 'x'), false},
      {"multi-byte at the limit", std::string(kTextPreviewLimit - 2, 'x') + "\xc3\xa9", true},
      {"latin-1", "caf\xe9 cr\xe8me", false},
      {"byte-order mark kept", "\xef\xbb\xbfhello", true},
      {"empty", "", true},
      {"surrogate", "\xed\xa0\x80", false},
      {"overlong", "\xc0\xaf", false},
      {"cut sequence", "abc\xe2\x82", false},
      {"nul bytes", std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    // The same source file is overwritten for each case; the blobs stay apart because their
    // contents, and so their hashes, differ.
    write_file(t.home / "src", c.bytes);
    auto stored = store_file(t.home / "src", t.dirs.store, t.dirs.thumbs);
    ASSERT_TRUE(stored.ok()) << c.name;
    auto r = read_blob_text(t.dirs.store, stored->hash);
    ASSERT_TRUE(r.ok()) << c.name;
    if (c.text) {
      EXPECT_EQ(*r, c.bytes) << c.name;
    } else {
      EXPECT_EQ(*r, std::nullopt) << c.name;
    }
  }
  // The first hash is well formed but was not stored, the others are malformed. All of them answer
  // "no text" and none is an error, as with thumbnail_data_url.
  for (const std::string& bad : {hash_of('7'), hash_of('A'), std::string("../../index.db"), std::string("")}) {
    auto r = read_blob_text(t.dirs.store, bad);
    ASSERT_TRUE(r.ok()) << bad;
    EXPECT_EQ(*r, std::nullopt) << bad;
  }
  // A folder in the blob's place can be found but not read, so the system's error has to come
  // through instead of an empty answer.
  fs::create_directories(*blob_path(t.dirs.store, hash_of('8')));
  auto err = read_blob_text(t.dirs.store, hash_of('8'));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace morrowen
