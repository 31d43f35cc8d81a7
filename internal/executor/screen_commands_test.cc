#include "internal/executor/screen_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "internal/executor/shell_parse.h"
#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::executor {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

TEST(ShellParse, AcceptsTheDialectAndRefusesBrokenScripts) {
  const char* good[] = {
      "a && b || c | d; e & f\n",
      "echo 'x;y' \"a $(b \"c)\") d\" ${x:-}} `e` $'\\''",
      "cat <<EOF\n$(not parsed\nEOF\necho after",
      "cat <<-'E' | wc\n\tbody\n\tE\n",
      "if a; then b; elif c; then d; else e; fi > out",
      "for i in 1 2; do x; done; for ((i=0;i<2;i++)); do :; done",
      "while read l; do :; done < f; until false; do break; done",
      "case $x in a|b) y;; (c) z;& *) ;; esac",
      "f() { a; }; function g { b; }",
      "[[ -f a && $b == \"c\" ]] && (( x > 1 ))",
      "coproc cat; coproc N { cat; }",
      "A=1 B=(x y) 2>&1 >/dev/null &>log cmd <(ls) >(wc) # comment",
      "time -p ! a | b |& c",
      "x=$((1 + (2 * 3))) y",
      "echo \\\n  continued",
  };
  for (const char* s : good) EXPECT_TRUE(parseShell(s)) << s;
  const char* bad[] = {
      "echo 'open", "echo \"open", "a &&", "a |", "(a", "a)", "if a; then b", "{ a; ", "case x in a) b",
      "cat <<EOF\nno end", "echo $(open", "echo ${open", "echo `open", ";;", "a >", "a b(c)", "done",
  };
  for (const char* s : bad) EXPECT_FALSE(parseShell(s)) << s;
  std::string deep;
  for (int i = 0; i < 300; i++) deep += "$(";
  EXPECT_FALSE(parseShell(deep));
}

TEST(ScreenCapture, ArgsFromCommandsAndScripts) {
  struct Case {
    Args argv;
    std::optional<Args> want;
  };
  const std::string big = std::string(maxCaptureScript - 16 - 4, '#') + "\nscreencapture a";  // 65532 bytes
  const Case cases[] = {
      {{}, std::nullopt},
      {{"screencapture", "-x", "a.png"}, Args{"screencapture", "-x", "a.png"}},
      {{"/usr/sbin/screencapture"}, Args{"/usr/sbin/screencapture"}},
      {{"/bin/screencapture", "a"}, std::nullopt},
      {{"sh", "-c", "cd /tmp && screencapture -x \"$OUT/a b.png\""}, Args{"screencapture", "-x", "\"$OUT/a b.png\""}},
      {{"/bin/bash", "-lc", "screencapture -C x.png > /dev/null 2>&1"}, Args{"screencapture", "-C", "x.png"}},
      {{"zsh", "-c", "screencapture a"}, std::nullopt},
      {{"sh", "-e", "screencapture a"}, std::nullopt},
      {{"sh", "-c"}, std::nullopt},
      {{"sh", "-c", "screencapture a; screencapture b"}, std::nullopt},
      {{"sh", "-c", "screencapture a | screencapture b"}, std::nullopt},
      {{"sh", "-c", "screencapture a &"}, std::nullopt},
      {{"sh", "-c", "(screencapture a)"}, std::nullopt},
      {{"sh", "-c", "{ screencapture a; }"}, std::nullopt},
      {{"sh", "-c", "coproc screencapture a"}, std::nullopt},
      {{"sh", "-c", "'screencapture' a"}, std::nullopt},
      {{"sh", "-c", "\\screencapture a"}, std::nullopt},
      {{"sh", "-c", "screencapture 'a"}, std::nullopt},
      {{"sh", "-c", "echo screencapture"}, std::nullopt},
      {{"sh", "-c", "x=1 screencapture $(date).png && open it"}, Args{"screencapture", "$(date).png"}},
      {{"sh", "-c", "screencapture a & screencapture -x b"}, Args{"screencapture", "-x", "b"}},
      {{"sh", "-c", "echo $(screencapture a) | cat"}, std::nullopt},
      {{"sh", "-c", "cat <<EOF\nscreencapture a\nEOF\nscreencapture b"}, Args{"screencapture", "b"}},
      {{"sh", "-c", "unset QEV_OUTPUTS_DIR; exec sh -c \"$1\"", "sh", "screencapture -x w.png"},
       Args{"screencapture", "-x", "w.png"}},
      {{"sh", "-c", "unset QEV_OUTPUTS_DIR; x", "bash", "screencapture -x w.png"}, std::nullopt},
      {{"sh", "-c", big}, Args{"screencapture", "a"}},
      {{"sh", "-c", big + std::string(4, ' ')}, Args{"screencapture", "a"}},  // 65536 bytes
      {{"sh", "-c", big + std::string(5, ' ')}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "(empty)" : c.argv.back().substr(0, 80));
    EXPECT_EQ(screenCaptureArgs(c.argv), c.want);
  }
}

