/*
 * Packs a sorted list of snapshot entries into one byte string and unpacks it again, with each
 * path stored as the part that differs from the path before it. Encoding appends to a single
 * string through the put_ helpers, entry after entry. Decoding runs a Reader over the blob, and
 * read_entry takes the fields in exactly the order put_entry wrote them, so the two must change
 * together. Since a path is completed from its predecessor, entries can only be read front to
 * back. Both decode_state overloads share decode_with and differ only in how they store an entry
 * and where its path can then be found.
 */
#include "core/index/state_blob.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace morrowen {

namespace {

constexpr std::uint8_t kFormat = 0xA1;

// These values are stored in blobs: renumbering one would make existing states read back as
// another kind.
constexpr std::uint8_t kKindFile = 0;
constexpr std::uint8_t kKindDir = 1;
constexpr std::uint8_t kKindText = 2;

constexpr std::uint8_t kHasHash = 0x01;
constexpr std::uint8_t kHexHash = 0x02;
constexpr std::uint8_t kThumbIsHash = 0x04;
constexpr std::uint8_t kThumbText = 0x08;
constexpr std::uint8_t kHasStamp = 0x10;
constexpr std::uint8_t kHasMode = 0x20;
// The reader refuses any bit outside this mask, so a new flag has to be added here as well as in
// put_entry and read_entry.
constexpr std::uint8_t kKnownFlags = kHasHash | kHexHash | kThumbIsHash | kThumbText | kHasStamp | kHasMode;

constexpr std::size_t kHexDigits = 64;
constexpr std::size_t kHashBytes = kHexDigits / 2;

// The fewest bytes an entry takes: prefix, suffix length, kind, flags, size, mtime, inode.
constexpr std::size_t kLeastEntryBytes = 7;

constexpr char kHex[] = "0123456789abcdef";

// Small magnitudes of either sign become small numbers and so short varints: 0, -1, 1, -2 give 0,
// 1, 2, 3. The left shift is done unsigned so that large and negative values cannot overflow.
std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

// The low bit selects the mask: ~(z & 1) + 1 is all ones for an odd z and 0 for an even one. For z
// = 3, 1 ^ all ones gives -2.
std::int64_t unzigzag(std::uint64_t z) { return static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1)); }

// Low groups go first, and the top bit marks that more follow: 300 becomes 0xAC 0x02. Zero still
// takes one byte.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void put_text(std::string& out, std::string_view s) {
  put_varint(out, s.size());
  out.append(s);
}

// Each byte's value as a lowercase hex digit, or -1. A table, not comparisons: the digits of a hash
// are random, and a branch on digit or letter would miss often.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 16; ++i) t[static_cast<std::uint8_t>(kHex[i])] = static_cast<std::int8_t>(i);
  return t;
}();

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
int hex_value(char c) { return kHexValue[static_cast<std::uint8_t>(c)]; }

// The 32 bytes of a hash of 64 lowercase hex digits, or none.
std::optional<std::array<char, kHashBytes>> hash_bytes(std::string_view s) {
  if (s.size() != kHexDigits) return std::nullopt;
  std::array<char, kHashBytes> out{};
  // Gathers the sign of every digit value: 0 to 15 leave it non-negative, a single -1 makes it
  // negative for good. One test after the loop then replaces a branch per digit.
  int bad = 0;
  for (std::size_t i = 0; i < kHashBytes; ++i) {
    const int hi = hex_value(s[2 * i]);
    const int lo = hex_value(s[2 * i + 1]);
    bad |= hi | lo;
    out[i] = static_cast<char>(((hi & 0x0F) << 4) | (lo & 0x0F));
  }
  if (bad < 0) return std::nullopt;
  return out;
}

void put_entry(std::string& out, std::string_view prev, const SnapshotEntry& e) {
  const std::string_view path = e.path;
  // std::mismatch is given no end for the second range, so the first is cut to the shorter length.
  // After "a/bc", the path "a/bd" is written as 3 shared bytes and the suffix "d".
  const std::size_t most = std::min(prev.size(), path.size());
  const std::size_t shared =
      static_cast<std::size_t>(std::mismatch(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(most),
                                             prev.begin()).first - path.begin());
  put_varint(out, shared);
  put_text(out, path.substr(shared));

  if (e.kind == "file") {
    out.push_back(static_cast<char>(kKindFile));
  } else if (e.kind == "dir") {
    out.push_back(static_cast<char>(kKindDir));
  } else {
    out.push_back(static_cast<char>(kKindText));
    put_text(out, e.kind);
  }

  // Empty both when there is no hash and when the hash is not in the compact form; e.hash tells
  // the two apart below.
  const auto raw = e.hash ? hash_bytes(*e.hash) : std::nullopt;
  const bool hex = raw.has_value();
  const bool thumb_is_hash = e.thumb && e.hash && *e.thumb == *e.hash;
  std::uint8_t flags = 0;
  if (e.hash) flags |= kHasHash;
  if (hex) flags |= kHexHash;
  if (thumb_is_hash) flags |= kThumbIsHash;
  if (e.thumb && !thumb_is_hash) flags |= kThumbText;
  if (e.stamp) flags |= kHasStamp;
  if (e.mode) flags |= kHasMode;
  out.push_back(static_cast<char>(flags));

  if (hex) {
    out.append(raw->data(), raw->size());
  } else if (e.hash) {
    put_text(out, *e.hash);
  }
  if (flags & kThumbText) put_text(out, *e.thumb);

  put_varint(out, zigzag(e.size));
  put_varint(out, zigzag(e.mtime));
  put_varint(out, zigzag(e.inode));
  if (e.stamp) {
    // The stamp is encoded relative to the entry's mtime, which is why mtime is written ahead of
    // it: the reader needs it to decode the stamp.
    const StampBytes sb = stamp_bytes(*e.stamp, e.mtime);
    put_varint(out, sb.size);
    out.append(reinterpret_cast<const char*>(sb.bytes.data()), sb.size);
  }
  if (e.mode) put_varint(out, *e.mode);
}

