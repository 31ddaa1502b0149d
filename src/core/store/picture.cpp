#include "core/store/picture.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/store/thumbs.h"

namespace morrowen {
namespace {

constexpr std::uint32_t kMaxSide = 65535;
// An interlaced PNG is decoded whole before scaling; larger ones are refused.
constexpr std::size_t kMaxWholeDecodeBytes = std::size_t{256} << 20;
// libjpeg keeps whole-image coefficient arrays for progressive files; beyond this it gives up.
constexpr long kMaxJpegMemory = 384L << 20;

// ---------------------------------------------------------------------------------------------
// Scaling: a separable linear filter. Downscaling averages the source area under each target pixel
// (fractional coverage at the edges); enlarging interpolates bilinearly between pixel centres.
// Colour is weighted by alpha so transparent pixels do not darken their neighbours.

struct Tap {
  std::uint32_t index;
  float weight;
};

// For each of the n_out positions, the source taps that make it, as [begin, end) into taps.
struct AxisFilter {
  std::vector<std::uint32_t> begin;  // n_out + 1 offsets
  std::vector<Tap> taps;
};

AxisFilter make_axis_filter(std::uint32_t n_in, std::uint32_t n_out) {
  AxisFilter f;
  f.begin.reserve(n_out + 1);
  f.begin.push_back(0);
  const double scale = static_cast<double>(n_in) / n_out;
  for (std::uint32_t i = 0; i < n_out; ++i) {
    const std::size_t first = f.taps.size();
    if (n_in == n_out) {
      f.taps.push_back({i, 1.0f});
    } else if (n_in > n_out) {
      const double lo = i * scale;
      const double hi = std::min<double>((i + 1) * scale, n_in);
      for (auto s = static_cast<std::uint32_t>(lo); s < n_in && s < hi; ++s) {
        const double cover = std::min<double>(hi, s + 1.0) - std::max<double>(lo, s);
        if (cover > 0) f.taps.push_back({s, static_cast<float>(cover)});
      }
    } else {
      const double centre = (i + 0.5) * scale - 0.5;
      const double fl = std::floor(centre);
      const double frac = centre - fl;
      const auto clamp = [&](double v) {
        return static_cast<std::uint32_t>(std::clamp(v, 0.0, static_cast<double>(n_in - 1)));
      };
      const std::uint32_t a = clamp(fl);
      const std::uint32_t b = clamp(fl + 1);
      if (a == b) {
        f.taps.push_back({a, 1.0f});
      } else {
        f.taps.push_back({a, static_cast<float>(1 - frac)});
        f.taps.push_back({b, static_cast<float>(frac)});
      }
    }
    double sum = 0;
    for (std::size_t t = first; t < f.taps.size(); ++t) sum += f.taps[t].weight;
    for (std::size_t t = first; t < f.taps.size(); ++t) f.taps[t].weight = static_cast<float>(f.taps[t].weight / sum);
    f.begin.push_back(static_cast<std::uint32_t>(f.taps.size()));
  }
  return f;
}

class Scaler {
 public:
  Scaler(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t dst_w, std::uint32_t dst_h, int channels)
      : src_w_(src_w), src_h_(src_h), dst_w_(dst_w), dst_h_(dst_h), channels_(channels),
        alpha_(channels == 2 || channels == 4), x_(make_axis_filter(src_w, dst_w)),
        hrow_(std::size_t{dst_w} * channels), acc_(std::size_t{dst_w} * dst_h * channels, 0.0f) {
    // Invert the vertical filter: for each source row, the target rows it feeds.
    const AxisFilter y = make_axis_filter(src_h, dst_h);
    y_begin_.assign(src_h + 1, 0);
    for (const Tap& t : y.taps) ++y_begin_[t.index + 1];
    for (std::uint32_t s = 0; s < src_h; ++s) y_begin_[s + 1] += y_begin_[s];
    y_taps_.resize(y.taps.size());
    std::vector<std::uint32_t> fill(y_begin_.begin(), y_begin_.end() - 1);
    for (std::uint32_t o = 0; o < dst_h; ++o) {
      for (std::uint32_t t = y.begin[o]; t < y.begin[o + 1]; ++t) {
        y_taps_[fill[y.taps[t].index]++] = {o, y.taps[t].weight};
      }
    }
  }

