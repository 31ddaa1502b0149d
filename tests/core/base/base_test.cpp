// The shared helpers every part of the engine uses: path checks, text, descriptors and listings.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/base_dir.h"
#include "core/base/base_fd.h"
#include "core/base/base_path.h"
#include "core/base/base_text.h"
#include "support/as_user.h"
#include "support/temp_dir.h"

namespace morrowen {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using testing::TempDir;
using testing::write_file;

// A relative path from the index or the page: only plain names below the root pass. `request`: the
// same path as the page sends it, where one trailing "/" names a folder.
TEST(PlainRelativePath, OnlyPlainNamesPass) {
  struct Case {
    // A string_view with the "sv" literals keeps what follows a NUL; as a plain C string, "a\0b"
    // would be tested as "a" and pass.
    std::string_view path;
    bool plain;
    bool request;
  } cases[] = {
      {"a", true, true},
      {"a/b/c.txt", true, true},
      {".hidden", true, true},
      {"a/..b", true, true},
      {"..foo", true, true},
      {"...", true, true},
      {"a/.b/c", true, true},
      {"a/...", true, true},
      {"caf\xC3\xA9/\xFF\xFE", true, true},  // names are bytes: not UTF-8 is still a name
      {"a/", false, true},
      {"a/b/", false, true},
      {"", false, false},
      {"/", false, false},
      {"/a", false, false},
      {"/etc/passwd", false, false},
      {"//a", false, false},
      {".", false, false},
      {"..", false, false},
      {"./a", false, false},
      {"../a", false, false},
      {"a/.", false, false},
      {"a/..", false, false},
      {"a/../b", false, false},
      {"a/../../x", false, false},
      {"a/./b", false, false},
      {"a/./../b", false, false},
      {"a//b", false, false},
      {"a//", false, false},
      {"a/b//", false, false},
      {"../", false, false},
      // The kernel would stop at the NUL and open "a" instead.
      {"a\0b"sv, false, false},
      {"a/b\0/c"sv, false, false},
      {"a\0/"sv, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_plain_relative_path(c.path), c.plain) << '"' << c.path << '"';
    // Just one slash is taken off before the same check runs, so "a/b/" becomes "a/b" and passes,
    // while "a/b//" becomes "a/b/" and still fails for its empty last name.
    EXPECT_EQ(is_plain_relative_path(without_trailing_slash(c.path)), c.request) << '"' << c.path << '"';
  }
}

TEST(SplitLast, FolderAndName) {
  EXPECT_EQ(split_last("a/b/c"), (std::pair<std::string_view, std::string_view>{"a/b", "c"}));
  // Without a slash the whole text is the name and the folder is empty, which stands for the root
  // the path is relative to.
  EXPECT_EQ(split_last("c"), (std::pair<std::string_view, std::string_view>{"", "c"}));
}

TEST(PathRelations, ComponentWise) {
  struct Case {
    const char* a;
    const char* b;
    // The two answers exclude each other: a path is not inside itself, so equal paths give true
    // and false. Inside also runs one way only, "/u/a/b/c" in "/u/a/b" but not the reverse.
    bool same;
    bool a_inside_b;
  } cases[] = {
      {"/u/a/b", "/u/a/b", true, false},
      {"/u/a/b/", "/u/a/b", true, false},
      {"/u//a///b", "/u/a/b/", true, false},
      {"/u/a/./b", "/u/a/b", true, false},
      {"/u/a/b/c", "/u/a/b", false, true},
      {"/u/a/b//c/", "/u/a/b/", false, true},
      {"/u/a/bc", "/u/a/b", false, false},  // a sibling sharing a prefix is not inside
      {"/u/a/b", "/u/a/bc", false, false},
      {"/u/a", "/u/a/b", false, false},
      {"u/a/b", "/u/a", false, false},  // relative is never inside absolute
      {"/anything", "/", false, true},
      {"/", "/", true, false},
      {"//", "/", true, false},
      {"", "", true, false},
      {"/u/a/..", "/u", false, true},  // ".." is a name here: the check resolves it beforehand
      {"/u/a/../b", "/u/b", false, false},
      {"/u/a\xFF", "/u", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(path_is_inside(c.a, c.b), c.a_inside_b) << c.a << " in " << c.b;
  }
}

// The leading "/" is a component of its own, which keeps "u/a/b" apart from "/u/a/b". Repeated and
// trailing slashes add nothing, so differently written forms of one path give equal lists.
TEST(PathRelations, Components) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(components("/u//a/./b/"), (V{"/", "u", "a", "b"}));
  // A "." is dropped after the first place but kept at the front, and ".." stays as it is: nothing
  // is resolved here, so a caller that must not climb has to deal with ".." first.
  EXPECT_EQ(components("./a/.."), (V{".", "a", ".."}));
  EXPECT_EQ(components("a"), (V{"a"}));
  EXPECT_EQ(components(""), V{});
  EXPECT_EQ(components("/"), (V{"/"}));
}

// A stretch that is not UTF-8 becomes one replacement character, however many bytes it has.
TEST(Utf8Lossy, OneReplacementPerBrokenStretch) {
  // U+FFFD, the replacement character, in its three UTF-8 bytes.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    // Literals such as "a\xFF" "b" are split because a hex escape takes in every hex digit that
    // follows, and "b" is one. The NUL case gives its length, or the string would end after "a".
    std::string in, out;
  } cases[] = {
      {"plain", "Thesis", "Thesis"},
      {"valid multi-byte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"stray byte", "a\xFF" "b", "a" + r + "b"},
      {"three-byte sequence cut short", "a\xE2\x82" "b", "a" + r + "b"},
      {"four-byte sequence cut short at the end", "a\xF0\x9F\x98", "a" + r},
      {"lone continuation bytes", "\x80\x80", r + r},
      {"overlong lead never valid", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"Latin-1 name", "Caf\xE9", "Caf" + r},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // A stretch is the longest start of a sequence that could still have become valid. E2 82 only
  // lacks its last byte, so it gives one replacement; after ED, A0 is never allowed, so ED, A0 and
  // 80 each give their own, three in all.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.name;
    // Text is valid exactly when the lossy form leaves it unchanged, so the two functions must
    // agree on every row.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.name;
  }
}

// Three bytes become four characters, and "=" fills a short last group. "f" is 01100110: 011001 is
// 25, "Z", and the remaining 10 is filled up to 100000, 32, "g", hence "Zg==". The row giving
// "//79" pins "/" for 63, where the URL alphabet has "_".
TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
               {std::string("\0\0", 2), "AAA="}};
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
}

