/*
 * Builds error chains and searches them from the outermost link inwards. The joined text is
 * composed once, at wrapping, and the cause becomes a shared constant node, so copies of an Error
 * share one chain.
 */
#include "base/error.h"

#include <cstring>

namespace base {

// Members initialise in declaration order (code_, text_, cause_), so cause.text() is read before
// cause is moved away.
Error::Error(std::string code, Error cause)
    : code_(std::move(code)),
      text_(code_ + ":" + cause.text()),
      cause_(std::make_shared<const Error>(std::move(cause))) {}

Error::Error(std::string code, Error cause, std::string_view separator)
    : code_(std::move(code)),
      text_(code_ + std::string(separator) + cause.text()),
      cause_(std::make_shared<const Error>(std::move(cause))) {}

Error Error::FromErrno(int errnum) {
  Error e(std::strerror(errnum));
  e.errno_ = errnum;
  return e;
}

Error Error::FromErrno(std::string code, int errnum) { return Error(std::move(code), FromErrno(errnum)); }

// For "a" wrapping "b" wrapping "c", "b" and "b:c" match but "a:b" does not.
bool Error::Is(std::string_view code) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ == code || e->text_ == code) return true;
  }
  return false;
}

int Error::SystemErrno() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

}  // namespace base
