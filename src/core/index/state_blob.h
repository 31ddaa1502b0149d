#pragma once
// A moment's whole state (all of its entries) as one compact blob, from which the index rebuilds an
// old moment with the change rows that follow it.
//
// Layout. A varint is unsigned LEB128 (7 bits a byte, low bits first, at most 10 bytes, no byte
// beyond the value's last non-zero group); a signed number is a varint of its zigzag form
// ((v << 1) ^ (v >> 63)), so every int64 comes back, negatives, INT64_MIN and INT64_MAX included.
//
//   byte      0xA1: the format and its version; a blob that begins otherwise is refused
//   varint    entry count
//   then for each entry, in strictly increasing byte order of the paths:
//     varint  bytes the path shares with the previous entry's (0 for the first)
//     varint  length of the rest of the path, then its bytes (any bytes: NUL and non-UTF-8 too)
//     byte    kind: 0 "file", 1 "dir", 2 any other text, followed by varint length and its bytes
//     byte    flags: 0x01 has a hash
//                    0x02 the hash is 64 lowercase hex digits, kept as its 32 bytes (needs 0x01);
//                         any other hash (upper case hex included) is kept as varint length + text
//                    0x04 the thumbnail is the hash itself (needs 0x01)
//                    0x08 the thumbnail is other text: varint length + bytes (not with 0x04)
//                    0x10 has a stamp
//                    0x20 has permission bits
//             no other bit is set
//     ...     the hash, as the flags say, then the thumbnail's text when 0x08
//     signed  size, mtime, inode
//     varint  when 0x10: the stamp's length, then the bytes stamp_bytes(stamp, mtime) gives
//     varint  when 0x20: the permission bits, 0 to 0777
//
// Nothing follows the last entry. A typical file entry costs its path's new bytes and 27 to 32 more
// beside the 32 bytes of its hash. States stored before the bits were kept have no 0x20 and read
// as entries without bits.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/index/index.h"

namespace morrowen {

// The blob of these entries, which must be sorted strictly by path in byte order (as
// sorted_entries in file_changes.h gives them).
std::string encode_state(const std::vector<const SnapshotEntry*>& sorted);

// Fills `out` (emptied first) with the entries of a blob encode_state made, every field exactly as
// it was given. Fails with "a stored state is damaged" (what is wrong below it) on anything else:
// another first byte, a blob cut short or with bytes after its last entry, a varint too long, a
// shared prefix longer than the previous path, paths that do not increase, an unknown kind byte or
// flag, a stamp that does not decode, permission bits beyond 0777. `out` holds part of the entries
// after a failure.
Status decode_state(std::string_view blob, EntryMap& out);
// The same into a list, in path order.
Status decode_state(std::string_view blob, std::vector<SnapshotEntry>& out);

}  // namespace morrowen
