#include "core/index/state_blob.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/index/file_changes.h"

namespace morrowen {
namespace {

using namespace std::string_literals;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

const std::string kLowerHash = "0123456789abcdef" "fedcba9876543210" "00ff00ff00ff00ff" "a1b2c3d4e5f60789";
const std::string kUpperHash = "0123456789ABCDEF" "FEDCBA9876543210" "00FF00FF00FF00FF" "A1B2C3D4E5F60789";

// Every field of an entry as text, none told apart from an empty text, so that a mismatch shows which
// field came back wrong.
std::string describe(const SnapshotEntry& e) {
  const auto text = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "none"s; };
  std::string out = "path \"" + e.path + "\" kind \"" + e.kind + "\" hash " + text(e.hash) + " thumb " + text(e.thumb);
  out += " size " + std::to_string(e.size) + " mtime " + std::to_string(e.mtime) + " inode " + std::to_string(e.inode);
  if (e.stamp) {
    out += " stamp " + std::to_string(e.stamp->mtime_ns) + "/" + std::to_string(e.stamp->ctime_ns) + "/" +
           std::to_string(e.stamp->dev);
  } else {
    out += " stamp none";
  }
  out += e.mode ? " mode " + std::to_string(*e.mode) : " mode none"s;
  return out;
}

// Decodes `blob` into a map that already holds an unrelated entry, and checks it holds exactly
// `want` (sorted).
void expect_decodes_to(const std::string& blob, const std::vector<const SnapshotEntry*>& want) {
  EntryMap got;
  got.emplace("left over", SnapshotEntry{});
  const Status s = decode_state(blob, got);
  ASSERT_TRUE(s.ok()) << s.error().full();
  ASSERT_EQ(got.size(), want.size());
  for (const SnapshotEntry* w : want) {
    const auto it = got.find(w->path);
    ASSERT_NE(it, got.end()) << describe(*w);
    EXPECT_EQ(it->second.path, it->first);
    EXPECT_EQ(describe(it->second), describe(*w));
  }
  // The same into a list, which keeps the path order.
  std::vector<SnapshotEntry> list{SnapshotEntry{}};
  const Status in_list = decode_state(blob, list);
  ASSERT_TRUE(in_list.ok()) << in_list.error().full();
  ASSERT_EQ(list.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(describe(list[i]), describe(*want[i]));
}

SnapshotEntry entry(std::string path, std::string kind, std::optional<std::string> hash = std::nullopt,
                    std::optional<std::string> thumb = std::nullopt, std::optional<FileStamp> stamp = std::nullopt,
                    std::int64_t size = 0, std::int64_t mtime = 0, std::int64_t inode = 0,
                    std::optional<std::uint32_t> mode = std::nullopt) {
  SnapshotEntry e;
  e.mode = mode;
  e.path = std::move(path);
  e.kind = std::move(kind);
  e.hash = std::move(hash);
  e.thumb = std::move(thumb);
  e.stamp = stamp;
  e.size = size;
  e.mtime = mtime;
  e.inode = inode;
  return e;
}

// Entries that each exercise one field's rarer forms.
std::vector<SnapshotEntry> tricky_entries() {
  const FileStamp usual{1'700'000'000'123'456'789, 1'700'000'000'123'456'789, 2049};
  const std::string deep(300, 'd');  // a shared prefix and a suffix whose lengths take two varint bytes
  return {
      entry("", "dir"),  // an empty path can only come first
      entry("\0"s, "file", kLowerHash, kLowerHash, usual, 10, 1'700'000'000'123, 77, 0644),
      entry("\0\0"s, "file", kUpperHash, kUpperHash),  // upper case hex stays text
      entry("a", "file", kLowerHash.substr(1)),          // 63 hex digits
      entry("a\0"s, "file", kLowerHash + "0"),           // 65 hex digits
      entry("a\0b"s, "file", "g" + kLowerHash.substr(1)),
      entry("a/b", "file", ""s),  // an empty text is not none
      entry("a/b/a", "file", std::nullopt, ""s),
      entry("a/b/c", "file", kLowerHash, kUpperHash),  // another thumbnail, the hash's length
      entry("a/b/c/d", "file", std::nullopt, "a thumbnail without a hash"),
      entry("a/b/c/e", "file", "not hex", "not hex"),  // the thumbnail is a hash that is text
      entry("a/c", "symlink"),
      entry("a/d", ""),
      entry("a/e", "fi\0le"s),
      entry("a/f", "file", kLowerHash, std::nullopt, FileStamp{kMin, kMax, kMin}, kMin, kMax, -1),
      entry("a/g", "file", kLowerHash, std::nullopt, FileStamp{kMax, kMin, kMax}, kMax, kMin, kMin),
      entry("a/h", "file", kLowerHash, std::nullopt, FileStamp{-1, 0, -1}, -1, -1, kMax),
      entry("a/i", "file", kLowerHash, kLowerHash, usual, 1, 2, 3, 0),  // no bits at all is not none
      entry("a/j", "file", std::nullopt, std::nullopt, std::nullopt, 0, 0, 0, 0777),
      entry("a/k", "dir", std::nullopt, std::nullopt, std::nullopt, 0, 0, 0, 0700),
      entry("a/" + deep, "dir"),
      entry("a/" + deep + "/x", "file", kLowerHash, kLowerHash, usual),
      entry("a/" + deep + "/x" + deep, "file", kLowerHash),  // the previous path whole, then more
      entry("a/" + deep + "/y", "file", kLowerHash),         // shorter than the one before
      entry("\x7f", "dir"),
      entry("\x80\xff", "file", kLowerHash),
      entry("\xff", "dir"),
      entry("\xff\xff\xfe", "dir"),
  };
}

TEST(StateBlob, TrickyEntriesComeBackExactly) {
  const std::vector<SnapshotEntry> entries = tricky_entries();
  const std::vector<const SnapshotEntry*> sorted = sorted_entries(entries);
  ASSERT_EQ(sorted.size(), entries.size());  // distinct paths: none of the cases was dropped
  const std::string blob = encode_state(sorted);
  expect_decodes_to(blob, sorted);

  // No entries at all, and one entry alone (its path shares nothing).
  expect_decodes_to(encode_state({}), {});
  expect_decodes_to(encode_state({sorted[5]}), {sorted[5]});
}

// Random fields, byte strings that include NUL and non-UTF-8 bytes, and numbers near the ends of
// int64 as often as ordinary ones.
struct Random {
  std::mt19937_64 rng{20240611};

  std::uint64_t below(std::uint64_t n) { return rng() % n; }
  std::string text(std::size_t most) {
    static const std::string alphabet = "ab/._\0\x7f\x80\xff"s;
    std::string s(below(most + 1), '\0');
    for (char& c : s) c = alphabet[below(alphabet.size())];
    return s;
  }
  std::string hex(bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s(64, '0');
    for (char& c : s) c = digits[below(16)];
    return s;
  }
  std::int64_t number() {
    switch (below(4)) {
      case 0: return static_cast<std::int64_t>(below(1000)) - 500;
      case 1: return static_cast<std::int64_t>(rng());
      case 2: return below(2) ? kMin : kMax;
      default: return 1'600'000'000'000 + static_cast<std::int64_t>(below(200'000'000'000));
    }
  }
};

TEST(StateBlob, RandomEntriesComeBackExactlyAndEncodeAgainToTheSameBytes) {
  Random r;
  std::vector<SnapshotEntry> entries;
  for (int i = 0; i < 4000; ++i) {
    SnapshotEntry e;
    // Mostly a path that continues or cuts short an earlier one, so that prefixes are shared.
    if (!entries.empty() && r.below(4) != 0) {
      const std::string& base = entries[r.below(entries.size())].path;
      e.path = base.substr(0, r.below(base.size() + 1)) + r.text(12);
    } else {
      e.path = r.text(40);
    }
    const auto kind = r.below(10);
    e.kind = kind < 6 ? "file" : kind < 9 ? "dir" : r.text(6);
    switch (r.below(4)) {
      case 0: break;
      case 1: e.hash = r.hex(false); break;
      case 2: e.hash = r.hex(true); break;
      default: e.hash = r.text(80); break;
    }
    switch (r.below(3)) {
      case 0: break;
      case 1: e.thumb = e.hash ? *e.hash : r.text(20); break;
      default: e.thumb = r.text(20); break;
    }
    e.size = r.number();
    e.mtime = r.number();
    e.inode = r.number();
    if (r.below(2)) e.stamp = FileStamp{r.number(), r.number(), r.number()};
    if (r.below(3)) e.mode = static_cast<std::uint32_t>(r.below(01000));
    entries.push_back(std::move(e));
  }
  const std::vector<const SnapshotEntry*> sorted = sorted_entries(entries);
  ASSERT_GT(sorted.size(), 3000u);
  const std::string blob = encode_state(sorted);
  expect_decodes_to(blob, sorted);

  EntryMap decoded;
  ASSERT_TRUE(decode_state(blob, decoded).ok());
  EXPECT_TRUE(encode_state(sorted_entries(decoded)) == blob);
}

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (const int b : list) out.push_back(static_cast<char>(b));
  return out;
}

void expect_damaged(const std::string& blob, const std::string& what) {
  EntryMap out;
  const Status s = decode_state(blob, out);
  ASSERT_FALSE(s.ok()) << what;
  EXPECT_EQ(s.error().message(), "a stored state is damaged") << what;
  std::vector<SnapshotEntry> list;
  EXPECT_FALSE(decode_state(blob, list).ok()) << what << " (into a list)";
}

TEST(StateBlob, MalformedBlobsAreRefused) {
  // Two entries, "ab" (a file) and "ac" (a directory), every field zero or none.
  const std::string head = bytes({0xA1, 0x02});
  const std::string ab = bytes({0x00, 0x02, 'a', 'b', 0x00, 0x00, 0x00, 0x00, 0x00});
  const auto ac = [](int shared, int flags, const std::string& tail = "") {
    return bytes({shared, 0x01, 'c', 0x01, flags, 0x00, 0x00}) + tail;
  };
  // The same second entry with its path's bytes given.
  const auto second = [](int shared, const std::string& suffix) {
    return bytes({shared, static_cast<int>(suffix.size())}) + suffix + bytes({0x01, 0x00, 0x00, 0x00, 0x00});
  };
  {
    EntryMap out;
    ASSERT_TRUE(decode_state(head + ab + ac(1, 0x00, bytes({0x00})), out).ok());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.at("ac").kind, "dir");
    // A state stored before the bits were kept: its entries have none.
    EXPECT_FALSE(out.at("ab").mode);
    EXPECT_FALSE(out.at("ac").mode);
    // The bits after the inode: 0755 is 0xED 0x03 as a varint.
    ASSERT_TRUE(decode_state(head + ab + ac(1, 0x20, bytes({0x00, 0xED, 0x03})), out).ok());
    EXPECT_EQ(out.at("ac").mode, 0755u);
  }

  struct Case {
    const char* what;
    std::string blob;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"another format", bytes({0xA0, 0x02}) + ab + ac(1, 0x00, bytes({0x00}))},
      {"no count", bytes({0xA1})},
      {"more entries counted than held", bytes({0xA1, 0x03}) + ab + ac(1, 0x00, bytes({0x00}))},
      {"fewer entries counted than held", bytes({0xA1, 0x01}) + ab + ac(1, 0x00, bytes({0x00}))},
      {"a byte after the last entry", head + ab + ac(1, 0x00, bytes({0x00, 0x00}))},
      {"a count no blob could hold", bytes({0xA1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
      {"a first path sharing a prefix", head + bytes({0x01, 0x02, 'a', 'b', 0, 0, 0, 0, 0}) + ac(1, 0x00, "\0"s)},
      {"a prefix longer than the previous path", head + ab + second(3, "c")},
      {"a decreasing path", head + ab + second(1, "a")},
      {"the same path again", head + ab + second(2, "")},
      {"a path that is a prefix of the previous", head + ab + second(1, "")},
      {"an unknown kind", head + ab + bytes({0x01, 0x01, 'c', 0x03, 0x00, 0x00, 0x00, 0x00})},
      {"an unknown flag", head + ab + ac(1, 0x40, bytes({0x00}))},
      {"bits beyond the permission bits", head + ab + ac(1, 0x20, bytes({0x00, 0x80, 0x04}))},
      {"set-user-ID", head + ab + ac(1, 0x20, bytes({0x00, 0xED, 0x13}))},
      {"bits cut short", head + ab + ac(1, 0x20, bytes({0x00, 0xED}))},
      {"a hex hash flag without a hash", head + ab + ac(1, 0x02, std::string(32, 'h') + bytes({0x00}))},
      {"a thumbnail of a hash that is not there", head + ab + ac(1, 0x04, bytes({0x00}))},
      {"two thumbnails", head + ab + ac(1, 0x0D, bytes({0x00, 0x00, 0x00, 0x00}))},
      {"a stamp that does not decode", head + ab + ac(1, 0x10, bytes({0x00, 0x01, 0x00}))},
      {"an empty stamp", head + ab + ac(1, 0x10, bytes({0x00, 0x00}))},
      {"a varint of eleven bytes",
       head + ab + ac(1, 0x00, bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}))},
      {"a varint beyond 64 bits",
       head + ab + ac(1, 0x00, bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}))},
      {"a varint with a needless last byte", head + ab + ac(1, 0x00, bytes({0x80, 0x00}))},
  };
  for (const Case& c : cases) expect_damaged(c.blob, c.what);
}

TEST(StateBlob, CutOrFlippedBlobsFailOrDecodeToAWholeState) {
  const std::vector<SnapshotEntry> entries = tricky_entries();
  // The short entries (not the 300-byte paths), so that every cut and every bit is tried.
  std::vector<const SnapshotEntry*> sorted;
  for (const SnapshotEntry* e : sorted_entries(entries))
    if (e->path.size() < 20) sorted.push_back(e);
  const std::string blob = encode_state(sorted);

  for (std::size_t n = 0; n < blob.size(); ++n) expect_damaged(blob.substr(0, n), "cut at " + std::to_string(n));

  // A flipped bit either fails or gives a state that survives its own round trip.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string flipped = blob;
      flipped[i] = static_cast<char>(flipped[i] ^ (1 << bit));
      EntryMap out;
      if (!decode_state(flipped, out).ok()) continue;
      const std::vector<const SnapshotEntry*> again = sorted_entries(out);
      expect_decodes_to(encode_state(again), again);
    }
  }
}

}  // namespace
}  // namespace morrowen
