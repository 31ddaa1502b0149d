/*
 * Checks the PDF thumbnailer from the outside, by the files it leaves in an output folder. Three
 * tests render small PDFs built in memory with the real pdftoppm and are skipped where it is not
 * installed. The others give the thumbnailer a command of their own, mostly a shell script, so
 * that the arguments, the clean-up after a failure and the time limit can be tried without
 * poppler.
 */
#include "platform/pdftoppm_thumbnailer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/base_fd.h"
#include "core/store/thumbs.h"
#include "support/temp_dir.h"

namespace morrowen {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A missing folder gives an empty list, since the error goes to ec instead of being thrown.
// Sorting is needed because a directory is read in no fixed order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A one-page PDF of width × height points with a filled rectangle, cross-reference table included.
std::string tiny_pdf(int width, int height) {
  const std::string content = "1 0 0 rg 10 10 80 40 re f\n";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " + std::to_string(height) +
          "] /Contents 4 0 R /Resources << >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is added, so it is the byte where the object begins: 9 for the
    // first, the length of the header line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char line[32];
    // A cross-reference entry must be exactly 20 bytes: ten digits, a space, five digits, a space,
    // the n, a space and the line feed.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Reads the size from the PNG header, width at byte 16 and height at byte 20, both big-endian. A
// short or foreign file gives 0 by 0, which matches no expected size.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& p) {
  const std::string b = read_file(p);
  if (b.size() < 24 || b.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be32 = [&](std::size_t i) {
    return (std::uint32_t{static_cast<unsigned char>(b[i])} << 24) | (static_cast<unsigned char>(b[i + 1]) << 16) |
           (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
  };
  return {be32(16), be32(20)};
}

bool have_pdftoppm() { return ::access("/usr/bin/pdftoppm", X_OK) == 0; }

// A shell script standing in for the tool. Its arguments follow: $1 -png, $2 -singlefile,
// $3 -scale-to, $4 256, $5 the source, $6 the output prefix.
PdftoppmThumbnailer script_tool(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // The last word becomes the script's $0; without it the tool's first argument would land there
  // and the numbers would shift by one.
  return PdftoppmThumbnailer({"/bin/sh", "-c", script, "sh"}, limit);
}

TEST(Pdftoppm, RendersTheFirstPageUnderTheFileNamePlusPng) {
  if (!have_pdftoppm()) GTEST_SKIP() << "pdftoppm (poppler-utils) is not installed";
  TempDir dir;
  const fs::path src = dir / "in/Quarterly report.pdf";
  write_file(src, tiny_pdf(200, 100));
  fs::create_directories(dir / "thumbs");
  PdftoppmThumbnailer tool;
  ASSERT_TRUE(tool.render(src, dir / "thumbs"));
  EXPECT_EQ(names_in(dir / "thumbs"), std::vector<std::string>{"Quarterly report.pdf.png"});
  EXPECT_EQ(png_size(dir / "thumbs/Quarterly report.pdf.png"), (std::pair<std::uint32_t, std::uint32_t>{256, 128}));
}

TEST(Pdftoppm, MakeThumbnailRenamesTheToolsPictureToTheHash) {
  if (!have_pdftoppm()) GTEST_SKIP() << "pdftoppm (poppler-utils) is not installed";
  TempDir dir;
  // The name holds shell syntax and an upper-case extension: a shell that ran it would leave a
  // file called pwned, which is looked for below.
  const fs::path src = dir / "in/a; touch pwned $(id).PDF";
  write_file(src, tiny_pdf(100, 300));
  PdftoppmThumbnailer tool;
  set_pdf_thumbnailer(&tool);
  const std::string h(64, '5');
  const UniqueFd fd(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  const auto answer = make_thumbnail(fd.get(), src.filename().native(), h, dir / "thumbs");
  // The pointer set above is to a local object, so it is cleared before that object goes away.
  set_pdf_thumbnailer(nullptr);
  EXPECT_EQ(answer, h);
  EXPECT_EQ(names_in(dir / "thumbs"), std::vector<std::string>{h + ".png"});
  EXPECT_EQ(png_size(dir / "thumbs" / (h + ".png")).second, 256u);
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir / "in/pwned"));
}

TEST(Pdftoppm, DamagedPdfGivesNoPicture) {
  if (!have_pdftoppm()) GTEST_SKIP() << "pdftoppm (poppler-utils) is not installed";
  TempDir dir;
  // The cut at 60 bytes leaves the 9-byte header, the 49-byte first object and two bytes of the
  // next, so there is no page to draw.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"empty.pdf", ""}, {"text.pdf", "this is not a PDF"}, {"cut.pdf", tiny_pdf(200, 100).substr(0, 60)}};
  PdftoppmThumbnailer tool;
  for (const auto& c : cases) {
    write_file(dir / c.name, c.bytes);
    EXPECT_FALSE(tool.render(dir / c.name, dir / "thumbs")) << c.name;
  }
  EXPECT_TRUE(names_in(dir / "thumbs").empty());
}

TEST(Pdftoppm, PassesTheArgumentsAsAVector) {
  TempDir dir;
  fs::create_directories(dir / "out");
  auto tool = script_tool(R"(printf '%s\n' "$@" > "$6.args"; printf png > "$6.png")");
  const fs::path src = dir / "it's \"$HOME\" `x`.pdf";
  ASSERT_TRUE(tool.render(src, dir / "out"));
  const fs::path prefix = dir / "out" / "it's \"$HOME\" `x`.pdf";
  EXPECT_EQ(read_file(prefix.string() + ".args"),
            "-png\n-singlefile\n-scale-to\n256\n" + src.string() + "\n" + prefix.string() + "\n");
  EXPECT_EQ(read_file(prefix.string() + ".png"), "png");
}

TEST(Pdftoppm, FailuresRemoveWhatTheToolWrote) {
  TempDir dir;
  fs::create_directories(dir / "out");
  // The first two write half a picture before they fail, the last two cannot be started. The
  // folder is shared, so a leftover would show up in the next case too.
  struct Case {
    const char* name;
    std::vector<std::string> command;
  } cases[] = {
      {"non-zero exit", {"/bin/sh", "-c", R"(printf half > "$6.png"; exit 3)", "sh"}},
      {"killed by a signal", {"/bin/sh", "-c", R"(printf half > "$6.png"; kill -9 $$)", "sh"}},
      {"missing program", {"/nonexistent/pdftoppm"}},
      {"program not in PATH", {"morrowen-no-such-tool"}},
  };
  for (const auto& c : cases) {
    PdftoppmThumbnailer tool(c.command);
    EXPECT_FALSE(tool.render(dir / "doc.pdf", dir / "out")) << c.name;
    EXPECT_TRUE(names_in(dir / "out").empty()) << c.name;
  }
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may itself hold a parenthesis, so the last one is sought; the state
  // letter stands two places on, as in "7 (sleep) Z". A zombie counts as gone: it has ended and
  // just waits to be reaped.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Pdftoppm, HangingToolIsStoppedAtTheTimeLimit) {
  TempDir dir;
  fs::create_directories(dir / "out");
  // The tool writes part of a picture, starts a helper and hangs.
  auto tool = script_tool(R"(printf half > "$6.png"; sleep 60 & echo $! > "$6.helper"; wait)",
                          std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tool.render(dir / "doc.pdf", dir / "out"));
  // Five seconds is far above the 300 ms limit and far below the helper's 60 seconds, so a render
  // that waited for the helper would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(dir / "out/doc.pdf.png"));
  const std::string helper = read_file(dir / "out/doc.pdf.helper");
  ASSERT_FALSE(helper.empty());
  const pid_t pid = std::stoi(helper);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = process_gone(pid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "whatever the tool started is stopped with it";
}

}  // namespace
}  // namespace morrowen
