/*
 * Compares the text made by json_string and JsonWriter with exact expected strings. The writer is
 * used as a chain: each call hands back something the next call can be made on, and str() ends the
 * chain with the text, the commas and colons having been put in by the writer.
 */
#include "core/base/json_writer.h"

#include <gtest/gtest.h>

namespace morrowen {
namespace {

// Bytes that are not valid UTF-8 are replaced one at a time by U+FFFD (EF BF BD). The cut-off pair
// E2 88 gives two replacements, and the encoded surrogate ED A0 80 gives three.
TEST(JsonWriter, StringEscapes) {
  struct Case {
    const char* name;
    // A std::string instead of a C string, because one input holds a NUL byte and has to keep its
    // length of 3.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "abc", "\"abc\""},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls lower-case hex", std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"slash unchanged", "a/b", "\"a/b\""},
      {"delete unchanged", "\x7f", "\"\x7f\""},
      {"minus sign unchanged", "\xE2\x88\x92", "\"\xE2\x88\x92\""},
      {"emoji unchanged", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"typographic quotes", "\xE2\x80\x9Cx\xE2\x80\x9D", "\"\xE2\x80\x9Cx\xE2\x80\x9D\""},
      {"invalid byte replaced", "a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"truncated sequence replaced", "\xE2\x88", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate half replaced", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.name;
}

TEST(JsonWriter, CompactRecordsInWrittenOrder) {
  JsonWriter w;
  // INT64_MIN is a case of its own because its magnitude, 9223372036854775808, does not fit in
  // int64_t, so negating the number before printing would overflow.
  w.begin_object()
      .field("id", std::int64_t{-5})
      .field("label", std::optional<std::string>())
      .field("big", std::int64_t{INT64_MIN})
      .field("ok", true)
      .key("list")
      .begin_array()
      .begin_object()
      .field("a", 1)
      .end_object()
      .begin_object()
      .end_object()
      .end_array()
      .field("names", std::vector<std::string>{"x", "y"})
      .key("empty")
      .begin_array()
      .end_array()
      .end_object();
  EXPECT_EQ(w.str(),
            R"({"id":-5,"label":null,"big":-9223372036854775808,"ok":true,"list":[{"a":1},{}],"names":["x","y"],"empty":[]})");
}

TEST(JsonWriter, TopLevelScalars) {
  EXPECT_EQ(JsonWriter().null_value().str(), "null");
  EXPECT_EQ(JsonWriter().bool_value(false).str(), "false");
  EXPECT_EQ(JsonWriter().begin_array().int_value(1).int_value(2).end_array().str(), "[1,2]");
}

}  // namespace
}  // namespace morrowen
