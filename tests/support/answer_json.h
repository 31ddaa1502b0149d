#pragma once
// An answer as the page gets it, for comparing answers byte for byte: its JSON, or the error's
// message.

#include <string>

#include "app/answers.h"
#include "core/base/error.h"

namespace morrowen::testing {

template <typename T>
std::string json(const Result<T>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  auto text = answer_json(*r);
  return text.ok() ? *text : "unwritable";
}

}  // namespace morrowen::testing
