#pragma once
// Errors are values. An Error carries the outermost message (what the page is shown) and, below it,
// a chain of causes (context for a developer), and a code that says what kind of failure it is for
// the callers that act on it. Callers branch on the code, never on the text. Nothing here throws
// across module boundaries.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace morrowen {

// What kind of failure an Error is. The code is set where the error is made and kept through
// context(); an error made from a text alone is kOther.
enum class ErrorCode : std::uint8_t {
  kOther,          // none of the below
  kNotFound,       // ENOENT
  kDenied,         // EACCES, EPERM
  kBusy,           // EBUSY, EAGAIN (EWOULDBLOCK); SQLite's BUSY and LOCKED
  kNoSpace,        // ENOSPC, EDQUOT; SQLite's FULL
  kDamaged,        // a blob whose bytes no longer hash to its name
  kStoreFailed,    // the blob store could not take content (store.h says when), whatever the OS said
  kHeldByAnother,  // another process holds the data folder (lock_data_folder's refusal)
  kNoAnswer,       // the running instance did not answer a launch's hand-over
};

// The code of an errno value: kOther for any not listed above.
ErrorCode code_for_errno(int err);

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorCode code, std::string message) : message_(std::move(message)), code_(code) {}

  // The outermost message alone: the text a command answers.
  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  // The causes under the outermost message, nearest first.
  const std::vector<std::string>& causes() const { return causes_; }

  // Wraps this error in a context: the context becomes the outermost message.
  Error context(std::string outer) && {
    causes_.insert(causes_.begin(), std::move(message_));
    message_ = std::move(outer);
    return std::move(*this);
  }
  // The same error (messages and causes) with another code.
  Error with_code(ErrorCode code) && {
    code_ = code;
    return std::move(*this);
  }
  // The whole chain joined by ": ", for diagnostics.
  std::string full() const;

  // An error from errno (strerror text, code_for_errno), optionally prefixed by what was being done.
  static Error from_errno(int err);
  static Error from_errno(int err, std::string_view what);

 private:
  std::string message_;
  std::vector<std::string> causes_;
  ErrorCode code_ = ErrorCode::kOther;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check_ok(); return std::get<0>(v_); }
  const T& value() const& { check_ok(); return std::get<0>(v_); }
  T&& value() && { check_ok(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { check_err(); return std::get<1>(v_); }
  Error&& error() && { check_err(); return std::get<1>(std::move(v_)); }

 private:
  void check_ok() const { if (!ok()) std::abort(); }
  void check_err() const { if (ok()) std::abort(); }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { if (ok()) std::abort(); return *err_; }
  Error&& error() && { if (ok()) std::abort(); return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace morrowen

// Propagates an error: `MORROWEN_TRY(x, expr);` declares x from a Result or returns its error.
#define MORROWEN_CONCAT_INNER(a, b) a##b
#define MORROWEN_CONCAT(a, b) MORROWEN_CONCAT_INNER(a, b)
#define MORROWEN_TRY(var, expr)                                     \
  auto MORROWEN_CONCAT(morrowen_try_, __LINE__) = (expr);           \
  if (!MORROWEN_CONCAT(morrowen_try_, __LINE__).ok())               \
    return std::move(MORROWEN_CONCAT(morrowen_try_, __LINE__)).error(); \
  auto var = std::move(MORROWEN_CONCAT(morrowen_try_, __LINE__)).value()
#define MORROWEN_TRY_STATUS(expr)                                   \
  do {                                                              \
    auto morrowen_try_status_ = (expr);                             \
    if (!morrowen_try_status_.ok()) return std::move(morrowen_try_status_).error(); \
  } while (0)
