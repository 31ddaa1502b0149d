#pragma once
// PDF thumbnails by poppler's pdftoppm, run as a child process with an argument vector (no shell)
// and a time limit: a document that makes the tool hang is stopped, so it cannot hold the `db`
// lock for ever.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/pdf_thumbnailer.h"

namespace morrowen {

class PdftoppmThumbnailer final : public PdfThumbnailer {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeLimit{10'000};

  // `command`: the program (looked up in PATH when it has no "/") and any leading arguments; the
  // rendering arguments follow them. Tests pass a stand-in.
  explicit PdftoppmThumbnailer(std::vector<std::string> command = {"pdftoppm"},
                               std::chrono::milliseconds time_limit = kDefaultTimeLimit);

  // Runs: command… -png -singlefile -scale-to 256 SOURCE OUT_DIR/NAME, which writes
  // OUT_DIR/NAME.png (NAME: the source's file name). True when the tool exited with status 0 within
  // the time limit. Otherwise the tool (and anything it started) is killed and whatever it wrote to
  // OUT_DIR/NAME.png is removed.
  bool render(const std::filesystem::path& source, const std::filesystem::path& out_dir) override;

 private:
  std::vector<std::string> command_;
  std::chrono::milliseconds time_limit_;
};

}  // namespace morrowen
