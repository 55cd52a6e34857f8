// Error values for every module: a snake-case code text, optionally wrapping a cause.
// A wrapped error's text is the code, a colon and the cause's text with no blank
// ("local_skill_snapshot_not_ready:local_skill_not_in_workspace"); callers compare
// texts verbatim and test for a cause anywhere in the chain with Is().
//   base::Result<int> Parse(std::string_view s);
//   if (!r) return base::Fail("config_invalid", r.error());
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace base {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string code) : code_(std::move(code)), text_(code_) {}
  Error(std::string code, Error cause);
  // As above with another separator, for the few texts written "code: cause".
  Error(std::string code, Error cause, std::string_view separator);

  // Error from a system call's errno; its text is strerror(errno) and SystemErrno()
  // keeps the number so callers can still recognise the system error.
  static Error FromErrno(int errnum);
  // As FromErrno, under a code: "atomic_replace_failed:No such file or directory".
  static Error FromErrno(std::string code, int errnum);

  // The code of this link alone (without the cause).
  const std::string& code() const { return code_; }
  // The whole text: code[:cause text].
  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any cause in its chain has this code or whole text.
  bool Is(std::string_view code) const;
  // The errno of the first system error in the chain, or 0.
  int SystemErrno() const;

  bool operator==(const Error& other) const { return text_ == other.text_; }

 private:
  std::string code_;
  std::string text_;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Codes are mostly constants (string_view); the copy happens only on the error path.
inline std::unexpected<Error> Fail(std::string_view code) {
  return std::unexpected(Error(std::string(code)));
}
inline std::unexpected<Error> Fail(std::string_view code, Error cause) {
  return std::unexpected(Error(std::string(code), std::move(cause)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }
inline Status Ok() { return {}; }

}  // namespace base