TEST(ScreenCapture, TargetAndWindow) {
  struct Case {
    Args args;
    uint32_t window;
    ScreenCaptureTarget target;
  };
  const Case cases[] = {
      {{"screencapture", "-x", "a.png"}, 0, {.Display = "default"}},
      {{"screencapture", "-C", "-m", "a.png"}, 0, {.Display = "main", .IncludeCursor = true}},
      {{"screencapture", "-tpng", "-t", "png", "-T", "0", "a.png"}, 0, {.Display = "default"}},
      {{"screencapture", "-l", "42", "a.png"}, 42, {.WindowID = 42}},
      {{"screencapture", "-C", "-l42", "a.png", "ignored", ";"}, 42, {.WindowID = 42, .IncludeCursor = true}},
      {{"screencapture", "-l4294967295", "a"}, 4294967295u, {.WindowID = 4294967295u}},
      {{"screencapture", "-l4294967296", "a"}, 0, {}},
      {{"screencapture", "-l0", "a.png"}, 0, {}},
      {{"screencapture", "-l1", "-l2", "a.png"}, 0, {}},
      {{"screencapture", "-l", "x", "a.png"}, 0, {}},
      {{"screencapture", "-l"}, 0, {}},
      {{"screencapture", "-l7", "-x"}, 0, {}},
      {{"screencapture", "-l7", "a;b"}, 0, {}},
      {{"screencapture", "-T", "a.png"}, 0, {}},
      {{"screencapture", "-T"}, 0, {}},
      {{"screencapture", "-t", "jpg", "a.png"}, 0, {}},
      {{"screencapture", "-x", "a.png", "b.png"}, 0, {}},
      {{"screencapture", "-R0,0,1,1", "a.png"}, 0, {}},
      {{"screencapture", "a>b"}, 0, {}},
      {{"screencapture", ""}, 0, {}},
      {{"screencapture", "-x"}, 0, {}},
      {{"screencapture"}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(screenCaptureWindow(c.args), c.window);
    ScreenCaptureTarget got = screenCaptureTarget(c.args);
    EXPECT_EQ(got.WindowID, c.target.WindowID);
    EXPECT_EQ(got.Display, c.target.Display);
    EXPECT_EQ(got.IncludeCursor, c.target.IncludeCursor);
  }
}

// A registry on a fake clock with counted changes and scripted tokens.
struct Registry {
  base::FakeClock clock{base::RealClock().Now()};
  std::shared_ptr<std::atomic<int>> changes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> next = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<ScreenCommands> reg;
  bool randomFails = false;

  Registry() {
    reg = NewScreenCommands([c = changes] { ++*c; }, &clock, [n = next, this](size_t bytes) -> base::Result<std::string> {
      if (randomFails) return base::New("no randomness");
      return std::string(bytes * 2 - 1, '0') + std::to_string(++*n % 10);
    });
  }
  static std::string Token(int n) { return "capture_" + std::string(31, '0') + std::to_string(n); }
  // Wait on a task of its own; returns once the request is registered.
  std::future<std::string> StartWait(const std::string& session, const base::Context& ctx = base::Context::Background(),
                                     ScreenCaptureTarget t = {.Display = "default"}) {
    uint64_t mark = clock.LastID();
    auto f = std::async(std::launch::async, [r = reg, session, ctx, t] { return r->Wait(ctx, session, t); });
    // Armed after the request is registered: the registry's own 40 s timer.
    auto armed = clock.WaitTimer([&](const base::FakeClock::Waiting& w) { return w.Delay == 40s && w.ID > mark; });
    EXPECT_TRUE(armed);
    return f;
  }
};

TEST(ScreenCommandsTest, WaitConsentTakeAndCancel) {
  Registry r;
  // A capture allowed with its token; the token is the 16 random bytes in hex.
  auto w = r.StartWait("s-b");
  EXPECT_EQ(r.reg->Waiting(), (std::vector<std::string>{"s-b"}));
  // A second capture of the same session is refused at once; another session waits on its own.
  EXPECT_EQ(r.reg->Wait(base::Context::Background(), "s-b", {}), "");
  auto other = r.StartWait("s-a");
  EXPECT_EQ(r.reg->Waiting(), (std::vector<std::string>{"s-a", "s-b"}));
  EXPECT_EQ(r.reg->Consent("s-b", 7, "capture_wrong", "").Token, "");
  // A denial does not apply to a plain capture.
  EXPECT_EQ(r.reg->Consent("s-b", 7, "", Registry::Token(1)).Token, "");
  auto seen = r.reg->Consent("s-b", 7, "", "");
  EXPECT_EQ(seen.Token, Registry::Token(1));
  EXPECT_FALSE(seen.Allowed);
  auto ok = r.reg->Consent("s-b", 7, Registry::Token(1), "");
  EXPECT_TRUE(ok.Allowed);
  EXPECT_EQ(ok.Target.Display, "default");
  EXPECT_FALSE(ok.RecoveryManaged);
  EXPECT_EQ(w.get(), Registry::Token(1));
  EXPECT_TRUE(r.reg->allowed("s-b", Registry::Token(1)));
  EXPECT_TRUE(r.reg->take("s-b", Registry::Token(1)));
  EXPECT_FALSE(r.reg->take("s-b", Registry::Token(1)));  // used up

  // Nobody answers: after 40 s the capture is refused.
  r.clock.Advance(40s);
  EXPECT_EQ(other.get(), "");
  EXPECT_TRUE(r.reg->Waiting().empty());

  // Allowed, then its process reports 41 s after the request: too late.
  auto late = r.StartWait("s-c");
  std::string token = r.reg->Consent("s-c", 1, "", "").Token;
  ASSERT_TRUE(r.reg->Consent("s-c", 1, token, "").Allowed);
  EXPECT_EQ(late.get(), token);
  r.clock.Advance(41s);
  EXPECT_FALSE(r.reg->take("s-c", token));

  // The caller's context ending takes the request back.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto gone = r.StartWait("s-d", ctx);
  cancel();
  EXPECT_EQ(gone.get(), "");
  EXPECT_TRUE(r.reg->Waiting().empty());

  // Cancel of every session wakes every capture.
  auto c1 = r.StartWait("s-e");
  auto c2 = r.StartWait("s-f");
  int before = r.changes->load();
  r.reg->Cancel("");
  EXPECT_EQ(c1.get(), "");
  EXPECT_EQ(c2.get(), "");
  EXPECT_GT(r.changes->load(), before);
  EXPECT_TRUE(r.reg->Waiting().empty());

  // A failing random source refuses without registering.
  r.randomFails = true;
  EXPECT_EQ(r.reg->Wait(base::Context::Background(), "s-g", {}), "");
  EXPECT_TRUE(r.reg->Waiting().empty());
}

std::string reasonOf(const base::Result<std::string>& r) {
  if (r) return "token " + *r;
  const auto* rpc = base::As<qevexecutor::RPCError>(r.error());
  if (!rpc || !rpc->Data) return r.error().message();
  return std::to_string(rpc->Code) + " " + rpc->Data->Reason;
}

TEST(ScreenCommandsTest, Recovery) {
  ScreenRecoveryRequest op{.processID = "p-1", .spec = {1}, .desktopPID = 100};
  ScreenRecoveryRequest changed = op;
  changed.spec[0] = 2;
  ScreenRecoveryRequest otherDesktop = op;
  otherDesktop.desktopPID = 101;
  Registry r;
  const std::string t1 = Registry::Token(1);
  EXPECT_EQ(reasonOf(r.reg->recover("s", op, {})), "-32001 permission_recovery_required");
  EXPECT_EQ(reasonOf(r.reg->recover("s", op, {})), "-32001 permission_recovery_required");  // still pending
  EXPECT_EQ(reasonOf(r.reg->recover("s", changed, {})), "-32013 permission_recovery_conflict");
  // The desktop app's consent counts only from the recorded desktop and within the window.
  EXPECT_EQ(r.reg->Consent("s", 101, t1, "").Token, "");
  auto c = r.reg->Consent("s", 100, t1, "");
  EXPECT_TRUE(c.Allowed && c.RecoveryManaged);
  EXPECT_EQ(reasonOf(r.reg->recover("s", op, {})), "token " + t1);
  EXPECT_EQ(reasonOf(r.reg->recover("s", op, {})), "-32013 permission_recovery_in_progress");
  EXPECT_TRUE(r.reg->take("s", t1));

  // A repeat 30 s in restarts the window; the request survives until 40 s after it.
  Registry w;
  EXPECT_EQ(reasonOf(w.reg->recover("s", op, {})), "-32001 permission_recovery_required");
  w.clock.Advance(30s);
  EXPECT_EQ(reasonOf(w.reg->recover("s", op, {})), "-32001 permission_recovery_required");
  w.clock.Advance(10s);  // the first timer finds time left and is armed again
  EXPECT_EQ(w.reg->Waiting(), (std::vector<std::string>{"s"}));
  w.clock.Advance(29s);
  EXPECT_EQ(w.reg->Waiting(), (std::vector<std::string>{"s"}));
  w.clock.Advance(1s);
  EXPECT_TRUE(w.reg->Waiting().empty());
  EXPECT_EQ(w.reg->Consent("s", 100, Registry::Token(1), "").Token, "");

  // Declined: repeats say so until the window passes, then a new request.
  Registry d;
  ASSERT_EQ(reasonOf(d.reg->recover("s", op, {})), "-32001 permission_recovery_required");
  EXPECT_EQ(d.reg->Consent("s", 100, "", "capture_wrong").Token, "");
  EXPECT_EQ(d.reg->Consent("s", 100, "", Registry::Token(1)).Token, Registry::Token(1));
  EXPECT_EQ(reasonOf(d.reg->recover("s", op, {})), "-32001 permission_recovery_declined");
  d.clock.Advance(41s);
  EXPECT_EQ(reasonOf(d.reg->recover("s", op, {})), "-32001 permission_recovery_required");
  // Another desktop app: a new pending request in its place.
  EXPECT_EQ(reasonOf(d.reg->recover("s", otherDesktop, {})), "-32001 permission_recovery_required");
  EXPECT_EQ(d.reg->Consent("s", 101, Registry::Token(3), "").Token, Registry::Token(3));
  // A consent after the window changes nothing.
  d.clock.Advance(40s);
  EXPECT_EQ(d.reg->Consent("s", 101, Registry::Token(3), "").Token, "");

  // Cancel of the session keeps the request as cancelled; of all deletes it.
  Registry k;
  ASSERT_EQ(reasonOf(k.reg->recover("s", op, {})), "-32001 permission_recovery_required");
  k.reg->Cancel("s");
  EXPECT_TRUE(k.reg->Waiting().empty());
  EXPECT_EQ(reasonOf(k.reg->recover("s", op, {})), "-32001 permission_recovery_cancelled");
  k.reg->Cancel("");
  EXPECT_EQ(reasonOf(k.reg->recover("s", op, {})), "-32001 permission_recovery_required");

  // A plain capture waiting in the session conflicts.
  Registry p;
  auto waiting = p.StartWait("s");
  EXPECT_EQ(reasonOf(p.reg->recover("s", op, {})), "-32013 permission_recovery_conflict");
  p.reg->Cancel("");
  EXPECT_EQ(waiting.get(), "");
}

}  // namespace
}  // namespace ostrel::executor