TEST(HexLower, HighNibbleFirst) {
  // 0x0f must keep its leading zero, and 0xa5 would come out as "5a" with the nibbles swapped.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa5ff");
  EXPECT_EQ(hex_lower({}), "");
}

TEST(QuotedText, EscapesWhatIsNotPrintableUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xFF", R"("\xff")"},
      {"\xE2\x82", R"("\xe2\x82")"},  // cut short
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_text(c.in), c.out) << c.in;
}

// Only the six ASCII white-space characters count. The no-break space, C2 A0, stays, as do blanks
// inside the text.
TEST(Trim, WhiteSpaceAtEitherEnd) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""}, {" \t\n\r\f\v", ""}, {"a", "a"}, {"  a b  ", "a b"}, {"\"x\"\n", "\"x\""}, {"\xC2\xA0x", "\xC2\xA0x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << '"' << c.in << '"';
}

TEST(ResourceErrors, RunningOutIsNotMissing) {
  // A name that is too long counts here along with used-up descriptors and memory, but a full
  // disk, ENOSPC below, does not.
  for (int err : {EMFILE, ENFILE, ENOMEM, ENAMETOOLONG}) EXPECT_TRUE(is_resource_errno(err)) << err;
  for (int err : {ENOENT, EACCES, ELOOP, ENOTDIR, EIO, ENOSPC}) EXPECT_FALSE(is_resource_errno(err)) << err;
}

// A folder lists its entries in no promised order, so the names are sorted before they are
// compared.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(ReadDirNames, ListsEverythingButDotAndDotDot) {
  TempDir dir;
  write_file(dir / "a", "");
  write_file(dir / ".hidden", "");
  fs::create_directory(dir / "sub");
  // The link leads to a folder with entries of its own, yet only its name may appear in the
  // listing.
  fs::create_directory_symlink("/", dir / "link");
  auto names = read_dir_names(dir.path());
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_EQ(sorted(*names), (std::vector<std::string>{".hidden", "a", "link", "sub"}));

  fs::create_directory(dir / "empty");
  auto none = read_dir_names(dir / "empty");
  ASSERT_TRUE(none.ok());
  // Empty is a success with no names, so callers have to look at ok() to tell it from a failure.
  EXPECT_TRUE(none->empty());
}

