// Build-time tool: turns the page's build output (ui/dist) into a C++ source holding every file
// Brotli-compressed, keyed by the path the shell serves it under, plus the content-security hash of
// the script module. Usage: page_assets_gen <dist folder> <output .cpp>
//
// When the dist folder does not exist (the page was not built before the program was configured)
// the output carries a one-file placeholder page that says so, so the program still builds and runs.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Asset {
  std::string key;   // "/index.html", "/assets/index-XXXX.js"
  std::string mime;
  std::string data;  // decoded bytes
};

const char* kPlaceholder =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\" />\n<title>Morrowen</title>\n"
    "</head>\n<body style=\"font-family: sans-serif; margin: 0; display: flex; align-items: center; "
    "justify-content: center; height: 100vh; background: #0d4f4b; color: #eef7f5;\">\n"
    "<div style=\"max-width: 32em; text-align: center;\">\n<h1>Morrowen</h1>\n"
    "<p>The page was not built when this program was configured, so there is nothing to show.</p>\n"
    "<p>Build it with <code>scripts/build.sh</code>, which builds the page (ui/) first.</p>\n"
    "</div>\n</body>\n</html>\n";

std::string mime_of(const fs::path& p) {
  const std::string ext = p.extension().string();
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},          {".svg", "image/svg+xml"},   {".png", "image/png"},
      {".ico", "image/x-icon"},      {".json", "application/json"}, {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  };
  for (const auto& [e, m] : kTypes)
    if (ext == e) return m;
  return "application/octet-stream";
}

std::optional<std::string> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "page_assets_gen: compression failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

// "'sha256-" + base64(SHA-256(data)) + "'"
std::string csp_hash(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: page_assets_gen <dist folder> <output .cpp>\n";
    return 2;
  }
  const fs::path dist = argv[1];
  const fs::path out_path = argv[2];

  std::vector<Asset> assets;
  bool placeholder = false;
  std::error_code ec;
  if (fs::is_regular_file(dist / "index.html", ec)) {
    for (auto it = fs::recursive_directory_iterator(dist); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      auto data = read_all(it->path());
      if (!data) {
        std::cerr << "page_assets_gen: cannot read " << it->path() << "\n";
        return 1;
      }
      std::string key = "/" + fs::relative(it->path(), dist).generic_string();
      assets.push_back({key, mime_of(it->path()), std::move(*data)});
    }
  } else {
    placeholder = true;
    assets.push_back({"/index.html", "text/html", kPlaceholder});
  }
  // index.html first, then the rest by key, so the table's order does not depend on the file system.
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) {
    if ((a.key == "/index.html") != (b.key == "/index.html")) return a.key == "/index.html";
    return a.key < b.key;
  });

  // The one script module is the hashed source for the policy; with several scripts, all are hashed.
  std::vector<std::string> script_hashes;
  for (const auto& a : assets)
    if (a.mime == "text/javascript") script_hashes.push_back(csp_hash(a.data));

  std::ostringstream o;
  o << "// Generated by page_assets_gen from " << (placeholder ? "a placeholder page" : "the page's build output")
    << ". Do not edit.\n#include \"platform/page_assets.h\"\n\nnamespace morrowen {\nnamespace {\n\n";
  for (size_t i = 0; i < assets.size(); ++i) {
    const std::string packed = compress(assets[i].data);
    o << "const unsigned char kAsset" << i << "[] = {";
    for (size_t j = 0; j < packed.size(); ++j) {
      if (j % 24 == 0) o << "\n";
      o << static_cast<unsigned>(static_cast<unsigned char>(packed[j])) << ",";
    }
    o << "\n};\n\n";
  }
  o << "const PageAsset kAssets[] = {\n";
  for (size_t i = 0; i < assets.size(); ++i)
    o << "    {" << cpp_string(assets[i].key) << ", " << cpp_string(assets[i].mime) << ", kAsset" << i
      << ", sizeof kAsset" << i << ", " << assets[i].data.size() << "},\n";
  o << "};\n\nconst char* const kScriptHashes[] = {";
  for (const auto& h : script_hashes) o << cpp_string(h) << ", ";
  o << "nullptr};\n\n}  // namespace\n\n"
    << "const PageAssets& page_assets() {\n"
    << "  static const PageAssets assets{\n"
    << "      std::span<const PageAsset>(kAssets, " << assets.size() << "),\n"
    << "      std::span<const char* const>(kScriptHashes, " << script_hashes.size() << "),\n"
    << "      " << (placeholder ? "true" : "false") << "};\n"
    << "  return assets;\n}\n\n}  // namespace morrowen\n";

  // Write only when the text changed, so an unchanged page does not recompile the table.
  const std::string text = o.str();
  auto old = read_all(out_path);
  if (old && *old == text) return 0;
  const fs::path tmp = out_path.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) {
      std::cerr << "page_assets_gen: cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, out_path);
  return 0;
}
