#include "base/error.h"

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

const Error ErrSentinel = New("test: sentinel");

struct HTTPStatus : ErrorDetail {
  int Status = 0;
};

Result<int> half(int v) {
  if (v % 2) return Errorf("odd value {}", v);
  return v / 2;
}

Result<int> quarter(int v) {
  int h = TRY(half(v));
  return TRY(half(h));
}

Error checkEven(int v) {
  TRY(half(v));
  return {};
}

TEST(Error, SuccessIsEmpty) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(Wrap(Error(), "ctx"));
  EXPECT_FALSE(Errno(0));
  EXPECT_FALSE(PathError("open", "/x", Error()));
}

TEST(Error, WrapKeepsIdentityAtAnyDepth) {
  Error e = ErrSentinel;
  for (int i = 0; i < 10; ++i) e = Wrap(e, "layer " + std::to_string(i));
  EXPECT_TRUE(Is(e, ErrSentinel));
  EXPECT_FALSE(Is(e, New("test: sentinel")));  // same text, other identity
  EXPECT_EQ(e.message().substr(0, 9), "layer 9: ");
  EXPECT_TRUE(Is(Mask(ErrSentinel, "store: busy"), ErrSentinel));
  EXPECT_EQ(Mask(ErrSentinel, "store: busy").message(), "store: busy");
}

TEST(Error, ErrnoMatchesByValueThroughWrappers) {
  Error e = Wrap(PathError("open", "/tmp/x", Errno(ENOENT)), "load");
  EXPECT_TRUE(Is(e, Errno(ENOENT)));
  EXPECT_FALSE(Is(e, Errno(EACCES)));
  EXPECT_EQ(ErrnoOf(e), ENOENT);
  auto* pe = As<PathErrorInfo>(e);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Op, "open");
  EXPECT_EQ(pe->Path, "/tmp/x");
  EXPECT_EQ(As<LinkErrorInfo>(e), nullptr);
  Error l = LinkError("rename", "/a", "/b", Errno(EXDEV));
  ASSERT_NE(As<LinkErrorInfo>(l), nullptr);
  EXPECT_EQ(As<LinkErrorInfo>(l)->New, "/b");
  EXPECT_EQ(l.message().rfind("rename /a /b: ", 0), 0u);
  EXPECT_NE(As<SyscallErrorInfo>(SyscallError("flock", Errno(EWOULDBLOCK))), nullptr);
}

TEST(Error, TypedDetail) {
  auto d = std::make_shared<HTTPStatus>();
  d->Status = 503;
  Error e = Wrap(WithDetail(d, "http: 503"), "fetch");
  ASSERT_NE(As<HTTPStatus>(e), nullptr);
  EXPECT_EQ(As<HTTPStatus>(e)->Status, 503);
}

TEST(Error, Timeout) {
  EXPECT_TRUE(IsTimeout(Wrap(DeadlineExceeded, "dial")));
  EXPECT_TRUE(IsTimeout(SyscallError("read", Errno(EAGAIN))));
  EXPECT_TRUE(IsTimeout(Errno(ETIMEDOUT)));
  EXPECT_FALSE(IsTimeout(Canceled));
  EXPECT_FALSE(IsTimeout(Errno(ENOENT)));
  EXPECT_TRUE(IsTimeout(NewTimeout("waited too long")));
}

TEST(Error, MaskBothMatchesEitherCause) {
  auto d = std::make_shared<HTTPStatus>();
  d->Status = 504;
  Error second = Wrap(WithDetail(d, "http: 504", DeadlineExceeded), "write");
  Error e = Wrap(MaskBoth(ErrSentinel, second, "send: test: sentinel: write: http: 504"), "call");
  EXPECT_EQ(e.message(), "call: send: test: sentinel: write: http: 504");
  EXPECT_TRUE(Is(e, ErrSentinel));
  EXPECT_TRUE(Is(e, DeadlineExceeded));
  EXPECT_TRUE(IsTimeout(e));
  ASSERT_NE(As<HTTPStatus>(e), nullptr);
  EXPECT_EQ(As<HTTPStatus>(e)->Status, 504);
  EXPECT_FALSE(Is(e, Canceled));
  EXPECT_EQ(ErrnoOf(MaskBoth(ErrSentinel, Wrap(Errno(EPIPE), "write"), "x")), EPIPE);
  // One side missing: the other alone, with the text given.
  EXPECT_TRUE(Is(MaskBoth(Error(), ErrSentinel, "only"), ErrSentinel));
  EXPECT_EQ(MaskBoth(ErrSentinel, Error(), "only").message(), "only");
  EXPECT_FALSE(MaskBoth(Error(), Error(), "none"));
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "odd value 3");
  EXPECT_FALSE(checkEven(4));
  EXPECT_TRUE(checkEven(5));
}

