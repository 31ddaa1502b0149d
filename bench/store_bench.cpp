// Blob store benchmark: hashing throughput against a bare SHA-256 loop, storing new content, storing
// content already present, many small files, the thumbnail of a 24-megapixel JPEG, and a 4 GiB
// sparse file (against a bare SHA-256 of 4 GiB of zeros, the least its holes can cost).
//
// usage: store_bench [work folder] [size of the large file in MiB]
// The work folder (default: a new folder under $TMPDIR or /tmp) decides which file system and disk
// the fsyncs go to. Files are read from the page cache: the figures are CPU costs on one core, plus
// the cost of fsync for new content.

#include <openssl/evp.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/base/base_fd.h"
#include "core/index/index.h"
#include "core/moments/snapshot.h"
#include "core/store/store.h"
#include "core/store/thumbs.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using morrowen::ShardSync;
using morrowen::store_file;
using morrowen::UniqueFd;

namespace {

double seconds_of(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of n runs, each prepared by `setup` outside the timing.
double best_of(int n, const std::function<void()>& setup, const std::function<void()>& run) {
  double best = 1e300;
  for (int i = 0; i < n; ++i) {
    setup();
    best = std::min(best, seconds_of(run));
  }
  return best;
}

void fill(std::vector<unsigned char>& buf, std::uint64_t seed) {
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : buf) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<unsigned char>(x);
  }
}