  std::uint32_t src_width() const { return src_w_; }
  std::uint32_t src_height() const { return src_h_; }
  bool complete() const { return next_row_ == src_h_; }

  template <typename Sample>
  void push_row(const Sample* row) {
    if (next_row_ >= src_h_) return;
    const int c = channels_;
    const int colour = alpha_ ? c - 1 : c;
    for (std::uint32_t o = 0; o < dst_w_; ++o) {
      float sum[4] = {0, 0, 0, 0};
      for (std::uint32_t t = x_.begin[o]; t < x_.begin[o + 1]; ++t) {
        const Sample* px = row + std::size_t{x_.taps[t].index} * c;
        const float w = x_.taps[t].weight;
        if (alpha_) {
          const float a = px[colour];
          for (int k = 0; k < colour; ++k) sum[k] += w * a * px[k];
          sum[colour] += w * a;
        } else {
          for (int k = 0; k < c; ++k) sum[k] += w * px[k];
        }
      }
      std::copy(sum, sum + c, hrow_.begin() + std::size_t{o} * c);
    }
    for (std::uint32_t t = y_begin_[next_row_]; t < y_begin_[next_row_ + 1]; ++t) {
      float* dst = acc_.data() + std::size_t{y_taps_[t].index} * dst_w_ * c;
      const float w = y_taps_[t].weight;
      for (std::size_t k = 0; k < hrow_.size(); ++k) dst[k] += w * hrow_[k];
    }
    ++next_row_;
  }

  // The scaled picture, samples of `bit_depth` bits.
  Picture finish(int bit_depth) const {
    Picture p;
    p.width = dst_w_;
    p.height = dst_h_;
    p.channels = channels_;
    p.bit_depth = bit_depth;
    p.pixels.resize(p.row_bytes() * dst_h_);
    const float max = bit_depth == 16 ? 65535.0f : 255.0f;
    const int c = channels_;
    const int colour = alpha_ ? c - 1 : c;
    const std::size_t n = std::size_t{dst_w_} * dst_h_;
    for (std::size_t i = 0; i < n; ++i) {
      const float* s = acc_.data() + i * c;
      float out[4];
      if (alpha_) {
        const float a = s[colour];
        for (int k = 0; k < colour; ++k) out[k] = a > 0 ? s[k] / a : 0.0f;
        out[colour] = a;
      } else {
        std::copy(s, s + c, out);
      }
      for (int k = 0; k < c; ++k) {
        const float v = std::clamp(std::round(out[k]), 0.0f, max);
        if (bit_depth == 16) {
          const auto u = static_cast<std::uint16_t>(v);
          std::memcpy(p.pixels.data() + (i * c + k) * 2, &u, 2);
        } else {
          p.pixels[i * c + k] = static_cast<std::uint8_t>(v);
        }
      }
    }
    return p;
  }

