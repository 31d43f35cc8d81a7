#include "base/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>

namespace base {

struct Error::Node {
  std::string message;
  Error cause;
  Error also;
  std::shared_ptr<const ErrorDetail> detail;
  int errnum = 0;
  bool timeout = false;
};

namespace {
const std::string& emptyString() {
  static const std::string s;
  return s;
}
bool errnoIsTimeout(int e) { return e == ETIMEDOUT || e == EAGAIN || e == EWOULDBLOCK; }
}  // namespace

Error ErrorBuilder::Build() && {
  auto n = std::make_shared<Error::Node>();
  n->message = std::move(message);
  n->cause = std::move(cause);
  n->also = std::move(also);
  n->detail = std::move(detail);
  n->errnum = errnum;
  n->timeout = timeout;
  return Error(std::move(n));
}

const std::string& Error::message() const { return node_ ? node_->message : emptyString(); }
Error Error::cause() const { return node_ ? node_->cause : Error(); }
Error Error::alsoCause() const { return node_ ? node_->also : Error(); }
const ErrorDetail* Error::detail() const { return node_ ? node_->detail.get() : nullptr; }
int Error::errnum() const { return node_ ? node_->errnum : 0; }
bool Error::timeoutLink() const { return node_ && node_->timeout; }

Error New(std::string text) { return ErrorBuilder{.message = std::move(text)}.Build(); }

Error NewTimeout(std::string text) {
  return ErrorBuilder{.message = std::move(text), .timeout = true}.Build();
}

Error Wrap(Error cause, std::string_view context) {
  if (!cause) return cause;
  std::string msg;
  msg.reserve(context.size() + 2 + cause.message().size());
  msg.append(context).append(": ").append(cause.message());
  return ErrorBuilder{.message = std::move(msg), .cause = std::move(cause)}.Build();
}

Error Mask(Error cause, std::string text) {
  if (!cause) return cause;
  return ErrorBuilder{.message = std::move(text), .cause = std::move(cause)}.Build();
}

Error MaskBoth(Error first, Error second, std::string text) {
  if (!first) return Mask(std::move(second), std::move(text));
  if (!second) return Mask(std::move(first), std::move(text));
  return ErrorBuilder{.message = std::move(text), .cause = std::move(first), .also = std::move(second)}.Build();
}

Error WithDetail(std::shared_ptr<const ErrorDetail> detail, std::string text, Error cause) {
  return ErrorBuilder{.message = std::move(text), .cause = std::move(cause), .detail = std::move(detail)}
      .Build();
}

Error Errno(int code) {
  if (code == 0) return Error();
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);  // GNU variant
  return ErrorBuilder{.message = text, .errnum = code, .timeout = errnoIsTimeout(code)}.Build();
}

Error LastErrno() { return Errno(errno); }

Error PathError(std::string op, std::string path, Error inner) {
  if (!inner) return inner;
  auto d = std::make_shared<PathErrorInfo>();
  d->Op = std::move(op);
  d->Path = std::move(path);
  std::string msg = d->Op + " " + d->Path + ": " + inner.message();
  return WithDetail(std::move(d), std::move(msg), std::move(inner));
}

Error LinkError(std::string op, std::string oldPath, std::string newPath, Error inner) {
  if (!inner) return inner;
  auto d = std::make_shared<LinkErrorInfo>();
  d->Op = std::move(op);
  d->Old = std::move(oldPath);
  d->New = std::move(newPath);
  std::string msg = d->Op + " " + d->Old + " " + d->New + ": " + inner.message();
  return WithDetail(std::move(d), std::move(msg), std::move(inner));
}

Error SyscallError(std::string syscall, Error inner) {
  if (!inner) return inner;
  auto d = std::make_shared<SyscallErrorInfo>();
  d->Syscall = std::move(syscall);
  std::string msg = d->Syscall + ": " + inner.message();
  return WithDetail(std::move(d), std::move(msg), std::move(inner));
}

namespace {
// The first link, depth first along cause() and then alsoCause(), for which
// match holds.
template <class F>
bool anyLink(const Error& err, const F& match) {
  for (Error e = err; e; e = e.cause()) {
    if (match(e)) return true;
    if (Error also = e.alsoCause(); also && anyLink(also, match)) return true;
  }
  return false;
}
}  // namespace

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  const int targetErrno = target.errnum();
  // A bare errno target (no cause, no detail) matches by value.
  const bool byValue = targetErrno != 0 && !target.cause() && target.detail() == nullptr;
  return anyLink(err, [&](const Error& e) { return SameIdentity(e, target) || (byValue && e.errnum() == targetErrno); });
}

int ErrnoOf(const Error& err) {
  int found = 0;
  anyLink(err, [&](const Error& e) { return (found = e.errnum()) != 0; });
  return found;
}

bool IsTimeout(const Error& err) {
  return anyLink(err, [](const Error& e) { return e.timeoutLink(); });
}

const Error ErrSuccessAsError = New("base: success used as an error");

namespace detail {
namespace {
#ifdef NDEBUG
std::atomic<bool> successAsErrorFatal{false};
#else
std::atomic<bool> successAsErrorFatal{true};
#endif
}  // namespace

Error SuccessAsError(const std::source_location& loc) {
  if (successAsErrorFatal.load(std::memory_order_relaxed)) {
    std::fprintf(stderr, "%s:%u: %s: success used as an error\n", loc.file_name(),
                 static_cast<unsigned>(loc.line()), loc.function_name());
    std::abort();
  }
  return ErrSuccessAsError;
}

bool SetSuccessAsErrorFatal(bool fatal) { return successAsErrorFatal.exchange(fatal); }

void MustFailed(const Error& e, const std::source_location& loc) {
  std::fprintf(stderr, "%s:%u: %s: MUST failed: %s\n", loc.file_name(), static_cast<unsigned>(loc.line()),
               loc.function_name(), e.message().c_str());
  std::abort();
}
}  // namespace detail

const Error Canceled = New("context canceled");
const Error DeadlineExceeded = NewTimeout("context deadline exceeded");

}  // namespace base