// The probes of a success turning into a failure: wrapping a success gives a
// success, and returning that from a Result function must not yield a Result
// without value and without error.
Result<int> wrapsSuccess() {
  Error e;
  return Wrap(e, "x");
}
Result<int> expectedFromSuccess() { return std::expected<int, Error>(std::unexpect, Error()); }
// Stands for code after TRY that must run whenever TRY did not fail.
Result<int> afterTry(Result<int> (*f)(), bool* reachedEnd) {
  int v = TRY(f());
  *reachedEnd = true;
  return v;
}

// Flips the success-as-error check to the release build's behaviour.
struct ReleaseBehaviour {
  bool old = detail::SetSuccessAsErrorFatal(false);
  ~ReleaseBehaviour() { detail::SetSuccessAsErrorFatal(old); }
};

TEST(ErrorDeathTest, DebugBuildStopsAtSuccessUsedAsError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  detail::SetSuccessAsErrorFatal(true);
  EXPECT_DEATH((void)wrapsSuccess(), "error_test.cc:[0-9]+: .*wrapsSuccess.*success used as an error");
  EXPECT_DEATH((void)std::invoke([]() -> Result<void> { return std::unexpected(Error()); }),
               "success used as an error");
  bool reached = false;
  // A success slipped in through the std::expected base is caught by TRY.
  EXPECT_DEATH((void)afterTry(expectedFromSuccess, &reached), "afterTry.*success used as an error");
}

TEST(Error, ReleaseBuildSubstitutesAnInternalError) {
  ReleaseBehaviour release;
  auto r = wrapsSuccess();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrSuccessAsError));
  EXPECT_EQ(r.error().message(), "base: success used as an error");

  struct Case {
    const char* name;
    Result<int> (*f)();
  };
  for (const Case& c : {Case{"wrapped success", wrapsSuccess}, Case{"through the base", expectedFromSuccess}}) {
    SCOPED_TRACE(c.name);
    bool reached = false;
    auto t = afterTry(c.f, &reached);
    EXPECT_FALSE(reached);
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(t.error());  // TRY never propagates a success
    EXPECT_TRUE(Is(t.error(), ErrSuccessAsError));
  }
}

TEST(Error, ResultKeepsTheExpectedInterface) {
  Result<std::string> v = std::string("abc");
  EXPECT_TRUE(v.has_value());
  EXPECT_EQ(v->size(), 3u);
  EXPECT_EQ(*v, "abc");
  EXPECT_EQ(v.value(), "abc");
  Result<std::string> e = std::unexpected(ErrSentinel);
  EXPECT_TRUE(Is(e.error(), ErrSentinel));
  EXPECT_EQ(e.value_or("d"), "d");
  Result<void> ok;
  EXPECT_TRUE(ok.has_value());
  Result<std::unique_ptr<int>> moved = std::make_unique<int>(4);
  std::unique_ptr<int> p = std::move(*moved);
  EXPECT_EQ(*p, 4);
}

TEST(ErrorDeathTest, MustAbortsWithTheErrorText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EQ(MUST(half(8)), 4);
  MUST(checkEven(2));
  EXPECT_DEATH((void)MUST(half(3)), "MUST failed: odd value 3");
  EXPECT_DEATH(MUST(checkEven(1)), "MUST failed: odd value 1");
}

TEST(Error, SharedAcrossThreads) {
  Error shared = Wrap(ErrSentinel, "outer");
  std::vector<std::jthread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([shared] {
      for (int j = 0; j < 1000; ++j) {
        Error copy = Wrap(shared, "t");
        ASSERT_TRUE(Is(copy, ErrSentinel));
      }
    });
  }
}

TEST(Error, Formats) { EXPECT_EQ(fmt::format("[{}]", Wrap(ErrSentinel, "x")), "[x: test: sentinel]"); }

}  // namespace
}  // namespace base
