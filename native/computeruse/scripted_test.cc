// The roles as real processes: computeruse_scripted, whose platform layer
// is a fixture file the test rewrites while the role runs.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/process.h"
#include "native/computeruse/roles_testing.h"
#include "testsupport/temp_dir.h"

namespace cuhelper {
namespace {

using namespace std::chrono_literals;

class ScriptedRole {
 public:
  ScriptedRole(const testsupport::TempDir& dir, std::string fixture, std::vector<std::string> args,
               std::string stdinFlag = "1")
      : fixture_(dir.Join("fixture.json")) {
    SetFixture(fixture);
    std::string exe = testsupport::FakeProgram("computeruse_scripted");
    args.insert(args.begin(), exe);
    auto p = base::Process::Spawn({.Path = exe,
                                   .Args = args,
                                   .Env = {"PATH=/usr/bin:/bin", "OSTREL_CU_FIXTURE=" + fixture_,
                                           "OSTREL_PERMISSION_GUIDE_STDIN=" + stdinFlag},
                                   .Stdin = base::Stdio::Pipe(),
                                   .Stdout = base::Stdio::Pipe(),
                                   .Stderr = base::Stdio::Pipe()});
    EXPECT_TRUE(p) << p.error().message();
    if (p) proc_ = std::move(*p);
  }

  void SetFixture(const std::string& json) {
    EXPECT_FALSE(base::fs::WriteFileAtomic(fixture_, json, {.Mode = 0600, .Sync = false}));
  }
  void Send(std::string_view line) { EXPECT_FALSE(proc_->Stdin().WriteAll(line)); }
  void CloseStdin() { (void)proc_->Stdin().Close(); }

  // The next standard-error line (without its line feed); "" after 60 s or at the end.
  std::string NextErrLine() {
    for (;;) {
      if (size_t nl = err_.find('\n'); nl != std::string::npos) {
        std::string line = err_.substr(0, nl);
        err_.erase(0, nl + 1);
        return line;
      }
      struct pollfd p = {proc_->Stderr().fd(), POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0) return "";
      char buf[1024];
      ssize_t n = ::read(proc_->Stderr().fd(), buf, sizeof buf);
      if (n <= 0) return "";
      err_.append(buf, size_t(n));
    }
  }

  // Waits for the role to end; its exit code and standard output.
  std::pair<int, std::string> Finish() {
    auto out = base::ReadCapped(base::Context::Background(), proc_->Stdout().fd(), 1 << 16);
    auto st = proc_->Wait(base::Context::Background(), 60s);
    EXPECT_TRUE(st);
    return {st ? st->Code : -1, out ? out->Data : ""};
  }

 private:
  std::string fixture_;
  std::unique_ptr<base::Process> proc_;
  std::string err_;
};

const std::string AXList = "computeruse_scripted: opened " + std::string(cucore::SettingsURL(cucore::Permission::Accessibility));
const std::string SRList =
    "computeruse_scripted: opened " + std::string(cucore::SettingsURL(cucore::Permission::ScreenRecording));

TEST(ScriptedProgram, GrantsGivenMidRunEndTheGuideGranted) {
  testsupport::TempDir dir;
  ScriptedRole role(dir, "{}", {"request-computer-use"});
  EXPECT_EQ(role.NextErrLine(), AXList);
  role.SetFixture(R"({"accessibility": true})");
  EXPECT_EQ(role.NextErrLine(), SRList);  // the guide moved on to screen recording
  role.SetFixture(R"({"accessibility": true, "screen_recording": true})");
  auto [code, out] = role.Finish();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "{\"accessibility\":true,\"interface\":3,\"screen_recording\":true}\n");
}

TEST(ScriptedProgram, ReopenOpensTheListAgainAndEndOfInputEndsTheGuide) {
  testsupport::TempDir dir;
  ScriptedRole role(dir, "{}", {"request", "accessibility"});
  EXPECT_EQ(role.NextErrLine(), AXList);
  role.Send("REOPEN\nreopen \nsomething else\n" + std::string(100000, 'x') + "\nreopen\n");
  EXPECT_EQ(role.NextErrLine(), AXList);  // only the exact word counts
  role.CloseStdin();
  auto [code, out] = role.Finish();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "{\"accessibility\":false,\"interface\":3,\"screen_recording\":false}\n");
}

TEST(ScriptedProgram, WithoutTheExactFlagStandardInputIsNeverRead) {
  for (std::string flag : {"1 ", "yes", ""}) {
    SCOPED_TRACE("[" + flag + "]");
    testsupport::TempDir dir;
    ScriptedRole role(dir, "{}", {"request", "accessibility"}, flag);
    EXPECT_EQ(role.NextErrLine(), AXList);
    role.Send("reopen\n");
    role.CloseStdin();  // would end the guide with 1 if it were read
    role.SetFixture(R"({"accessibility": true})");
    auto [code, out] = role.Finish();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "{\"accessibility\":true,\"interface\":3,\"screen_recording\":false}\n");
  }
}

TEST(ScriptedProgram, AStatusChildThatNeverEndsStillLetsTheGuideEnd) {
  testsupport::TempDir dir;
  // The status role hangs; the limit on it and the guide's deadline are shortened.
  ScriptedRole role(dir, R"({"status_hang": true, "status_limit_ms": 300, "request_timeout_ms": 1000})",
                    {"request", "screen_recording"});
  EXPECT_EQ(role.NextErrLine(), SRList);
  auto [code, out] = role.Finish();
  EXPECT_EQ(code, 1);
  // No reading from a child: the final line is this process's own.
  EXPECT_EQ(out, "{\"accessibility\":false,\"interface\":3,\"screen_recording\":false}\n");
}

TEST(ScriptedProgram, AStatusChildThatPrintsNonsenseGivesNoReading) {
  testsupport::TempDir dir;
  ScriptedRole role(dir, R"({"screen_recording": true, "status_output": "{\"accessibility\":true,\"interface\":4,\"screen_recording\":true}\n", "request_timeout_ms": 1000})",
                    {"request", "screen_recording"});
  EXPECT_EQ(role.NextErrLine(), SRList);  // the grant is seen only through a child: the guide runs
  auto [code, out] = role.Finish();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "{\"accessibility\":false,\"interface\":3,\"screen_recording\":true}\n");
}

}  // namespace
}  // namespace cuhelper
