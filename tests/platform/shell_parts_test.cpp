// The shell's parts that need no display: the manifest and its policy, the embedded page, the
// single-instance hand-over, the login item's entry, accelerators and the "--hidden" rule.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <X11/X.h>
#include <X11/keysym.h>

#include "platform/app_manifest.h"
#include "platform/autostart.h"
#include "platform/lib.h"
#include "platform/page_assets.h"
#include "platform/single_instance.h"
#include "platform/x11_shortcut.h"
#include "support/temp_dir.h"

namespace morrowen {
namespace {

using testing::TempDir;

// Builds the CSP source for a script as a browser would match it: the SHA-256 of the body, in
// base64, between single quotes. The 32 digest bytes become 44 characters, so the whole is 8 + 44
// + 1 = 53 long. EVP_EncodeBlock also writes a closing zero byte, which its result does not count.
std::string sha256_source(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

TEST(AppManifest, IdentityAndTheOneWindow) {
  const AppManifest m = generate_app_context(page_assets());
  EXPECT_EQ(m.product_name, "Morrowen");
  EXPECT_EQ(m.identifier, "com.velmarquisto.morrowen");
  EXPECT_EQ(m.package_name, "morrowen");
  EXPECT_EQ(m.authors, "velmarquisto");
  EXPECT_EQ(m.description, "Morrowen \xE2\x80\x94 a folder time machine. Snapshot folders, rewind, restore.");
  EXPECT_EQ(m.csp,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src ipc: http://ipc.localhost; frame-src 'none'; child-src 'none'");
  EXPECT_EQ(m.version.major, 0);
  EXPECT_EQ(m.version.minor, 1);
  EXPECT_EQ(m.version.patch, 2);
  ASSERT_EQ(m.windows.size(), 1u);
  const WindowConfig* w = m.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title, "Morrowen");
  EXPECT_EQ(w->page, "index.html");
  EXPECT_EQ(w->width, 1180);
  EXPECT_EQ(w->height, 760);
  EXPECT_EQ(w->min_width, 900);
  EXPECT_EQ(w->min_height, 580);
  EXPECT_FALSE(w->visible);
  EXPECT_TRUE(w->title_hidden);
  EXPECT_TRUE(w->overlay_title_bar);
  EXPECT_EQ(w->title_bar_height, 74);
  EXPECT_EQ(w->buttons_inset, 76);
  EXPECT_EQ(m.window_icon_rgba.size(), 32u * 32u * 4u);
}

// A version is three dotted whole numbers. The texts refused here end the process instead of
// returning an error, so they are tried as death tests, each in a child process.
TEST(AppManifest, VersionTextsThatParse) {
  const Version v = parse_version("10.20.30");
  EXPECT_EQ(v.major, 10);
  EXPECT_EQ(v.minor, 20);
  EXPECT_EQ(v.patch, 30);
  for (const char* bad : {"0.1", "0.1.2.3", "0.1.x", "", "0.1.2-beta", "-1.0.0"})
    EXPECT_DEATH(parse_version(bad), "") << bad;
}

// The served policy is the manifest's own with hash sources added to script-src. The test hashes
// each decoded script itself and looks for the result, so hashes gone stale after a page change
// would be caught. With no script in the table the loop checks nothing.
TEST(AppManifest, ServedPolicyCarriesEveryScriptHash) {
  const AppManifest m = generate_app_context(page_assets());
  const std::string csp = m.served_csp();
  EXPECT_EQ(csp.rfind("default-src 'self'; script-src 'self'", 0), 0u) << csp;
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: http://ipc.localhost"),
            std::string::npos)
      << csp;
  for (const auto& asset : page_assets().table) {
    if (std::string(asset.mime) != "text/javascript") continue;
    auto body = decode_asset(asset);
    ASSERT_TRUE(body);
    const std::string hash = sha256_source(*body);
    EXPECT_EQ(hash.size(), 53u);
    // The hash stands inside the script-src directive, not after it.
    const auto script_src = csp.substr(0, csp.find(';', csp.find("script-src")));
    EXPECT_NE(script_src.find(hash), std::string::npos) << csp;
  }
}

// Both names must match exactly: a different case, a trailing space or another window's label is a
// refusal, and so is a plugin command that is not listed.
TEST(PageCapability, OnlyListedShellCommandsFromTheMainWindow) {
  const AppManifest m = generate_app_context(page_assets());
  const struct {
    const char* command;
    const char* window;
    bool allowed;
  } cases[] = {
      {"plugin:event|listen", "main", true},
      {"plugin:event|unlisten", "main", true},
      {"plugin:dialog|open_folder", "main", true},
      {"plugin:autostart|is_enabled", "main", true},
      {"plugin:autostart|enable", "main", true},
      {"plugin:autostart|disable", "main", true},
      {"plugin:window|start_dragging", "main", true},
      {"plugin:dialog|open_folder", "other", false},
      {"plugin:event|listen", "Main", false},
      {"plugin:global-shortcut|register", "main", false},
      {"plugin:opener|open_url", "main", false},
      {"plugin:autostart|Enable", "main", false},
      {"plugin:autostart|enable ", "main", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(m.capability.allows(c.command, c.window), c.allowed) << c.command << " from " << c.window;
}

// Ties the table to the page: the index comes first, each entry decodes to its recorded size, and
// the links in index.html account for the rest of the table.
TEST(PageAssets, IndexNamesTheOtherFilesAndEveryFileDecodes) {
  const PageAssets& assets = page_assets();
  ASSERT_FALSE(assets.table.empty());
  EXPECT_STREQ(assets.table[0].key, "/index.html");
  for (const auto& a : assets.table) {
    auto body = decode_asset(a);
    ASSERT_TRUE(body) << a.key;
    EXPECT_EQ(body->size(), a.size) << a.key;
  }
  auto index = decode_asset(*assets.find("/index.html"));
  ASSERT_TRUE(index);
  // A placeholder page has to name the build script, and the link checks below do not apply to it.
  if (assets.placeholder) {
    EXPECT_NE(index->find("scripts/build.sh"), std::string::npos);
    return;
  }
  // Every script and style sheet index.html names is in the table, and nothing else is.
  std::regex ref(R"re((?:src|href)="(/assets/[^"]+)")re");
  std::size_t named = 0;
  for (std::sregex_iterator it(index->begin(), index->end(), ref), end; it != end; ++it) {
    EXPECT_NE(assets.find((*it)[1].str()), nullptr) << (*it)[1].str();
    ++named;
  }
  // The one added is index.html itself: a page naming one script and one style sheet gives 2 + 1 =
  // 3 entries. A file named twice would be counted twice and fail here.
  EXPECT_EQ(named + 1, assets.table.size());
  EXPECT_EQ(assets.script_hashes.size(), 1u);
  // Lookup takes the whole key with its leading slash; it does not turn "/" into the index.
  EXPECT_EQ(assets.find("/index.htm"), nullptr);
  EXPECT_EQ(assets.find("index.html"), nullptr);
  EXPECT_EQ(assets.find("/"), nullptr);
}

TEST(DecodeAsset, RefusesBytesThatDoNotDecodeToTheRecordedSize) {
  const PageAsset& real = page_assets().table[0];
  PageAsset wrong_size = real;
  // The bytes stay good and the recorded size alone is off by one, so this shows that the decoded
  // length is compared with it.
  wrong_size.size = real.size + 1;
  EXPECT_FALSE(decode_asset(wrong_size));
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff};
  PageAsset garbage{"/x", "text/plain", junk, sizeof junk, 10};
  EXPECT_FALSE(decode_asset(garbage));
}

// The argument counts at any position, but it must be equal to the whole text: no other case,
// added value, space or suffix.
TEST(StartedHidden, OnlyTheWholeArgument) {
  const struct {
    std::vector<std::string> args;
    bool hidden;
  } cases[] = {
      {{}, false},
      {{"--hidden"}, true},
      {{"x", "--hidden"}, true},
      {{"--hidden", "y"}, true},
      {{"--Hidden"}, false},
      {{"-hidden"}, false},
      {{"--hidden=1"}, false},
      {{" --hidden"}, false},
      {{"--hiddenx"}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(started_hidden(c.args), c.hidden) << shown;
  }
}

// CmdOrCtrl means Control here, and the capital M gives the lower-case keysym, with Shift carried
// in the modifiers. Among the refusals are a key with no modifier, a modifier with no key, an
// unknown modifier and an unknown key.
TEST(Accelerator, Texts) {
  auto ok = parse_accelerator("CmdOrCtrl+Shift+M");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->modifiers, unsigned(ControlMask | ShiftMask));
  EXPECT_EQ(ok->keysym, static_cast<unsigned long>(XK_m));
  for (const char* bad : {"M", "CmdOrCtrl+", "Hyper+M", "CmdOrCtrl+Shift+NoSuchKey", ""})
    EXPECT_FALSE(parse_accelerator(bad).ok()) << bad;
}

// --- tray --------------------------------------------------------------------------------------

TEST(Tray, MenuEntriesTextsAndTooltip) {
  const TrayConfig tray = tray_config();
  EXPECT_EQ(tray.id, "main");
  EXPECT_TRUE(tray.template_image);
  EXPECT_EQ(tray.tooltip, "Morrowen \xE2\x80\x94 folder time machine");
  // The size is in bytes: 30 characters, of which the em dash takes three bytes, make 32.
  EXPECT_EQ(tray.tooltip.size(), 32u);
  const struct {
    bool separator;
    const char* id;
    const char* text;
    const char* accelerator;  // none: nullptr
  } want[] = {
      {false, "open", "Open Morrowen", nullptr},
      {true, "", "", nullptr},
      {false, "name", "Save a moment\xE2\x80\xA6", "CmdOrCtrl+Shift+M"},
      {false, "all", "Save a moment in every folder", nullptr},
      {true, "", "", nullptr},
      {false, "quit", "Quit Morrowen", nullptr},
  };
  ASSERT_EQ(tray.menu.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const TrayMenuEntry& e = tray.menu[i];
    EXPECT_EQ(e.separator, want[i].separator) << i;
    if (e.separator) continue;
    EXPECT_EQ(e.id, want[i].id) << i;
    EXPECT_EQ(e.text, want[i].text) << i;
    EXPECT_TRUE(e.enabled) << i;
    // Whether there is an accelerator is compared first; the text is compared when both have one,
    // so neither an empty optional nor a null pointer is read.
    EXPECT_EQ(e.accelerator.has_value(), want[i].accelerator != nullptr) << i;
    if (e.accelerator && want[i].accelerator) {
      EXPECT_EQ(*e.accelerator, want[i].accelerator) << i;
    }
  }
}

// The tray image is a template: 44 x 44, its shape in the alpha channel alone, drawn in black.
TEST(Tray, ImageIsABlackGlyphOnTransparency) {
  const auto png = embedded_tray_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  // The picture belongs to the loader, so image and px are good until the unref at the end and
  // need no unref of their own.
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(image), 44);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 44);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(image));
  ASSERT_EQ(gdk_pixbuf_get_n_channels(image), 4);
  const guchar* px = gdk_pixbuf_get_pixels(image);
  // Rows may be padded beyond 44 * 4 = 176 bytes, so each row is reached through the stride.
  const int stride = gdk_pixbuf_get_rowstride(image);
  int opaque = 0, clear = 0, coloured = 0;
  for (int y = 0; y < 44; ++y)
    for (int x = 0; x < 44; ++x) {
      const guchar* p = px + y * stride + x * 4;
      if (p[3] == 0) ++clear;
      else ++opaque;
      // The three channels ORed together are zero just for pure black. Colour under full
      // transparency is not seen and does not count.
      if (p[3] != 0 && (p[0] | p[1] | p[2]) != 0) ++coloured;
    }
  EXPECT_GT(opaque, 100);
  EXPECT_GT(clear, 100);
  EXPECT_EQ(coloured, 0);
  g_object_unref(loader);
}

// Alpha is the fourth byte of a pixel, so (31, 31) reads byte (31 * 32 + 31) * 4 + 3 = 4095, the
// last one. That is why the size is asserted first.
TEST(AppManifest, WindowIconCornersAreTransparent) {
  const auto icon = embedded_window_icon_rgba();
  ASSERT_EQ(icon.size(), 4096u);
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{31, 0}, std::pair{0, 31}, std::pair{31, 31}})
    EXPECT_EQ(icon[static_cast<std::size_t>((y * 32 + x) * 4 + 3)], 0) << x << "," << y;
  // The middle is drawn.
  EXPECT_NE(icon[static_cast<std::size_t>((16 * 32 + 16) * 4 + 3)], 0);
}

