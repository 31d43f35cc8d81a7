// Errors as values: a cheap, immutable, shareable chain of failures.
#pragma once

#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// The small part of fmt (format strings and fmt::format); the whole
// <fmt/format.h> stays out of the many headers that include this one.
#include <fmt/core.h>

namespace base {

// Typed detail carried inside an Error; read it back with As<T>.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error;
template <class T>
class Result;
namespace detail {
struct Propagated;
}

class [[nodiscard]] Error {
 public:
  Error() = default;

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole text, outermost context first. Empty for success.
  const std::string& message() const;
  // What this error wraps (empty when it wraps nothing).
  Error cause() const;
  // The second error this link wraps (MaskBoth), searched after cause().
  Error alsoCause() const;
  // The detail attached at this link only (not searched down the chain).
  const ErrorDetail* detail() const;
  // The errno carried at this link, 0 when none.
  int errnum() const;
  // True when this link itself was marked as a time-out.
  bool timeoutLink() const;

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
  Error also;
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
// An error with a text of its own that matches both causes through Is/As
// (first searched before second), so a failure that has two reasons, such as
// "not connected" because a write's deadline passed, tests as either.
Error MaskBoth(Error first, Error second, std::string text);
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
    if (Error also = e.alsoCause()) {
      if (auto* d = As<T>(also)) return d;
    }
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

// What a success used as a failure turns into in a release build (a debug
// build stops at the place instead): a Result never holds "no value and no
// error", so TRY never returns success from the middle of a function.
extern const Error ErrSuccessAsError;

namespace detail {
// Called when a success Error is about to become a failed Result. Aborts
// naming loc when fatal (the default in debug builds), else returns
// ErrSuccessAsError.
Error SuccessAsError(const std::source_location& loc);
// Tests flip this to see the other build's behaviour; returns the old value.
bool SetSuccessAsErrorFatal(bool fatal);
inline Error CheckedFailure(Error e, const std::source_location& loc) {
  if (!e) [[unlikely]]
    return SuccessAsError(loc);
  return e;
}
// A failure on its way out through TRY.
struct Propagated {
  Error err;
  operator Error() const& { return err; }              // NOLINT(google-explicit-constructor)
  operator Error() && { return std::move(err); }       // NOLINT(google-explicit-constructor)
};
}  // namespace detail

// A value or the Error that kept it from being made. It is std::expected
// with two changes: ignoring a returned Result fails the build, and a success
// Error can never become a failed Result silently (see ErrSuccessAsError).
//
//   Result<int> Parse(std::string_view s);
//   Result<int> r = Parse("12");          // r.has_value(), *r, r.error()
//   return err;                           // an Error converts to a failure
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}        // NOLINT(google-explicit-constructor)
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT(google-explicit-constructor)
  // `return err;`: err must be a failure.
  Result(const Error& e, const std::source_location& loc = std::source_location::current())  // NOLINT
      : Base(std::unexpect, detail::CheckedFailure(e, loc)) {}
  Result(Error&& e, const std::source_location& loc = std::source_location::current())  // NOLINT
      : Base(std::unexpect, detail::CheckedFailure(std::move(e), loc)) {}
  Result(const std::unexpected<Error>& u,  // NOLINT(google-explicit-constructor)
         const std::source_location& loc = std::source_location::current())
      : Base(std::unexpect, detail::CheckedFailure(u.error(), loc)) {}
  Result(std::unexpected<Error>&& u,  // NOLINT(google-explicit-constructor)
         const std::source_location& loc = std::source_location::current())
      : Base(std::unexpect, detail::CheckedFailure(std::move(u).error(), loc)) {}
  Result(detail::Propagated&& p) : Base(std::unexpect, std::move(p.err)) {}  // NOLINT
};

namespace detail {
inline bool Failed(const Error& e) { return static_cast<bool>(e); }
template <class T>
bool Failed(const std::expected<T, Error>& r) {
  return !r.has_value();
}
inline Propagated Propagate(const Error& e, const std::source_location&) { return {e}; }
// A Result built through the std::expected base could still hold a success
// as its error; it is checked here so TRY cannot return success early.
template <class T>
Propagated Propagate(const std::expected<T, Error>& r, const std::source_location& loc) {
  return {CheckedFailure(r.error(), loc)};
}
inline void Unwrap(const Error&) {}
template <class T>
T Unwrap(std::expected<T, Error>&& r) {
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}
template <class T>
T Unwrap(std::expected<T, Error>& r) {
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}
template <class T>
T Unwrap(const std::expected<T, Error>& r) {
  if constexpr (!std::is_void_v<T>) return *r;
}
// TRY keeps a prvalue in a local and an lvalue by reference; an xvalue (a
// reference into a temporary, as in TRY(std::move(F()))) would dangle.
template <class E>
inline constexpr bool TryOperandOK = !std::is_rvalue_reference_v<E>;
[[noreturn]] void MustFailed(const Error& e, const std::source_location& loc);
}  // namespace detail

}  // namespace base

// Propagates a failure to the caller, else yields the value:
//   auto cfg = TRY(config::Load());     // Result<T> -> T
//   TRY(file.Sync());                   // Error -> nothing
// A failure is never a success: a Result without a value whose error is
// empty is caught here (see ErrSuccessAsError).
#define TRY(...)                                                                                  \
  ({                                                                                              \
    decltype(auto) try_result_ = (__VA_ARGS__);                                                   \
    static_assert(::base::detail::TryOperandOK<decltype(try_result_)>,                                     \
                  "TRY: the expression is a reference into a temporary that would dangle");      \
    if (::base::detail::Failed(try_result_))                                                      \
      return ::base::detail::Propagate(std::move(try_result_), std::source_location::current()); \
    ::base::detail::Unwrap(std::move(try_result_));                                               \
  })

// For start-up code where a failure is a programming error: yields the value,
// or aborts with the error's text and the place.
//   static const auto re = MUST(CompilePattern(kPattern));
#define MUST(...)                                                                                 \
  ({                                                                                              \
    decltype(auto) must_result_ = (__VA_ARGS__);                                                   \
    static_assert(::base::detail::TryOperandOK<decltype(must_result_)>,                                     \
                  "MUST: the expression is a reference into a temporary that would dangle");      \
    if (::base::detail::Failed(must_result_))                                                     \
      ::base::detail::MustFailed(::base::detail::Propagate(std::move(must_result_),               \
                                                           std::source_location::current()),      \
                                 std::source_location::current());                                \
    ::base::detail::Unwrap(std::move(must_result_));                                              \
  })

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? e.message() : std::string_view("<nil>"), ctx);
  }
};
