#pragma once
// Text helpers shared by the engine and the shell: UTF-8 checks and repairs, lower case, hex,
// base64, quoting for messages, and trimming.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace morrowen {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// A path as text: each stretch that is not UTF-8 (a stray byte, or the cut-short start of a
// sequence) replaced by one U+FFFD.
std::string utf8_lossy(std::string_view s);

// Full Unicode lower case of UTF-8 text (İ becomes "i̇", a final Σ becomes ς, K KELVIN SIGN becomes
// "k"). Bytes that are not UTF-8 are kept as they are.
std::string unicode_lower(std::string_view text);

// The bytes as lowercase hex digits, high nibble first (a digest's 32 bytes give a ContentHash).
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);

// `text` written in double quotes, with '"', '\' and control characters escaped by a backslash and
// bytes that are not UTF-8 written as \xNN. Used in the "not a content hash: ", "open " and
// "bad path " messages.
std::string quoted_text(std::string_view text);

// `s` without white space (space, tab, line feed, carriage return, form feed, vertical tab) at
// either end.
std::string_view trim(std::string_view s);

}  // namespace morrowen