// Reads a blob front to back; each read answers false, with `why` set, when the blob does not hold
// what it should.
class Reader {
 public:
  // Nothing is copied: the blob must outlive the reader and every view that bytes() and text()
  // hand out.
  explicit Reader(std::string_view blob)
      : p_(reinterpret_cast<const std::uint8_t*>(blob.data())), end_(p_ + blob.size()) {}

  const char* why() const { return why_; }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  bool done() const { return p_ == end_; }

  bool byte(std::uint8_t& v) {
    if (p_ == end_) return fail("cut short");
    v = *p_++;
    return true;
  }

  // The loop ends by the tenth byte at the latest, since there anything above 1, a continuation
  // bit included, is refused. On failure `v` may hold part of a value.
  bool varint(std::uint64_t& v) {
    v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (p_ == end_) return fail("cut short");
      const std::uint8_t b = *p_++;
      // The tenth byte holds the 64th bit alone; a last byte of 0 after others adds nothing.
      if (shift == 63 && b > 1) return fail("a varint too long");
      // Leaves each value a single encoding: 0x80 0x00 is refused, while a lone 0x00 is the number
      // 0.
      if (b == 0 && shift != 0) return fail("a varint too long");
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return true;
    }
  }

  bool signed_varint(std::int64_t& v) {
    std::uint64_t z = 0;
    if (!varint(z)) return false;
    v = unzigzag(z);
    return true;
  }

  // `n` bytes in place.
  bool bytes(std::size_t n, std::string_view& out) {
    // Compared as a count, before the pointer moves, so a huge `n` cannot carry p_ past the end.
    if (n > left()) return fail("cut short");
    out = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }

  // A varint length and that many bytes.
  bool text(std::string_view& out) {
    std::uint64_t n = 0;
    if (!varint(n)) return false;
    // Tested while still 64 bits wide, so the narrowing below cannot drop high bits where size_t
    // is smaller.
    if (n > left()) return fail("cut short");
    return bytes(static_cast<std::size_t>(n), out);
  }

  bool fail(const char* why) {
    why_ = why;
    return false;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  const char* why_ = "";
};

std::string hex_of(std::string_view raw) {
  std::string out(raw.size() * 2, '\0');
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(raw[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0x0F];
  }
  return out;
}