 private:
  std::uint32_t src_w_, src_h_, dst_w_, dst_h_;
  int channels_;
  bool alpha_;
  AxisFilter x_;
  std::vector<std::uint32_t> y_begin_;
  std::vector<Tap> y_taps_;
  std::vector<float> hrow_;
  std::vector<float> acc_;
  std::uint32_t next_row_ = 0;
};

bool within_budget(std::uint64_t w, std::uint64_t h, std::uint64_t max_pixels) {
  return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && w * h <= max_pixels;
}

// ---------------------------------------------------------------------------------------------
// The decoders report errors by longjmp. The functions that call setjmp hold only plain C data
// (everything lives in the job structs owned by their callers), and they reach C++ code only
// through callbacks that have returned before the next library call, so a longjmp never skips a
// destructor.

// Called once the header is read, with the size of the rows that will be delivered and the size of
// the thumbnail: answers false to refuse the picture.
using HeaderFn = bool (*)(void* ctx, std::uint32_t w, std::uint32_t h, ThumbnailSize out, int channels, int depth);
// Called for each decoded row, top to bottom.
using RowFn = void (*)(void* ctx, const unsigned char* row);

struct PngReadJob {
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  unsigned char* buffer = nullptr;  // one row, or the whole interlaced picture
  HeaderFn on_header = nullptr;
  RowFn on_row = nullptr;
  void* ctx = nullptr;
  std::uint64_t max_pixels = 0;
};

void png_error_quiet(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_warning_quiet(png_structp, png_const_charp) {}

// Answers true when every row was delivered.
bool png_decode(PngReadJob* job) {
  job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_quiet, png_warning_quiet);
  if (!job->png) return false;
  job->info = png_create_info_struct(job->png);
  if (!job->info) return false;
  if (setjmp(png_jmpbuf(job->png))) return false;

  png_init_io(job->png, job->file);
  png_read_info(job->png, job->info);
  const png_uint_32 w = png_get_image_width(job->png, job->info);
  const png_uint_32 h = png_get_image_height(job->png, job->info);
  if (!within_budget(w, h, job->max_pixels)) return false;

  // Palette to RGB(A), grey below 8 bits to 8 bits, a transparency chunk to an alpha channel.
  png_set_expand(job->png);
  if (png_get_bit_depth(job->png, job->info) == 16) png_set_swap(job->png);
  const int passes = png_set_interlace_handling(job->png);
  png_read_update_info(job->png, job->info);
  const int channels = png_get_channels(job->png, job->info);
  const int depth = png_get_bit_depth(job->png, job->info);
  const png_size_t row_bytes = png_get_rowbytes(job->png, job->info);
  if ((depth != 8 && depth != 16) || channels < 1 || channels > 4) return false;
  if (row_bytes != static_cast<png_size_t>(w) * static_cast<png_size_t>(channels) * (depth / 8)) return false;
  if (!job->on_header(job->ctx, w, h, thumbnail_size(w, h), channels, depth)) return false;

  if (passes == 1) {
    job->buffer = static_cast<unsigned char*>(std::malloc(row_bytes));
    if (!job->buffer) return false;
    for (png_uint_32 y = 0; y < h; ++y) {
      png_read_row(job->png, job->buffer, nullptr);
      job->on_row(job->ctx, job->buffer);
    }
  } else {
    if (row_bytes > kMaxWholeDecodeBytes / h) return false;
    job->buffer = static_cast<unsigned char*>(std::calloc(h, row_bytes));
    if (!job->buffer) return false;
    for (int pass = 0; pass < passes; ++pass) {
      for (png_uint_32 y = 0; y < h; ++y) png_read_row(job->png, job->buffer + y * row_bytes, nullptr);
    }
    for (png_uint_32 y = 0; y < h; ++y) job->on_row(job->ctx, job->buffer + y * row_bytes);
  }
  return true;
}

void png_read_job_free(PngReadJob* job) {
  if (job->png) png_destroy_read_struct(&job->png, job->info ? &job->info : nullptr, nullptr);
  std::free(job->buffer);
  job->buffer = nullptr;
}

struct JpegErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  bool damaged;
};

void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrors*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

void jpeg_emit_quiet(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  auto* err = reinterpret_cast<JpegErrors*>(cinfo->err);
  switch (cinfo->err->msg_code) {
    // Harmless oddities of real-world files.
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_ADOBE_XFORM:
    case JWRN_JFIF_MAJOR:
    case JWRN_BOGUS_ICC:
      break;
    // Truncated or corrupt data: libjpeg would paint the rest grey.
    default:
      err->damaged = true;
  }
}

void jpeg_output_quiet(j_common_ptr) {}

struct JpegReadJob {
  FILE* file = nullptr;
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  bool created = false;
  unsigned char* row = nullptr;
  unsigned char* rgb = nullptr;  // CMYK converted to RGB
  HeaderFn on_header = nullptr;
  RowFn on_row = nullptr;
  void* ctx = nullptr;
  std::uint64_t max_pixels = 0;
};

bool jpeg_decode(JpegReadJob* job) {
  jpeg_decompress_struct* cinfo = &job->cinfo;
  cinfo->err = jpeg_std_error(&job->errors.pub);
  job->errors.pub.error_exit = jpeg_error_exit;
  job->errors.pub.emit_message = jpeg_emit_quiet;
  job->errors.pub.output_message = jpeg_output_quiet;
  job->errors.damaged = false;
  if (setjmp(job->errors.jump)) return false;

  jpeg_create_decompress(cinfo);
  job->created = true;
  cinfo->mem->max_memory_to_use = kMaxJpegMemory;
  jpeg_stdio_src(cinfo, job->file);
  jpeg_read_header(cinfo, TRUE);
  const std::uint32_t w = cinfo->image_width;
  const std::uint32_t h = cinfo->image_height;
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) return false;

