#pragma once
// PDF thumbnails come from an outside tool run as a separate process, so a hostile document can
// neither crash the application nor hold the `db` lock for ever. The core reaches the tool only
// through this interface; the shell and the harness register the real one at start-up, tests
// register fakes.

#include <filesystem>

namespace morrowen {

class PdfThumbnailer {
 public:
  virtual ~PdfThumbnailer() = default;
  // Renders the first page of the PDF `source` scaled to 256 pixels on its longer side and writes it
  // as a PNG picture to out_dir / (source's file name + ".png"). The core passes a file it holds
  // open, as "/proc/<pid>/fd/<n>" (make_thumbnail, thumbs.h). True when the tool ran and reported
  // success within its time limit; false when it could not be started, failed or was stopped.
  // Called under the `db` lock, one call at a time, from a thread of the moment being taken.
  virtual bool render(const std::filesystem::path& source, const std::filesystem::path& out_dir) = 0;
};

// The process-wide thumbnailer. The registered object must outlive every moment taken after the
// call; nullptr (the default) means PDFs get no thumbnail. Safe to call from any thread.
void set_pdf_thumbnailer(PdfThumbnailer* thumbnailer);
PdfThumbnailer* pdf_thumbnailer();

}  // namespace morrowen