// --- single instance -------------------------------------------------------------------------

HandOver launch(std::vector<std::string> args) {
  HandOver h;
  h.cwd = "/some/where";
  h.args = std::move(args);
  return h;
}

// Arguments with spaces, a line feed and non-ASCII bytes must come back unchanged, so the encoding
// cannot part them at such characters. Text that is no hand-over is refused, and so is one cut
// short by a single byte, which keeps a broken transfer from being taken for a shorter launch.
TEST(SingleInstance, HandOverRoundTripsEveryArgument) {
  HandOver h = launch({"--hidden", "", "two words", "ünï\ncode"});
  h.startup_id = "launcher-42";
  h.from_launcher = true;
  auto back = decode_handover(encode_handover(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cwd, h.cwd);
  EXPECT_EQ(back->args, h.args);
  EXPECT_EQ(back->startup_id, "launcher-42");
  EXPECT_TRUE(back->from_launcher);
  EXPECT_FALSE(decode_handover("hello"));
  EXPECT_FALSE(decode_handover(encode_handover(h).substr(0, encode_handover(h).size() - 1)));
}

// Collects the launches the listener reports. The callback runs on another thread than the waiting
// test, so launches changes under m and cv wakes the waiter.
struct Received {
  std::mutex m;
  std::condition_variable cv;
  std::vector<HandOver> launches;
  bool wait_for(std::size_t n) {
    std::unique_lock<std::mutex> l(m);
    // The predicate is checked before the first wait, so a launch that came early is not missed.
    // After ten seconds without enough launches the answer is false.
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return launches.size() >= n; });
  }
};