// One entry after `prev` (the previous path, null for the first), into `out`.
// The next entry into `e`, its path completed from `prev` (the previous entry's path, or null).
bool read_entry(Reader& r, const std::string* prev, SnapshotEntry& e) {
  std::uint64_t shared = 0;
  if (!r.varint(shared)) return false;
  const std::size_t prev_size = prev ? prev->size() : 0;
  if (shared > prev_size) return r.fail("a shared prefix longer than the previous path");
  std::string_view suffix;
  if (!r.text(suffix)) return false;
  // The first `shared` bytes are equal, so comparing the remainders orders the whole paths. After
  // "a/bc" with 3 shared, "d" passes against "c"; "c" itself, a duplicate, or an empty suffix
  // fails. The first entry has nothing to be compared with.
  if (prev && suffix.compare(std::string_view(*prev).substr(static_cast<std::size_t>(shared))) <= 0)
    return r.fail("paths out of order");
  std::string path;
  path.reserve(static_cast<std::size_t>(shared) + suffix.size());
  if (prev) path.append(*prev, 0, static_cast<std::size_t>(shared));
  path.append(suffix);

  // The caller reuses one object and moves from it, and a moved-from optional still counts as set.
  // Without this reset, an entry lacking a hash or stamp could inherit one from the entry before.
  e = SnapshotEntry{};
  std::uint8_t kind = 0;
  if (!r.byte(kind)) return false;
  if (kind == kKindFile) {
    e.kind = "file";
  } else if (kind == kKindDir) {
    e.kind = "dir";
  } else if (kind == kKindText) {
    std::string_view text;
    if (!r.text(text)) return false;
    e.kind.assign(text);
  } else {
    return r.fail("an unknown kind");
  }

  std::uint8_t flags = 0;
  if (!r.byte(flags)) return false;
  if ((flags & ~kKnownFlags) != 0) return r.fail("an unknown flag");
  const bool has_hash = (flags & kHasHash) != 0;
  if (!has_hash && (flags & (kHexHash | kThumbIsHash)) != 0) return r.fail("flags for a hash that is not there");
  if ((flags & kThumbIsHash) && (flags & kThumbText)) return r.fail("two thumbnails");

  if (flags & kHexHash) {
    std::string_view raw;
    if (!r.bytes(kHashBytes, raw)) return false;
    e.hash = hex_of(raw);
  } else if (has_hash) {
    std::string_view text;
    if (!r.text(text)) return false;
    e.hash.emplace(text);
  }
  if (flags & kThumbIsHash) {
    // The flag checks above guarantee that a hash was read, so the thumbnail is set here too.
    e.thumb = e.hash;
  } else if (flags & kThumbText) {
    std::string_view text;
    if (!r.text(text)) return false;
    e.thumb.emplace(text);
  }

  if (!r.signed_varint(e.size) || !r.signed_varint(e.mtime) || !r.signed_varint(e.inode)) return false;
  if (flags & kHasStamp) {
    std::string_view raw;
    if (!r.text(raw)) return false;
    e.stamp = stamp_from_bytes(raw.data(), raw.size(), e.mtime);
    if (!e.stamp) return r.fail("a stamp that does not decode");
  }
  if (flags & kHasMode) {
    std::uint64_t mode = 0;
    if (!r.varint(mode)) return false;
    // Checked before the cast to 32 bits, which could otherwise turn an oversized value into a
    // plausible one.
    if (mode > kPermissionBits) return r.fail("a mode beyond the permission bits");
    e.mode = static_cast<std::uint32_t>(mode);
  }

  e.path = std::move(path);
  return true;
}

// `entry` counts from 0, so the first entry is reported as "entry 0".
Error damaged(const Reader& r, std::uint64_t entry) {
  return Error("entry " + std::to_string(entry) + ": " + r.why()).context("a stored state is damaged");
}

}  // namespace

// The order is not checked here: an unsorted or repeated path still encodes, but decoding the blob
// then fails.
std::string encode_state(const std::vector<const SnapshotEntry*>& sorted) {
  std::string out;
  out.reserve(16 + sorted.size() * 64);
  out.push_back(static_cast<char>(kFormat));
  put_varint(out, sorted.size());
  // Views the previous entry's own path, so the entries must stay alive throughout the call. It
  // starts empty, which gives the first entry a shared length of 0.
  std::string_view prev;
  for (const SnapshotEntry* e : sorted) {
    put_entry(out, prev, *e);
    prev = e->path;
  }
  return out;
}

namespace {

// Decodes every entry, handing each to `put`, which answers where the entry's path now lives.
template <typename Reserve, typename Put>
Status decode_with(std::string_view blob, Reserve&& reserve, Put&& put) {
  Reader r(blob);
  std::uint8_t format = 0;
  if (!r.byte(format) || format != kFormat)
    return Error("not a state of this format").context("a stored state is damaged");
  std::uint64_t count = 0;
  if (!r.varint(count)) return Error(std::string("the count: ") + r.why()).context("a stored state is damaged");
  // A damaged count must not reserve more than the blob could hold.
  if (count > r.left() / kLeastEntryBytes)
    return Error("more entries than the blob could hold").context("a stored state is damaged");
  // With 70 bytes left after the count, at most 10 entries get this far.
  reserve(static_cast<std::size_t>(count));
  const std::string* prev = nullptr;
  SnapshotEntry e;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!read_entry(r, prev, e)) return damaged(r, i);
    // From here `prev` points into the caller's container, not into `e`, whose path has been moved
    // away. That address must stay valid until the next entry has been read.
    prev = put(std::move(e));
  }
  if (!r.done()) return Error("bytes after the last entry").context("a stored state is damaged");
  return {};
}

}  // namespace

Status decode_state(std::string_view blob, EntryMap& out) {
  out.clear();
  return decode_with(
      blob, [&](std::size_t n) { out.reserve(n); },
      [&](SnapshotEntry&& e) {
        // Paths strictly increase, so the key is new.
        std::string key = e.path;
        // The key is a copy made beforehand, because the entry is moved in the same call. The
        // address returned is that of the path inside the stored entry.
        return &out.emplace(std::move(key), std::move(e)).first->second.path;
      });
}

Status decode_state(std::string_view blob, std::vector<SnapshotEntry>& out) {
  out.clear();
  return decode_with(
      blob, [&](std::size_t n) { out.reserve(n); },
      [&](SnapshotEntry&& e) {
        // Reserved for every entry: the earlier paths never move.
        out.push_back(std::move(e));
        // Points at the element just added, from which the next path takes its prefix.
        return &out.back().path;
      });
}

}  // namespace morrowen