// A folder that cannot be opened or read is an error, never an empty folder.
TEST(ReadDirNames, FailuresAreReportedNotEmpty) {
  TempDir dir;
  write_file(dir / "file", "");

  auto missing = read_dir_names(dir / "missing");
  ASSERT_FALSE(missing.ok());
  // Comparing with the message built from the errno shows that the cause reaches the caller
  // unchanged.
  EXPECT_EQ(missing.error().message(), Error::from_errno(ENOENT).message());
  auto file = read_dir_names(dir / "file");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), Error::from_errno(ENOTDIR).message());

  // Opened for listing, yet every read fails: a descriptor that only names the folder.
  UniqueDir path_only = open_dir(UniqueFd(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
  ASSERT_TRUE(path_only.valid());
  // A null entry means either the end or a failure; only error() tells which, 0 at a normal end
  // and EBADF here.
  EXPECT_EQ(path_only.next(), nullptr);
  EXPECT_EQ(path_only.error(), EBADF);
  auto names = read_dir_names(path_only);
  ASSERT_FALSE(names.ok());
  EXPECT_EQ(names.error().message(), Error::from_errno(EBADF).message());

  // Root may list a folder whatever its mode, so the check needs an ordinary user, who makes a
  // temporary folder of their own to work in.
  testing::as_ordinary_user([] {
    TempDir own;
    fs::create_directories(own / "locked" / "inside");
    ASSERT_EQ(::chmod((own / "locked").c_str(), 0300), 0);  // may be entered, not listed
    auto locked = read_dir_names(own / "locked");
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error().message(), Error::from_errno(EACCES).message());
  });
}

TEST(UniqueDir, OwnsItsDescriptorAndEndsWithoutError) {
  TempDir dir;
  write_file(dir / "one", "");
  UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // The number is noted before the move, since fd no longer holds it afterwards and the later
  // checks need it.
  const int raw = fd.get();
  UniqueDir listing = open_dir(std::move(fd));
  ASSERT_TRUE(listing.valid());
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(listing.fd(), raw);
  const dirent* e = listing.next();
  ASSERT_NE(e, nullptr);
  // The first entry is already "one" and the next is null: "." and ".." are skipped by next()
  // itself.
  EXPECT_STREQ(e->d_name, "one");
  EXPECT_EQ(listing.next(), nullptr);
  EXPECT_EQ(listing.error(), 0);

  UniqueDir moved = std::move(listing);
  EXPECT_FALSE(listing.valid());
  moved.reset();
  // This holds only while nothing is opened after the reset, because the system hands out the
  // lowest free number again.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed with the listing

  // A descriptor that is not a folder cannot be listed, and is closed.
  write_file(dir / "f", "");
  UniqueFd file(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  const int file_raw = file.get();
  EXPECT_FALSE(open_dir(std::move(file)).valid());
  // errno has to be read before the fcntl below, which fails and sets it anew. It still names the
  // failed listing although the descriptor has been closed since.
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(::fcntl(file_raw, F_GETFD), -1);
}

TEST(CreateDirAll, MakesTheWayAndAcceptsWhatIsThere) {
  TempDir dir;
  EXPECT_TRUE(create_dir_all(dir / "a" / "b" / "c").ok());
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_TRUE(create_dir_all(dir / "a" / "b").ok());
  write_file(dir / "file", "");
  // "file" is not a folder, so nothing can be made below it; what is already there is accepted
  // only if the way can go on through it.
  auto over_file = create_dir_all(dir / "file" / "x");
  EXPECT_FALSE(over_file.ok());

  EXPECT_TRUE(exists_following_links(dir / "file"));
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // The link itself is there, but the answer is about its target.
  EXPECT_FALSE(exists_following_links(dir / "dangling"));
  fs::create_symlink(dir / "file", dir / "to-file");
  EXPECT_TRUE(exists_following_links(dir / "to-file"));
}

}  // namespace
}  // namespace morrowen