// A claim answers with an error or with one of two things: the instance that now holds the lock,
// or HandedOver when a running one took the launch. Both claims here are made in one process, so
// the lock has to keep out a second claim of the same process too.
TEST(SingleInstance, SecondLaunchHandsOverAndTheFirstHearsIt) {
  TempDir dir;
  auto first = SingleInstance::claim(dir.path(), launch({}));
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto* primary = std::get_if<std::unique_ptr<SingleInstance>>(&*first);
  ASSERT_TRUE(primary);
  Received got;
  (*primary)->listen([&](HandOver h) {
    std::lock_guard<std::mutex> l(got.m);
    got.launches.push_back(std::move(h));
    got.cv.notify_all();
  });
  // This claim must come after listen, or nobody would accept it and it would time out, as a later
  // test shows.
  auto second = SingleInstance::claim(dir.path(), launch({"--hidden", "b"}));
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*second));
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.launches[0].args, (std::vector<std::string>{"--hidden", "b"}));
  EXPECT_EQ(got.launches[0].cwd, "/some/where");
}

// Whether an instance runs is told by the lock, not by the socket file: with the lock free, the
// claim must succeed as the primary despite the old file.
TEST(SingleInstance, StaleSocketOfACrashedRunDoesNotBlockTheNextStart) {
  TempDir dir;
  // A socket file nobody listens on, as a killed instance leaves behind.
  {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = (dir.path() / "instance.sock").string();
    std::strcpy(addr.sun_path, p.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
  }
  auto claim = SingleInstance::claim(dir.path(), launch({}), std::chrono::milliseconds(500));
  ASSERT_TRUE(claim.ok()) << claim.error().message();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*claim));
}