  bool cmyk = false;
  int channels = 3;
  if (cinfo->jpeg_color_space == JCS_GRAYSCALE) {
    cinfo->out_color_space = JCS_GRAYSCALE;
    channels = 1;
  } else if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) {
    cinfo->out_color_space = JCS_CMYK;
    cmyk = true;
  } else {
    cinfo->out_color_space = JCS_RGB;
  }

  // Let the DCT do the coarse reduction: the smallest scale M/8 whose output still covers the
  // thumbnail, so a 24-megapixel photo is decoded at an eighth of its width.
  const ThumbnailSize target = thumbnail_size(w, h);
  for (unsigned m = 1; m <= 8; ++m) {
    cinfo->scale_num = m;
    cinfo->scale_denom = 8;
    jpeg_calc_output_dimensions(cinfo);
    if (cinfo->output_width >= target.width && cinfo->output_height >= target.height) break;
  }
  // The pixel budget bounds what is decoded, so it applies to the reduced size: a 200-megapixel
  // photo decodes to 3 megapixels. (A progressive or multi-scan file also keeps the whole picture's
  // coefficients, which the decoder's memory limit bounds.)
  if (!within_budget(cinfo->output_width, cinfo->output_height, job->max_pixels)) return false;
  jpeg_start_decompress(cinfo);
  const std::uint32_t ow = cinfo->output_width;
  const std::uint32_t oh = cinfo->output_height;
  if (ow == 0 || oh == 0) return false;
  if (!job->on_header(job->ctx, ow, oh, target, channels, 8)) return false;

  job->row = static_cast<unsigned char*>(std::malloc(std::size_t{ow} * cinfo->output_components));
  if (!job->row) return false;
  if (cmyk) {
    job->rgb = static_cast<unsigned char*>(std::malloc(std::size_t{ow} * 3));
    if (!job->rgb) return false;
  }
  const bool inverted = cinfo->saw_Adobe_marker;
  while (cinfo->output_scanline < oh) {
    JSAMPROW rows[1] = {job->row};
    if (jpeg_read_scanlines(cinfo, rows, 1) != 1) return false;
    if (job->errors.damaged) return false;
    if (cmyk) {
      for (std::uint32_t x = 0; x < ow; ++x) {
        const unsigned char* s = job->row + x * 4;
        // Adobe writes CMYK inverted; others store ink amounts.
        const unsigned k = inverted ? s[3] : 255u - s[3];
        for (int ch = 0; ch < 3; ++ch) {
          const unsigned v = inverted ? s[ch] : 255u - s[ch];
          job->rgb[x * 3 + ch] = static_cast<unsigned char>((v * k + 127) / 255);
        }
      }
      job->on_row(job->ctx, job->rgb);
    } else {
      job->on_row(job->ctx, job->row);
    }
  }
  jpeg_finish_decompress(cinfo);
  return !job->errors.damaged;
}

