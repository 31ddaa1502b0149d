#pragma once
// The compact JSON form of every answer and of the stored settings text: no blanks, keys in the
// order written, integers as signed 64-bit decimals, absent values as null. Strings escape only the
// quotation mark, the backslash and control characters (\b \t \n \f \r, else \u00xx in lower case);
// "/" and non-ASCII characters are written unchanged. Bytes that are not valid UTF-8 are written as
// U+FFFD so the answer always stays valid JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morrowen {

// Appends s as a JSON string literal (with its quotes) to out.
void append_json_string(std::string& out, std::string_view s);

class JsonWriter {
 public:
  JsonWriter() { out_.reserve(128); }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);

  JsonWriter& int_value(std::int64_t v);
  JsonWriter& bool_value(bool v);
  JsonWriter& string_value(std::string_view v);
  JsonWriter& null_value();
  JsonWriter& optional_string(const std::optional<std::string>& v) {
    return v ? string_value(*v) : null_value();
  }
  JsonWriter& optional_int(const std::optional<std::int64_t>& v) {
    return v ? int_value(*v) : null_value();
  }
  // Appends an already written JSON value verbatim.
  JsonWriter& raw_value(std::string_view json);

  // Field helpers: key then value.
  JsonWriter& field(std::string_view k, std::int64_t v) { return key(k).int_value(v); }
  JsonWriter& field(std::string_view k, int v) { return key(k).int_value(v); }
  JsonWriter& field(std::string_view k, bool v) { return key(k).bool_value(v); }
  JsonWriter& field(std::string_view k, std::string_view v) { return key(k).string_value(v); }
  JsonWriter& field(std::string_view k, const char* v) { return key(k).string_value(v); }
  JsonWriter& field(std::string_view k, const std::string& v) { return key(k).string_value(v); }
  JsonWriter& field(std::string_view k, const std::optional<std::string>& v) { return key(k).optional_string(v); }
  JsonWriter& field(std::string_view k, const std::optional<std::int64_t>& v) { return key(k).optional_int(v); }
  JsonWriter& field(std::string_view k, const std::vector<std::string>& v);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  // One entry per open container: true while no element has been written yet.
  std::vector<bool> first_;
  bool after_key_ = false;
};

// A JSON string literal of s, as a new string.
std::string json_string(std::string_view s);

}  // namespace morrowen