TEST(SingleInstance, TheLockPassesOnWhenTheRunningInstanceEnds) {
  TempDir dir;
  {
    // The inner block destroys the instance at its end, which must free the lock for the claim
    // below.
    auto first = SingleInstance::claim(dir.path(), launch({}));
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
  }
  auto next = SingleInstance::claim(dir.path(), launch({}), std::chrono::milliseconds(500));
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*next));
}

TEST(SingleInstance, AHolderThatNeverListensMakesTheLaunchGiveUp) {
  TempDir dir;
  auto first = SingleInstance::claim(dir.path(), launch({}));
  ASSERT_TRUE(first.ok());
  // The primary holds the lock but its listener never accepts: the launch times out.
  const auto start = std::chrono::steady_clock::now();
  auto second = SingleInstance::claim(dir.path(), launch({}), std::chrono::milliseconds(300));
  ASSERT_FALSE(second.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  // The one refusal that ends the launch (the shell's plugin tells it by its code).
  EXPECT_EQ(second.error().code(), ErrorCode::kNoAnswer);
  EXPECT_EQ(second.error().message(), kInstanceSilent);
}

// A place for the lock and socket of a test: `dir` made, its path `length` bytes long at least.
std::filesystem::path folder_of_length(const std::filesystem::path& under, std::size_t length) {
  std::filesystem::path dir = under;
  while (dir.string().size() < length) dir /= std::string(40, 'd');
  std::filesystem::create_directories(dir);
  return dir;
}

// The hand-over works wherever the socket has to go: beside the lock, in the short folder of this
// user when the lock's folder is too deep for a socket path (108 bytes), and as an abstract socket
// when the short folder cannot be used either. Two deep lock folders never meet each other.
TEST(SingleInstance, HandsOverWhereverTheSocketHasToGo) {
  const std::string user = std::to_string(::getuid());
  const struct {
    const char* name;
    std::size_t depth;   // length of the lock folder's path
    const char* short_base;  // "ok": a usable folder; "file": a file; "foreign": taken by another user
    const char* listens;  // where: "beside", "short", "abstract"
  } cases[] = {
      {"fits beside the lock", 0, "ok", "beside"},
      {"too deep: the short folder", 200, "ok", "short"},
      {"too deep, the short base is a file", 200, "file", "abstract"},
      {"too deep, the short folder is another user's", 200, "foreign", "abstract"},
  };
  for (const auto& c : cases) {
    if (std::string(c.short_base) == "foreign" && ::geteuid() != 0) continue;  // needs chown
    TempDir root;
    // The other folder is as deep as the lock's and shares short_base with it, so in the deep
    // cases both compete for the same short folder or the same abstract name space.
    const auto dir = folder_of_length(root.path() / "lock", c.depth);
    const auto other_dir = folder_of_length(root.path() / "other", c.depth);
    auto short_base = root.path() / "short";
    if (std::string(c.short_base) == "file") {
      testing::write_file(short_base, "not a folder");
    } else {
      std::filesystem::create_directories(short_base / ("morrowen-" + user));
      if (std::string(c.short_base) == "foreign") {
        ASSERT_EQ(::chown((short_base / ("morrowen-" + user)).c_str(), 65534, 65534), 0);
      }
    }

    auto first = SingleInstance::claim(dir, launch({}), std::chrono::milliseconds(5000), short_base);
    ASSERT_TRUE(first.ok()) << c.name << ": " << first.error().message();
    auto* primary = std::get_if<std::unique_ptr<SingleInstance>>(&*first);
    ASSERT_TRUE(primary) << c.name;
    const std::string where = (*primary)->socket_path();
    if (std::string(c.listens) == "beside") {
      EXPECT_EQ(where, (dir / "instance.sock").string()) << c.name;
    } else if (std::string(c.listens) == "short") {
      EXPECT_EQ(where.rfind((short_base / ("morrowen-" + user)).string() + "/", 0), 0u) << c.name << ": " << where;
      // sun_path holds 108 bytes and the closing zero needs one, so the path may have 107 at most.
      EXPECT_LT(where.size(), 108u) << c.name;
    } else {
      // The leading @ is the written form of the zero byte that begins an abstract name.
      EXPECT_EQ(where.rfind("@morrowen-" + user + "-", 0), 0u) << c.name << ": " << where;
    }
    Received got;
    (*primary)->listen([&](HandOver h) {
      std::lock_guard<std::mutex> l(got.m);
      got.launches.push_back(std::move(h));
      got.cv.notify_all();
    });

    auto second = SingleInstance::claim(dir, launch({"--hidden"}), std::chrono::milliseconds(5000), short_base);
    ASSERT_TRUE(second.ok()) << c.name << ": " << second.error().message();
    EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*second)) << c.name;
    ASSERT_TRUE(got.wait_for(1)) << c.name;
    EXPECT_EQ(got.launches[0].args, std::vector<std::string>{"--hidden"}) << c.name;

    // The first instance is still running, so this claim becomes a primary just if the lock and
    // the socket's name both depend on the lock folder.
    auto other = SingleInstance::claim(other_dir, launch({}), std::chrono::milliseconds(500), short_base);
    ASSERT_TRUE(other.ok()) << c.name << ": " << other.error().message();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*other)) << c.name << ": another lock folder";
  }
}

