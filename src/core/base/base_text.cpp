/*
 * Checks, repairs and rewrites byte strings that should be UTF-8 but may not be. Two decoders
 * serve different needs: utf8_sequence answers yes or no with the code point, for validation and
 * lower case, and utf8_step measures how much of a broken sequence to replace, for the lossy
 * conversion. Lower case decodes the whole text first, because Σ depends on its neighbours, and
 * then encodes it again. The case tables come from a locale object that is made on first use and
 * shared from then on.
 */
#include "core/base/base_text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdio>
#include <vector>

namespace morrowen {
namespace {

// Decodes one UTF-8 sequence at s[i]; answers its length (0 when it is not well-formed).
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong forms and bytes above 0xF4 only values past U+10FFFF,
  // so they fall through to the refusal.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone does not rule out E0 80 80 (value 0, below min) or ED A0 80 (the surrogate
  // 0xD800).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Expects a real code point, since nothing here checks for surrogates or the stray-byte marker;
// callers keep the marker away. For example, 0x3C2 becomes CF 82.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// glibc's C.UTF-8 locale carries the Unicode case tables; it is used without touching the
// process's own locale.
locale_t unicode_locale() {
  // Made once, even when threads race for it, and kept for the life of the process. It stays null
  // when the system lacks the locale, so callers must test it.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t simple_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  if (locale_t loc = unicode_locale()) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
  // Without the locale: at least the letters whose lower case is ASCII or Latin-1.
  if (cp == 0x212A) return U'k';
  // The ångström sign becomes å, as the Unicode tables have it.
  if (cp == 0x212B) return 0xE5;
  // Capitals lie 32 below their small letters here (0xC0 to 0xE0); 0xD7 is the multiplication sign
  // and has no case.
  if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 32;
  return cp;
}

bool is_cased(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  locale_t loc = unicode_locale();
  // Without the tables no letter beyond ASCII counts as cased, so a Σ that ends a Greek word then
  // becomes σ, not ς.
  if (!loc) return false;
  const auto w = static_cast<wint_t>(cp);
  return iswupper_l(w, loc) || iswlower_l(w, loc) || towlower_l(w, loc) != w || towupper_l(w, loc) != w;
}

// Marks that do not break a word when the neighbours of a Σ are looked for, such as apostrophes,
// full stops and combining accents.
bool is_case_ignorable(char32_t cp) {
  return cp == '\'' || cp == '.' || cp == ':' || cp == '^' || cp == '`' || cp == 0xA8 || cp == 0xAD ||
         cp == 0xAF || cp == 0xB4 || cp == 0xB7 || cp == 0xB8 || cp == 0x2018 || cp == 0x2019 ||
         cp == 0x2024 || cp == 0x2027 || (cp >= 0x300 && cp <= 0x36F);
}

// Fills lens in step with the answer, one byte length per element, so the caller can walk back to
// the source bytes. lens is appended to, so it must come in empty. The marker for a stray byte
// lies above U+10FFFF and cannot clash with a decoded character.
std::vector<char32_t> decode_lossless(std::string_view s, std::vector<std::size_t>& lens) {
  std::vector<char32_t> cps;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t n = utf8_sequence(s, i, cp);
    if (n == 0) {
      cp = 0xFFFFFFFF;  // a stray byte, kept as it is
      n = 1;
    }
    cps.push_back(cp);
    lens.push_back(n);
    i += n;
  }
  return cps;
}

// The UTF-8 sequence at s[i]: its length, and whether it is valid. An invalid one is the longest
// start of a valid sequence found there (at least one byte): it becomes one U+FFFD, as the usual
// lossy decoding does ("\xE2\x82" cut short is one replacement, not two).
struct Utf8Step {
  // At least 1 even for an invalid step, so a loop that adds it makes progress.
  std::size_t length;
  bool valid;
};

Utf8Step utf8_step(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {1, true};
  std::size_t n = 0;
  // The range allowed for the second byte, narrowed below for four lead bytes: E0 and F0 would
  // otherwise admit overlong forms, ED surrogates, and F4 values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return {k, false};
    const unsigned char lower = k == 1 ? lo : 0x80;
    const unsigned char upper = k == 1 ? hi : 0xBF;
    // The offending byte is not counted, so it is examined afresh as a possible start. ED A0 80
    // therefore gives three steps of length 1, and three replacements.
    if (b(i + k) < lower || b(i + k) > upper) return {k, false};
  }
  return {n, true};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = utf8_sequence(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string unicode_lower(std::string_view text) {
  std::vector<std::size_t> lens;
  const std::vector<char32_t> cps = decode_lossless(text, lens);
  std::string out;
  out.reserve(text.size());
  std::size_t offset = 0;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp == 0xFFFFFFFF) {
      // The marker holds no value, so the byte is fetched from the source; offset is the sum of
      // the lengths before i.
      out += text[offset];
    } else if (cp == 0x130) {
      out += "i\xCC\x87";  // İ: i followed by COMBINING DOT ABOVE
    } else if (cp == 0x3A3) {
      // Σ is ς at the end of a word: after a cased letter and not before one.
      auto cased_at = [&](std::size_t j) { return cps[j] != 0xFFFFFFFF && is_cased(cps[j]); };
      // Both scans step over ignorable marks and stop at the first other element. A stray byte
      // stops them too and counts as uncased. With the locale, "ΑΣ" ends in ς, while "ΣΑ" and a
      // lone "Σ" give σ.
      bool before = false;
      for (std::size_t j = i; j-- > 0;) {
        if (cps[j] != 0xFFFFFFFF && is_case_ignorable(cps[j])) continue;
        before = cased_at(j);
        break;
      }
      bool after = false;
      for (std::size_t j = i + 1; j < cps.size(); ++j) {
        if (cps[j] != 0xFFFFFFFF && is_case_ignorable(cps[j])) continue;
        after = cased_at(j);
        break;
      }
      append_utf8(out, before && !after ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, simple_lower(cp));
    }
    offset += lens[i];
  }
  return out;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    if (step.valid) {
      out.append(s.substr(i, step.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += step.length;
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each group of three bytes, a started group included: 4 bytes need (4 + 2)
  // / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing low bytes stay zero and "=" stands for the characters that would hold nothing
    // else: "M" (0x4D) gives 19 and 16, hence "TQ==".
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Copy a whole UTF-8 sequence; a byte that starts none is written as \xNN.
      std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      // The length was only guessed from the lead byte, so the bounds and the whole sequence are
      // checked before copying.
      if (len > 1 && i + len <= text.size() && is_valid_utf8(text.substr(i, len))) {
        out.append(text.substr(i, len));
        i += len;
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
        // Only one byte is passed, so whatever follows a bad byte gets its own chance to be read
        // as a character.
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char esc[12];
          std::snprintf(esc, sizeof esc, "\\u{%x}", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// The answer is a view into s and lives no longer than its text.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kWhitespace = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(kWhitespace);
  if (b == std::string_view::npos) return {};
  // Cannot fail, because the search above found at least one character that is not white space.
  const auto e = s.find_last_not_of(kWhitespace);
  return s.substr(b, e - b + 1);
}

}  // namespace morrowen