void jpeg_read_job_free(JpegReadJob* job) {
  if (job->created) jpeg_destroy_decompress(&job->cinfo);
  std::free(job->row);
  std::free(job->rgb);
  job->row = job->rgb = nullptr;
}

// What the decoder callbacks fill in.
struct DecodeTarget {
  std::optional<Scaler> scaler;
  int depth = 8;
};

bool on_header(void* ctx, std::uint32_t w, std::uint32_t h, ThumbnailSize out, int channels, int depth) {
  auto* t = static_cast<DecodeTarget*>(ctx);
  try {
    t->scaler.emplace(w, h, out.width, out.height, channels);
    t->depth = depth;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void on_row(void* ctx, const unsigned char* row) {
  auto* t = static_cast<DecodeTarget*>(ctx);
  if (t->depth == 16) {
    t->scaler->push_row(reinterpret_cast<const std::uint16_t*>(row));
  } else {
    t->scaler->push_row(row);
  }
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// ---------------------------------------------------------------------------------------------

struct PngWriteJob {
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  const Picture* picture = nullptr;
};

bool png_encode(PngWriteJob* job) {
  job->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_quiet, png_warning_quiet);
  if (!job->png) return false;
  job->info = png_create_info_struct(job->png);
  if (!job->info) return false;
  if (setjmp(png_jmpbuf(job->png))) return false;

  const Picture& p = *job->picture;
  static constexpr int kColourTypes[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                         PNG_COLOR_TYPE_RGB_ALPHA};
  png_init_io(job->png, job->file);
  png_set_IHDR(job->png, job->info, p.width, p.height, p.bit_depth, kColourTypes[p.channels], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(job->png, job->info);
  if (p.bit_depth == 16) png_set_swap(job->png);
  const std::size_t stride = p.row_bytes();
  for (std::uint32_t y = 0; y < p.height; ++y) {
    png_write_row(job->png, p.pixels.data() + y * stride);
  }
  png_write_end(job->png, nullptr);
  return true;
}

}  // namespace

std::optional<Picture> load_scaled_picture(int fd, PictureFormat format, std::uint64_t max_pixels) {
  // Only a regular file is read: a named pipe would wait for a writer while `db` is held.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  // The stream closes a copy of the descriptor; the copy shares the file and its offset.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::nullopt;
  std::unique_ptr<FILE, FileCloser> f(::fdopen(own, "rb"));
  if (!f) {
    ::close(own);
    return std::nullopt;
  }
  DecodeTarget target;
  bool ok = false;
  if (format == PictureFormat::kPng) {
    PngReadJob job;
    job.file = f.get();
    job.on_header = on_header;
    job.on_row = on_row;
    job.ctx = &target;
    job.max_pixels = max_pixels;
    ok = png_decode(&job);
    png_read_job_free(&job);
  } else {
    auto job = std::make_unique<JpegReadJob>();
    job->file = f.get();
    job->on_header = on_header;
    job->on_row = on_row;
    job->ctx = &target;
    job->max_pixels = max_pixels;
    ok = jpeg_decode(job.get());
    jpeg_read_job_free(job.get());
  }
  if (!ok || !target.scaler || !target.scaler->complete()) return std::nullopt;
  return target.scaler->finish(target.depth);
}

bool write_png(const std::filesystem::path& out, const Picture& picture) {
  if (picture.channels < 1 || picture.channels > 4 || picture.width == 0 || picture.height == 0) return false;
  std::unique_ptr<FILE, FileCloser> f(std::fopen(out.c_str(), "wbe"));
  if (!f) return false;
  char buf[8192];
  std::setvbuf(f.get(), buf, _IOFBF, sizeof buf);
  PngWriteJob job;
  job.file = f.get();
  job.picture = &picture;
  const bool ok = png_encode(&job);
  png_destroy_write_struct(&job.png, job.info ? &job.info : nullptr);
  FILE* raw = f.release();
  const bool closed = std::fclose(raw) == 0;
  return ok && closed;
}

}  // namespace morrowen