// When no place can be bound, the instance gives its lock up again instead of holding it with no
// way in: the next launch is not left waiting on a silent instance.
TEST(SingleInstance, NoSocketAnywhereLeavesTheLockFree) {
  TempDir root;
  const auto dir = folder_of_length(root.path() / "lock", 200);
  // With the lock's path too deep and the short base a file, the abstract name is the one place
  // left.
  const auto short_base = root.path() / "short-is-a-file";
  testing::write_file(short_base, "x");
  std::string abstract_name;
  {
    // A first claim tells the abstract name and is dropped at the end of the block, which frees
    // lock and name. This rests on the name being the same each time for the same lock folder.
    auto probe = SingleInstance::claim(dir, launch({}), std::chrono::milliseconds(500), short_base);
    ASSERT_TRUE(probe.ok());
    abstract_name = std::get<std::unique_ptr<SingleInstance>>(*probe)->socket_path().substr(1);
  }
  // Someone else holds that abstract name.
  int squatter = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed, so byte 0 stays zero, which marks the name as abstract; the text goes
  // in behind it, without the @.
  std::memcpy(addr.sun_path + 1, abstract_name.data(), abstract_name.size());
  // The length of an abstract address is part of its name. With sizeof addr the trailing zeros
  // would belong to it, and it would be a different address from the instance's.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size());
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr), len), 0);

  auto claim = SingleInstance::claim(dir, launch({}), std::chrono::milliseconds(500), short_base);
  ASSERT_FALSE(claim.ok());
  EXPECT_NE(claim.error().code(), ErrorCode::kNoAnswer) << "the launch goes on without a hand-over";
  // Opened without O_CREAT, so the lock file has to exist. The flock then succeeds or fails at
  // once, and success shows that the failed claim let go of it.
  const int lock = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  ::close(lock);
  ::close(squatter);
}

