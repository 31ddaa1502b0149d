#include "core/base/error.h"

#include <cerrno>
#include <cstring>

namespace morrowen {

ErrorCode code_for_errno(int err) {
  switch (err) {
    case ENOENT: return ErrorCode::kNotFound;
    case EACCES:
    case EPERM: return ErrorCode::kDenied;
    case EBUSY:
    case EAGAIN: return ErrorCode::kBusy;  // EWOULDBLOCK is the same value
    case ENOSPC:
    case EDQUOT: return ErrorCode::kNoSpace;
    default: return ErrorCode::kOther;
  }
}

std::string Error::full() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

Error Error::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(code_for_errno(err), std::string(text) + " (os error " + std::to_string(err) + ")");
}

Error Error::from_errno(int err, std::string_view what) {
  return from_errno(err).context(std::string(what));
}

}  // namespace morrowen