void write_bytes(const fs::path& p, const std::vector<unsigned char>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void fresh_store(const fs::path& root) {
  fs::remove_all(root);
  fs::create_directories(root / "tmp");
}

void write_photo(const fs::path& p, unsigned w, unsigned h) {
  FILE* out = std::fopen(p.c_str(), "wb");
  if (!out) std::abort();
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, out);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(std::size_t{w} * 3);
  // Gradients with sensor-like noise: a smooth picture would make the entropy decoding too cheap.
  std::uint32_t noise = 12345;
  auto grain = [&] {
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    return static_cast<int>(noise % 48) - 24;
  };
  auto clamp = [](int v) { return static_cast<unsigned char>(std::clamp(v, 0, 255)); };
  while (cinfo.next_scanline < h) {
    const unsigned y = cinfo.next_scanline;
    for (unsigned x = 0; x < w; ++x) {
      row[x * 3] = clamp(static_cast<int>(x / 24) + grain());
      row[x * 3 + 1] = clamp(static_cast<int>(y / 16) + grain());
      row[x * 3 + 2] = clamp(static_cast<int>((x ^ y) & 0xff) + grain());
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(out);
}

// A plain full-size decode of the same photo: what the thumbnail would cost without DCT scaling.
void decode_full(const fs::path& p) {
  FILE* in = std::fopen(p.c_str(), "rb");
  if (!in) std::abort();
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, in);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  std::vector<unsigned char> row(std::size_t{cinfo.output_width} * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(in);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work;
  if (argc > 1) {
    work = fs::path(argv[1]) / ("store-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
  } else {
    std::string tmpl = (fs::temp_directory_path() / "store-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    work = tmpl;
  }
  const std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 512;
  const std::size_t size = mib << 20;
  const fs::path root = work / "store";
  const fs::path thumbs = work / "thumbs";
  std::printf("work folder %s, large file %zu MiB\n\n", work.c_str(), mib);

  std::vector<unsigned char> data(size);
  fill(data, 1);
  const fs::path big = work / "big.bin";
  write_bytes(big, data);

  // 1. A bare SHA-256 loop over memory, 1 MiB per update: the ceiling for the hash pass.
  const double bare = best_of(3, [] {}, [&] {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (std::size_t off = 0; off < size; off += 1 << 20) EVP_DigestUpdate(ctx, data.data() + off, 1 << 20);
    unsigned char d[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, d, &len);
    EVP_MD_CTX_free(ctx);
  });

  // 2. Content already stored: the hash pass and one existence test.
  fresh_store(root);
  if (!store_file(big, root, thumbs).ok()) return 1;
  const double present = best_of(5, [] {}, [&] {
    if (!store_file(big, root, thumbs).ok()) std::abort();
  });

  // 3. New content: hash pass, copy pass with its digest, fsync, rename (and the shard sync).
  const double fresh = best_of(3, [&] { fresh_store(root); }, [&] {
    ShardSync sync;
    if (!store_file(big, root, thumbs, &sync).ok()) std::abort();
    if (!sync.flush().ok()) std::abort();
  });

  // 4. A plain copy with fsync, for comparison: what "one copy" costs on this disk.
  const double plain_copy = best_of(3, [&] { fs::remove(work / "copy.bin"); }, [&] {
    fs::copy_file(big, work / "copy.bin");
    std::FILE* f = std::fopen((work / "copy.bin").c_str(), "rb+");
    ::fsync(::fileno(f));
    std::fclose(f);
  });
  fs::remove(work / "copy.bin");

  // 5. Many small files (4 KiB each), new and then present; one shard sync per run, as per moment.
  const int kSmall = 5000;
  std::vector<unsigned char> small(4096);
  for (int i = 0; i < kSmall; ++i) {
    fill(small, 1000 + i);
    write_bytes(work / "small" / std::to_string(i), (fs::create_directories(work / "small"), small));
  }
  const double small_new = best_of(3, [&] { fresh_store(root); }, [&] {
    ShardSync sync;
    for (int i = 0; i < kSmall; ++i) {
      if (!store_file(work / "small" / std::to_string(i), root, thumbs, &sync).ok()) std::abort();
    }
    if (!sync.flush().ok()) std::abort();
  });
  const double small_present = best_of(3, [] {}, [&] {
    for (int i = 0; i < kSmall; ++i) {
      if (!store_file(work / "small" / std::to_string(i), root, thumbs).ok()) std::abort();
    }
  });

  // 6. The thumbnail of a 24-megapixel photo (6000 × 4000).
  const fs::path photo = work / "IMG_0001.JPG";
  write_photo(photo, 6000, 4000);
  const std::string h(64, 'a');
  const double thumb = best_of(5, [&] { fs::remove_all(thumbs); }, [&] {
    const UniqueFd fd(::open(photo.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!morrowen::make_thumbnail(fd.get(), photo.filename().native(), h, thumbs)) std::abort();
  });

  const double full_decode = best_of(3, [] {}, [&] { decode_full(photo); });

  // 7. A 4 GiB sparse file holding 8 KB of data. Its holes are never read but must be hashed: a
  // bare SHA-256 of 4 GiB of zeros is the floor.
  const off_t sparse_size = off_t{4} << 30;
  const fs::path sparse = work / "sparse" / "disk.img";
  fs::create_directories(sparse.parent_path());
  {
    std::vector<unsigned char> chunk(4096);
    const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    fill(chunk, 77);
    if (fd < 0 || ::pwrite(fd, chunk.data(), chunk.size(), 0) != 4096) return 1;
    fill(chunk, 78);
    if (::pwrite(fd, chunk.data(), chunk.size(), (off_t{2} << 30) + 12345) != 4096) return 1;
    if (::ftruncate(fd, sparse_size) != 0) return 1;
    ::close(fd);
  }
  const double bare_zeros = best_of(2, [] {}, [&] {
    static const unsigned char zeros[128 << 10] = {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (off_t off = 0; off < sparse_size; off += sizeof zeros) EVP_DigestUpdate(ctx, zeros, sizeof zeros);
    unsigned char d[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, d, &len);
    EVP_MD_CTX_free(ctx);
  });
  std::string sparse_hash;
  const double sparse_new = best_of(2, [&] { fresh_store(root); }, [&] {
    auto r = store_file(sparse, root, thumbs);
    if (!r.ok()) std::abort();
    sparse_hash = r->hash;
  });
  const double sparse_present = best_of(2, [] {}, [&] {
    if (!store_file(sparse, root, thumbs).ok()) std::abort();
  });
  struct stat blob_st {};
  ::stat(morrowen::blob_path(root, sparse_hash)->c_str(), &blob_st);
  // A whole moment of a folder holding only that file, into a data folder of its own.
  double sparse_moment = 0;
  {
    auto dirs = morrowen::prepare_data_folder(work / "home");
    auto db = morrowen::open_index_database(dirs->data);
    if (!dirs.ok() || !db.ok()) return 1;
    auto ins = db->prepare("INSERT INTO folders(path, created_at) VALUES(?, 0)");
    ins->bind(1, sparse.parent_path().string());
    if (!ins->run().ok()) return 1;
    const std::int64_t folder_id = db->last_insert_rowid();
    sparse_moment = seconds_of([&] {
      if (!morrowen::build_snapshot(*db, dirs->store, dirs->thumbs, sparse.parent_path(), folder_id, "manual",
                                    std::nullopt, {})
               .ok()) {
        std::abort();
      }
    });
  }

  // 8. Deep trees: a moment of a chain of directories kDeep levels deep with one new file on each
  // level, against the same directories and files side by side one level deep. The walk holds at
  // most kMaxOpenDirs directories open; each file is opened from the folder, name by name.
  constexpr int kDeep = 3000;
  auto moment_of = [&](const fs::path& folder) {
    const fs::path home = folder.parent_path() / (folder.filename().string() + "-home");
    auto dirs = morrowen::prepare_data_folder(home);
    auto db = morrowen::open_index_database(dirs->data);
    if (!dirs.ok() || !db.ok()) std::abort();
    auto ins = db->prepare("INSERT INTO folders(path, created_at) VALUES(?, 0)");
    ins->bind(1, folder.string());
    if (!ins->run().ok()) std::abort();
    const std::int64_t folder_id = db->last_insert_rowid();
    return seconds_of([&] {
      if (!morrowen::build_snapshot(*db, dirs->store, dirs->thumbs, folder, folder_id, "manual", std::nullopt, {})
               .ok()) {
        std::abort();
      }
    });
  };
  const fs::path deep = work / "deep";
  const fs::path flat = work / "flat";
  fs::create_directories(deep);
  fs::create_directories(flat);
  {
    int fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < kDeep; ++level) {
      const std::string content = "level " + std::to_string(level);
      const int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (f < 0 || ::write(f, content.data(), content.size()) < 0) return 1;
      ::close(f);
      if (::mkdirat(fd, "d", 0755) != 0) return 1;
      const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
      write_bytes(flat / ("d" + std::to_string(level)) / "f",
                  (fs::create_directories(flat / ("d" + std::to_string(level))),
                   std::vector<unsigned char>(content.begin(), content.end())));
    }
    ::close(fd);
  }
  const double deep_moment = moment_of(deep);
  const double flat_moment = moment_of(flat);
  // The deep chain cannot be removed by path; move each level up in turn.
  for (;;) {
    const int top = ::open(work.c_str(), O_RDONLY | O_DIRECTORY);
    const int d = ::openat(top, "deep", O_RDONLY | O_DIRECTORY);
    ::unlinkat(d, "f", 0);
    const bool child = ::renameat(d, "d", top, "deep-next") == 0;
    ::close(d);
    ::unlinkat(top, "deep", AT_REMOVEDIR);
    if (child) ::renameat(top, "deep-next", top, "deep");
    ::close(top);
    if (!child) break;
  }

  const double gb = static_cast<double>(size) / 1e9;
  std::printf("%-52s %8.3f s  %7.0f MB/s\n", "bare SHA-256 over memory (EVP, 1 MiB updates)", bare, gb * 1e3 / bare);
  std::printf("%-52s %8.3f s  %7.0f MB/s  (%.0f%% of bare)\n", "store_file, content already stored", present,
              gb * 1e3 / present, 100.0 * bare / present);
  std::printf("%-52s %8.3f s  %7.0f MB/s\n", "store_file, new content (incl. fsync)", fresh, gb * 1e3 / fresh);
  std::printf("%-52s %8.3f s  %7.0f MB/s\n", "plain copy + fsync (cp)", plain_copy, gb * 1e3 / plain_copy);
  std::printf("%-52s %8.3f s  = SHA-256 + copy would be %.3f s\n", "", fresh, bare + plain_copy);
  std::printf("%-52s %8.1f us/file\n", "store_file, 5000 new 4 KiB files (one shard sync)", small_new * 1e6 / kSmall);
  std::printf("%-52s %8.1f us/file\n", "store_file, 5000 present 4 KiB files", small_present * 1e6 / kSmall);
  std::printf("%-52s %8.1f ms\n", "make_thumbnail, 6000 x 4000 JPEG", thumb * 1e3);
  std::printf("%-52s %8.1f ms\n", "  (a full-size decode of it alone)", full_decode * 1e3);
  std::printf("%-52s %8.3f s\n", "bare SHA-256 of 4 GiB of zeros (EVP, 128 KiB updates)", bare_zeros);
  std::printf("%-52s %8.3f s\n", "store_file, 4 GiB sparse file with 8 KB data, new", sparse_new);
  std::printf("%-52s %8.3f s\n", "store_file, the same, already stored", sparse_present);
  std::printf("%-52s %8.3f s\n", "a moment of a folder holding only that file", sparse_moment);
  std::printf("%-52s %8lld KiB of %lld MiB\n", "  its blob's allocated size", static_cast<long long>(blob_st.st_blocks) / 2,
              static_cast<long long>(blob_st.st_size >> 20));
  std::printf("%-52s %8.3f s\n", "a moment of a 3000-deep chain, a new file per level", deep_moment);
  std::printf("%-52s %8.3f s\n", "  the same 3000 folders and files side by side", flat_moment);

  fs::remove_all(work);
  return 0;
}