// The runtime files' folder: the user's runtime folder when this process can use it, else "run" in
// the data folder; made private either way.
TEST(RuntimeDir, TheUsersRuntimeFolderWhenUsableElseTheDataFolder) {
  // Each case sets up the runtime folder and the home, then names the one that must be chosen. A
  // runtime folder that cannot be used is passed over without an error, and with no usable home
  // either there is no folder at all.
  const struct {
    const char* name;
    const char* runtime;  // how $XDG_RUNTIME_DIR looks
    const char* home;     // "ok", "none", "run is a file", "another user's data folder"
    const char* chosen;   // "runtime", "data", "none"
  } cases[] = {
      {"a usable runtime folder", "ok", "ok", "runtime"},
      {"ours but open to others: tightened", "open", "ok", "runtime"},
      {"unset", "unset", "ok", "data"},
      {"relative", "relative", "ok", "data"},
      {"missing", "missing", "ok", "data"},
      {"a file", "file", "ok", "data"},
      {"its morrowen folder is a file", "morrowen is a file", "ok", "data"},
      {"its morrowen folder is another user's", "foreign", "ok", "data"},
      {"cannot be written into", "unwritable", "ok", "data"},
      {"read-only even for root", "/proc", "ok", "data"},
      {"unusable and no home", "file", "none", "none"},
      {"unusable and the data folder's run is a file", "file", "run is a file", "none"},
      // Made, open to all, by another user sharing the home: nothing is made in it.
      {"unusable and the data folder is another user's", "file", "another user's data folder", "none"},
  };
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied, because setenv may make the pointer from getenv invalid; saved is later just tested
  // for null.
  const std::string keep = saved ? saved : "";
  for (const auto& c : cases) {
    const std::string runtime = c.runtime;
    if (runtime == "unwritable" && ::geteuid() == 0) continue;  // root writes anyway ("/proc" stands in)
    if (runtime == "foreign" && ::geteuid() != 0) continue;     // needs chown
    const bool foreign_data = std::string(c.home) == "another user's data folder";
    if (foreign_data && ::geteuid() != 0) continue;  // needs chown
    TempDir root;
    const auto rt = root.path() / "run";
    const auto home = root.path() / "home";
    std::filesystem::create_directories(home);
    if (std::string(c.home) == "run is a file") testing::write_file(home / ".morrowen" / "run", "x");
    if (foreign_data) {
      std::filesystem::create_directories(home / ".morrowen");
      ASSERT_EQ(::chown((home / ".morrowen").c_str(), 65534, 65534), 0);
      // Open to all, so that the mode would allow writing and the owner is the one reason to
      // refuse.
      ASSERT_EQ(::chmod((home / ".morrowen").c_str(), 0777), 0);
    }
    if (runtime == "file") {
      testing::write_file(rt, "x");
    } else if (runtime != "missing" && runtime != "/proc") {
      std::filesystem::create_directories(rt);
      ::chmod(rt.c_str(), 0700);
    }
    if (runtime == "morrowen is a file") testing::write_file(rt / "morrowen", "x");
    // Ours, but with mode 0777: the folder must be kept and brought to 0700, which the mode check
    // below proves.
    if (runtime == "open") {
      std::filesystem::create_directories(rt / "morrowen");
      ::chmod((rt / "morrowen").c_str(), 0777);
    }
    if (runtime == "foreign") {
      std::filesystem::create_directories(rt / "morrowen");
      ASSERT_EQ(::chown((rt / "morrowen").c_str(), 65534, 65534), 0);
    }
    if (runtime == "unwritable") ::chmod(rt.c_str(), 0500);
    if (runtime == "unset") {
      ::unsetenv("XDG_RUNTIME_DIR");
    } else if (runtime == "relative") {
      ::setenv("XDG_RUNTIME_DIR", "relative/run", 1);
    } else if (runtime == "/proc") {
      ::setenv("XDG_RUNTIME_DIR", "/proc", 1);
    } else {
      ::setenv("XDG_RUNTIME_DIR", rt.c_str(), 1);
    }

    const auto got = runtime_dir(std::string(c.home) == "none" ? std::nullopt : std::optional(home));
    const std::string chosen = c.chosen;
    if (foreign_data) {
      EXPECT_TRUE(std::filesystem::is_empty(home / ".morrowen")) << c.name;
    }
    if (chosen == "none") {
      EXPECT_EQ(got, std::nullopt) << c.name;
    } else {
      const auto want = chosen == "runtime" ? rt / "morrowen" : home / ".morrowen" / "run";
      EXPECT_EQ(got, std::optional(want)) << c.name;
      // lstat does not follow a link, so the chosen path must itself be a folder.
      struct stat st {};
      ASSERT_EQ(::lstat(want.c_str(), &st), 0) << c.name;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
    }
    ::chmod(rt.c_str(), 0700);
  }
  if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

// --- login item ------------------------------------------------------------------------------

TEST(LoginItem, EntryPathHonoursXdgConfigHome) {
  const char* saved_config = std::getenv("XDG_CONFIG_HOME");
  const std::string keep = saved_config ? saved_config : "";
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(LoginItem::entry_path_for("com.velmarquisto.morrowen"),
            std::filesystem::path("/cfg/autostart/com.velmarquisto.morrowen.desktop"));
  ::setenv("XDG_CONFIG_HOME", "", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(LoginItem::entry_path_for("x"), std::filesystem::path("/home/u/.config/autostart/x.desktop"));
  if (saved_config) ::setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

// Two layers of escaping meet here. Inside the quotes a backslash goes before a quote, dollar
// sign, backtick or backslash; then the key file's own string rule doubles each backslash. So a
// quote is written with two backslashes before it, and a single backslash becomes four. A line
// feed passes through the second layer alone and becomes \n, and a percent sign is doubled because
// it would begin a field code. With always unset, quotes appear when the text needs them, as for
// "a b".
TEST(LoginItem, ExecArgumentQuoting) {
  const struct {
    const char* arg;
    bool always;
    const char* written;
  } cases[] = {
      {"/usr/bin/morrowen", true, R"("/usr/bin/morrowen")"},
      {"--hidden", false, "--hidden"},
      {"/opt/My Apps/morrowen", true, R"("/opt/My Apps/morrowen")"},
      {"/opt/a\"b", true, R"("/opt/a\\"b")"},
      {"/opt/$HOME", true, R"("/opt/\\$HOME")"},
      {"/opt/a`b", true, R"("/opt/a\\`b")"},
      {"/opt/back\\slash", true, R"("/opt/back\\\\slash")"},
      {"/opt/100%", true, R"("/opt/100%%")"},
      {"/opt/line\nbreak", true, R"("/opt/line\nbreak")"},
      {"a b", false, R"("a b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.arg, c.always), c.written) << c.arg;
}

TEST(LoginItem, EnableWritesAnEntryDisableRemovesIt) {
  TempDir dir;
  // The autostart folder does not exist yet, so enable has to make it.
  const auto entry = dir.path() / "autostart" / "com.velmarquisto.morrowen.desktop";
  LoginItem item(entry, "/opt/Mor rowen/morrowen", {"--hidden"});
  EXPECT_FALSE(item.is_enabled());
  ASSERT_TRUE(item.enable().ok());
  EXPECT_TRUE(item.is_enabled());
  const std::string text = testing::read_file(entry);
  // The program is quoted in any case and --hidden needs no quotes; the line feeds on both sides
  // make this a match of the whole line.
  EXPECT_NE(text.find("\nExec=\"/opt/Mor rowen/morrowen\" --hidden\n"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
  ASSERT_TRUE(item.enable().ok());  // again: replaced, not an error
  ASSERT_TRUE(item.disable().ok());
  EXPECT_FALSE(item.is_enabled());
  EXPECT_TRUE(item.disable().ok());  // already gone
}

TEST(LoginItem, AnEntryTheDesktopWasToldToSkipIsNotEnabled) {
  TempDir dir;
  const auto entry = dir.path() / "e.desktop";
  LoginItem item(entry, "/usr/bin/morrowen", {"--hidden"});
  // An entry may exist and still be off, and either key alone is enough. The same item sees the
  // second text, so is_enabled reads the file anew at each call.
  testing::write_file(entry, "[Desktop Entry]\nType=Application\nHidden=true\n");
  EXPECT_FALSE(item.is_enabled());
  testing::write_file(entry, "[Desktop Entry]\nType=Application\nX-GNOME-Autostart-enabled=false\n");
  EXPECT_FALSE(item.is_enabled());
}

}  // namespace
}  // namespace morrowen
