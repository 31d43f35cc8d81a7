// Errors as values: a cheap, immutable, shareable chain of failures.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace base {

// Typed detail carried inside an Error; read it back with As<T>.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error;
template <class T>
using Result = std::expected<T, Error>;

class [[nodiscard]] Error {
 public:
  Error() = default;

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole text, outermost context first. Empty for success.
  const std::string& message() const;
  // What this error wraps (empty when it wraps nothing).
  Error cause() const;
  // The detail attached at this link only (not searched down the chain).
  const ErrorDetail* detail() const;
  // The errno carried at this link, 0 when none.
  int errnum() const;
  // True when this link itself was marked as a time-out.
  bool timeoutLink() const;

  // Lets `return err;` work in a function that returns Result<T>.
  template <class T>
  operator std::expected<T, Error>() const {  // NOLINT(google-explicit-constructor)
    return std::unexpected(*this);
  }

  friend bool SameIdentity(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;

  friend struct ErrorBuilder;
};

// Builds a link of a chain. Most code uses the free functions below.
struct ErrorBuilder {
  std::string message;
  Error cause;
  std::shared_ptr<const ErrorDetail> detail;
  int errnum = 0;
  bool timeout = false;
  Error Build() &&;
};

// A fresh error with its own identity.
Error New(std::string text);
// A fresh error whose text is formatted.
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return New(fmt::format(f, std::forward<A>(args)...));
}
// A fresh error marked as a time-out (IsTimeout reports it).
Error NewTimeout(std::string text);

// "context: " + cause.message(), keeping the chain. Wrapping success is success.
Error Wrap(Error cause, std::string_view context);
template <class... A>
Error Wrapf(Error cause, fmt::format_string<A...> f, A&&... args) {
  if (!cause) return cause;
  return Wrap(std::move(cause), fmt::format(f, std::forward<A>(args)...));
}
// An error with a text of its own that still matches `cause` through Is/As.
// Use it where the outer text must not repeat the inner one.
Error Mask(Error cause, std::string text);
// Attach a typed detail; text is the link's whole message.
Error WithDetail(std::shared_ptr<const ErrorDetail> detail, std::string text, Error cause = {});

// A bare system error (strerror text). Errno(0) is success.
Error Errno(int code);
// errno of the calling thread, as an Error.
Error LastErrno();

// Wrappers that name an operation and the path(s) it touched.
struct PathErrorInfo : ErrorDetail {
  std::string Op;
  std::string Path;
};
struct LinkErrorInfo : ErrorDetail {
  std::string Op;
  std::string Old;
  std::string New;
};
struct SyscallErrorInfo : ErrorDetail {
  std::string Syscall;
};
// "op path: inner"
Error PathError(std::string op, std::string path, Error inner);
// "op old new: inner"
Error LinkError(std::string op, std::string oldPath, std::string newPath, Error inner);
// "syscall: inner"
Error SyscallError(std::string syscall, Error inner);

// True when target's identity appears anywhere in err's chain. An Errno target
// matches any link carrying the same errno.
bool Is(const Error& err, const Error& target);
// The first detail of type T in the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (auto* d = dynamic_cast<const T*>(e.detail())) return d;
  }
  return nullptr;
}
// The first errno found in the chain, 0 when none.
int ErrnoOf(const Error& err);
// True when some link of the chain reports a time-out (a context deadline,
// ETIMEDOUT, EAGAIN/EWOULDBLOCK).
bool IsTimeout(const Error& err);

// Canceled and DeadlineExceeded, as contexts report them.
extern const Error Canceled;
extern const Error DeadlineExceeded;

namespace detail {
struct Propagated {
  Error err;
  operator Error() const { return err; }  // NOLINT(google-explicit-constructor)
  template <class T>
  operator std::expected<T, Error>() const {  // NOLINT(google-explicit-constructor)
    return std::unexpected(err);
  }
};
inline bool Failed(const Error& e) { return static_cast<bool>(e); }
template <class T>
bool Failed(const std::expected<T, Error>& r) {
  return !r.has_value();
}
inline Propagated Propagate(Error&& e) { return {std::move(e)}; }
inline Propagated Propagate(const Error& e) { return {e}; }
template <class T>
Propagated Propagate(std::expected<T, Error>&& r) {
  return {std::move(r).error()};
}
template <class T>
Propagated Propagate(std::expected<T, Error>& r) {
  return {r.error()};
}
inline void Unwrap(Error&&) {}
inline void Unwrap(Error&) {}
template <class T>
T Unwrap(std::expected<T, Error>&& r) {
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}
template <class T>
T Unwrap(std::expected<T, Error>& r) {
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}
}  // namespace detail

}  // namespace base

// Propagates a failure to the caller, else yields the value:
//   auto cfg = TRY(config::Load());     // Result<T> -> T
//   TRY(file.Sync());                   // Error -> nothing
#define TRY(...)                                                         \
  ({                                                                     \
    auto&& try_result_ = (__VA_ARGS__);                                  \
    if (::base::detail::Failed(try_result_))                             \
      return ::base::detail::Propagate(std::move(try_result_));          \
    ::base::detail::Unwrap(std::move(try_result_));                      \
  })

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? e.message() : std::string_view("<nil>"), ctx);
  }
};
