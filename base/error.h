// Error values for every module: a snake-case code text, optionally wrapping a cause.
// A wrapped error's text is the code, a colon and the cause's text with no blank
// ("local_skill_snapshot_not_ready:local_skill_not_in_workspace"); callers compare
// texts verbatim and test for a cause anywhere in the chain with Is().
//   base::Result<int> Parse(std::string_view s);
//   if (!r) return base::Fail("config_invalid", r.error());
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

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

// Result<T> is a std::expected<T, Error> that must be used: dropping one is an
// unused-result diagnostic at every call; `(void)` marks the few places where
// ignoring a failure is right. It converts both ways with std::expected<T, Error>; and_then and
// or_else take callables returning either form, transform yields a Result.
template <class T>
class [[nodiscard]] Result;

namespace error_detail {
template <class U>
struct IsExpected : std::false_type {};
template <class U, class E>
struct IsExpected<std::expected<U, E>> : std::true_type {};
template <class U>
struct IsExpected<Result<U>> : std::true_type {};
template <class U>
struct IsUnexpected : std::false_type {};
template <class G>
struct IsUnexpected<std::unexpected<G>> : std::true_type {};
}  // namespace error_detail

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  template <class U>
  using rebind = Result<U>;

  constexpr Result() = default;
  constexpr Result(const Base& other) : Base(other) {}
  constexpr Result(Base&& other) : Base(std::move(other)) {}

  template <class F>
  constexpr auto and_then(F&& f) & {
    return AndThen(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto and_then(F&& f) const& {
    return AndThen(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto and_then(F&& f) && {
    return AndThen(std::move(*this), std::forward<F>(f));
  }
  template <class F>
  constexpr auto or_else(F&& f) & {
    return OrElse(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto or_else(F&& f) const& {
    return OrElse(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto or_else(F&& f) && {
    return OrElse(std::move(*this), std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform(F&& f) & {
    return Transform(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform(F&& f) const& {
    return Transform(*this, std::forward<F>(f));
  }
  template <class F>
  constexpr auto transform(F&& f) && {
    return Transform(std::move(*this), std::forward<F>(f));
  }

 private:
  // The value of `self` as the callable receives it; none for Result<void>.
  template <class Self, class F>
  static constexpr decltype(auto) InvokeOnValue(Self&& self, F&& f) {
    if constexpr (std::is_void_v<T>) {
      return std::invoke(std::forward<F>(f));
    } else {
      return std::invoke(std::forward<F>(f), *std::forward<Self>(self));
    }
  }
  template <class Self, class F>
  static constexpr auto Transform(Self&& self, F&& f) {
    using U = std::remove_cvref_t<decltype(InvokeOnValue(std::forward<Self>(self), std::forward<F>(f)))>;
    if (!self.has_value()) return Result<U>(std::unexpect, std::forward<Self>(self).error());
    if constexpr (std::is_void_v<U>) {
      InvokeOnValue(std::forward<Self>(self), std::forward<F>(f));
      return Result<U>();
    } else {
      return Result<U>(std::in_place, InvokeOnValue(std::forward<Self>(self), std::forward<F>(f)));
    }
  }
  template <class Self, class F>
  static constexpr auto AndThen(Self&& self, F&& f) {
    using U = std::remove_cvref_t<decltype(InvokeOnValue(std::forward<Self>(self), std::forward<F>(f)))>;
    static_assert(error_detail::IsExpected<U>::value, "and_then: the callable must return a Result");
    if (!self.has_value()) return U(std::unexpect, std::forward<Self>(self).error());
    return U(InvokeOnValue(std::forward<Self>(self), std::forward<F>(f)));
  }
  template <class Self, class F>
  static constexpr auto OrElse(Self&& self, F&& f) {
    using U = std::remove_cvref_t<std::invoke_result_t<F, decltype(std::forward<Self>(self).error())>>;
    static_assert(error_detail::IsExpected<U>::value, "or_else: the callable must return a Result");
    if (!self.has_value()) return U(std::invoke(std::forward<F>(f), std::forward<Self>(self).error()));
    if constexpr (std::is_void_v<T>) {
      return U();
    } else {
      return U(std::in_place, *std::forward<Self>(self));
    }
  }
};

// Value with value and error with error. Spelled out because the comparisons
// inherited from std::expected take a Result on the other side for a plain value.
template <class T, class U>
constexpr bool operator==(const Result<T>& a, const Result<U>& b) {
  return static_cast<const std::expected<T, Error>&>(a) == static_cast<const std::expected<U, Error>&>(b);
}
template <class T, class G>
constexpr bool operator==(const Result<T>& a, const std::unexpected<G>& e) {
  return !a.has_value() && a.error() == e.error();
}
template <class T, class V>
requires(!std::is_void_v<T> && !error_detail::IsExpected<V>::value &&
         !error_detail::IsUnexpected<V>::value) constexpr bool
operator==(const Result<T>& a, const V& v) {
  return a.has_value() && *a == v;
}

using Status = Result<void>;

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
