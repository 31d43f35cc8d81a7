// The driver roles as real processes: the scripted build of the helper in a
// bundle signed for these tests, the fake driver in its Resources, started
// directly or by the fake parent (itself bundled and signed, or not).
#include "native/computeruse/driver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/signals.h"
#include "internal/brand/brand.h"
#include "internal/spawn/codesign.h"
#include "native/computeruse/ComputerUseCore/browser_relay.h"
#include "native/computeruse/roles_testing.h"
#include "testsupport/temp_dir.h"

namespace cuhelper {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
namespace codesign = ostrel::spawn::codesign;
namespace BR = cucore::BrowserRelay;

// The in-process runs subscribe to stop signals, which the signal task must handle.
const bool signalsReady = [] { return !base::InitSignals(); }();

constexpr const char* HelperID = "ai.test.computer-use";

base::Error putFile(const std::string& path, std::string_view data, mode_t mode) {
  TRY(base::fs::MkdirAll(std::filesystem::path(path).parent_path().string(), 0755));
  return base::fs::WriteFileAtomic(path, data, {.Mode = mode, .Sync = false});
}

// A hard link where the file system allows one: the helper build is large.
base::Error placeProgram(const std::string& from, const std::string& to) {
  TRY(base::fs::MkdirAll(std::filesystem::path(to).parent_path().string(), 0755));
  std::error_code ec;
  std::filesystem::create_hard_link(from, to, ec);
  if (ec) std::filesystem::copy_file(from, to, ec);
  if (ec) return base::New("place " + from + ": " + ec.message());
  return {};
}

std::string helperPlist(const std::string& id) {
  return "<plist><dict><key>CFBundleIdentifier</key><string>" + id +
         "</string><key>OstrelLocalCLIIdentifier</key><string>" + ostrel::brand::CLIIdentifier() +
         "</string></dict></plist>\n";
}

// The bundles every test uses, made once: the helper, a helper whose driver
// changed after signing, and the parent signed three ways.
struct SignedBundles {
  testsupport::TempDir Dir;
  std::string AnchorHex;
  std::string Helper, HelperExe, ChangedHelper;
  std::string Parent, OtherTeamParent, OtherIDParent;
  // Programs in the signed parent bundle that its signature does not vouch
  // for: one added after signing, one signed and then changed.
  std::string AddedParent, ChangedParent;
  std::string Unbundled = testsupport::FakeProgram("relay_parent");

  static const SignedBundles& Get() {
    static SignedBundles* b = [] {
      auto* x = new SignedBundles();
      x->make();
      return x;
    }();
    return *b;
  }

 private:
  void make() {
    auto anchor = *base::crypto::Ed25519Generate();
    AnchorHex = base::HexEncode(base::ByteSpan(anchor.PublicKey));
    auto team = *codesign::MakeLeaf("TESTTEAM01", anchor.Seed.bytes());
    auto other = *codesign::MakeLeaf("OTHERTEAM1", anchor.Seed.bytes());
    Helper = makeHelper("H.app", team);
    HelperExe = Helper + "/Contents/MacOS/OstrelComputerUse";
    ChangedHelper = makeHelper("Changed.app", team);
    // Replaced (not written through the link) by a copy with one byte more.
    ASSERT_FALSE(putFile(ChangedHelper + "/Contents/Resources/cua-driver",
                     *base::fs::ReadFile(testsupport::FakeProgram("cua_driver"), 1 << 30) + "x", 0755));
    Parent = makeParent("Local.app", team, ostrel::brand::CLIIdentifier());
    OtherTeamParent = makeParent("OtherTeam.app", other, ostrel::brand::CLIIdentifier());
    OtherIDParent = makeParent("OtherID.app", team, "ai.test.someone-else");
    const std::string local = Dir.Join("Local.app");
    AddedParent = local + "/Contents/MacOS/added";
    ChangedParent = local + "/Contents/MacOS/changed";
    // Signed again with "changed" in it (its own copy), then changed: the
    // main program still checks, the manifest entry of "changed" does not.
    ASSERT_FALSE(putFile(ChangedParent, *base::fs::ReadFile(Unbundled, 1 << 30), 0755));
    ASSERT_FALSE(codesign::Sign(local, team, ostrel::brand::CLIIdentifier(), "Contents/MacOS/relay_parent"));
    ASSERT_FALSE(putFile(ChangedParent, *base::fs::ReadFile(Unbundled, 1 << 30) + "x", 0755));
    ASSERT_FALSE(placeProgram(Unbundled, AddedParent));
  }
  std::string makeHelper(const std::string& name, const codesign::Leaf& leaf) {
    const std::string app = Dir.Join(name);
    EXPECT_FALSE(placeProgram(testsupport::FakeProgram("computeruse_scripted"),
                              app + "/Contents/MacOS/OstrelComputerUse"));
    EXPECT_FALSE(placeProgram(testsupport::FakeProgram("cua_driver"), app + "/Contents/Resources/cua-driver"));
    EXPECT_FALSE(putFile(app + "/Contents/Info.plist", helperPlist(HelperID), 0644));
    EXPECT_FALSE(codesign::Sign(app, leaf, HelperID, "Contents/MacOS/OstrelComputerUse"));
    return app;
  }
  std::string makeParent(const std::string& name, const codesign::Leaf& leaf, const std::string& id) {
    const std::string app = Dir.Join(name);
    EXPECT_FALSE(placeProgram(Unbundled, app + "/Contents/MacOS/relay_parent"));
    EXPECT_FALSE(putFile(app + "/Contents/Info.plist", helperPlist(id), 0644));
    EXPECT_FALSE(codesign::Sign(app, leaf, id, "Contents/MacOS/relay_parent"));
    return app + "/Contents/MacOS/relay_parent";
  }
};

std::vector<Value> readRecords(const std::string& path) {
  std::vector<Value> out;
  auto text = base::fs::ReadFile(path, 1 << 30);
  if (!text) return out;
  for (size_t i = 0; i < text->size();) {
    size_t nl = text->find('\n', i);
    if (nl == std::string::npos) break;
    if (auto v = base::json::Parse(std::string_view(*text).substr(i, nl - i), 1 << 30)) out.push_back(*v);
    i = nl + 1;
  }
  return out;
}

bool isEvent(const Value& v, const std::string& event) { return v.value("event", "") == event; }
bool isSignal(const Value& v, int sig) { return isEvent(v, "signal") && v.value("signal", 0) == sig; }

// Polls the driver's record file until pred holds of it (60 s at most).
bool waitRecords(const std::string& path, const std::function<bool(const std::vector<Value>&)>& pred) {
  for (int i = 0; i < 6000; ++i) {
    if (pred(readRecords(path))) return true;
    ::usleep(10'000);
  }
  return false;
}

size_t countIf(const std::vector<Value>& rs, const std::function<bool(const Value&)>& f) {
  return size_t(std::count_if(rs.begin(), rs.end(), f));
}

struct DriverRunOptions {
  std::string Parent;         // "" to start the helper directly
  std::string Helper;         // the helper's bundle; SignedBundles' own when empty
  bool Anchor = true;         // the helper knows the anchor: a signed build
  Value Script = Value::object();
  // The role and its arguments; the relay role when empty, {"driver"} for
  // the driver role with this role's socket.
  std::vector<std::string> Args;
  int64_t ForceStopMs = 0;
};

class DriverRun {
 public:
  DriverRun(DriverRunOptions o) : opts_(std::move(o)) {
    const SignedBundles& b = SignedBundles::Get();
    Socket = dir_.Join("s.sock");
    Record = dir_.Join("record");
    Go = dir_.Join("go");
    Value fixture = {{"parent_tick_ms", 100}};
    if (opts_.Anchor) fixture["anchor"] = b.AnchorHex;
    if (opts_.ForceStopMs > 0) fixture["force_stop_ms"] = opts_.ForceStopMs;
    EXPECT_FALSE(putFile(dir_.Join("fixture.json"), base::json::Encode(fixture).value(), 0600));
    // "socket_when": true waits for this role's own file.
    if (opts_.Script.contains("socket_when")) opts_.Script["socket_when"] = Go;
    EXPECT_FALSE(putFile(dir_.Join("script.json"), base::json::Encode(opts_.Script).value(), 0600));
    std::vector<std::string> args = opts_.Args;
    if (args == std::vector<std::string>{"driver"}) {
      args = {"driver", "--", "serve", "--socket", Socket, "--pid-file", dir_.Join("pid")};
    } else if (args.empty()) {
      args = {"driver-browser-relay", "--",     "serve",   "--embedded", "--no-permissions-gate", "--socket", Socket,
              "--pid-file",           dir_.Join("pid"), "--host-bundle-id", HelperID};
    }
    const std::string helper = (opts_.Helper.empty() ? b.Helper : opts_.Helper) + "/Contents/MacOS/OstrelComputerUse";
    args.insert(args.begin(), helper);
    if (!opts_.Parent.empty()) args.insert(args.begin(), opts_.Parent);
    auto p = base::Process::Spawn({.Path = args[0],
                                   .Args = args,
                                   .Env = {"PATH=/usr/bin:/bin", "OSTREL_CU_FIXTURE=" + dir_.Join("fixture.json"),
                                           "CUA_DRIVER_SCRIPT=" + dir_.Join("script.json"), "CUA_DRIVER_RECORD=" + Record},
                                   .Stdin = base::Stdio::Pipe(),
                                   .Stdout = base::Stdio::Pipe(),
                                   .Stderr = base::Stdio::Pipe()});
    EXPECT_TRUE(p) << p.error().message();
    if (p) proc_ = std::move(*p);
  }
  ~DriverRun() {
    // Whatever a failed test left running.
    for (const auto& r : readRecords(Record)) {
      if (isEvent(r, "started")) ::kill(pid_t(r.value("pid", 0)), SIGKILL);
    }
  }

  void Send(std::string_view line) { EXPECT_FALSE(proc_->Stdin().WriteAll(std::string(line) + "\n")); }
  // For a line the role may have stopped reading: the write may fail.
  void SendLate(std::string_view line) { (void)proc_->Stdin().WriteAll(std::string(line) + "\n"); }
  void CloseStdin() { (void)proc_->Stdin().Close(); }
  // The next standard-output line; nullopt at its end (or after 60 s).
  std::optional<std::string> Next() {
    for (;;) {
      if (size_t nl = out_.find('\n'); nl != std::string::npos) {
        std::string line = out_.substr(0, nl);
        out_.erase(0, nl + 1);
        return line;
      }
      struct pollfd p = {proc_->Stdout().fd(), POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = ::read(proc_->Stdout().fd(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      out_.append(buf, size_t(n));
    }
  }
  bool WaitRecords(const std::function<bool(const std::vector<Value>&)>& pred) { return waitRecords(Record, pred); }
  bool WaitListening() {
    return WaitRecords([](const auto& rs) { return countIf(rs, [](const Value& r) { return isEvent(r, "listening"); }) > 0; });
  }
  std::vector<Value> Records() { return readRecords(Record); }
  pid_t Pid() const { return proc_->Pid(); }
  base::Process& Proc() { return *proc_; }

  struct End {
    int Code = -1;
    std::string Out, Err;
  };
  // Reads both streams to their ends and waits for the exit.
  End Finish() {
    End e;
    std::thread errReader([&] {
      auto err = base::ReadCapped(base::Context::Background(), proc_->Stderr().fd(), 1 << 20);
      if (err) e.Err = err->Data;
    });
    auto out = base::ReadCapped(base::Context::Background(), proc_->Stdout().fd(), 1 << 20);
    errReader.join();
    e.Out = out_ + (out ? out->Data : "");
    out_.clear();
    auto st = proc_->Wait(base::Context::Background(), 60s);
    EXPECT_TRUE(st);
    if (st) e.Code = st->Signal != 0 ? 128 + st->Signal : st->Code;
    return e;
  }

  std::string Socket, Record, Go;

 private:
  testsupport::TempDir dir_;
  DriverRunOptions opts_;
  std::unique_ptr<base::Process> proc_;
  std::string out_;
};

const std::string Begin =
    R"({"method":"trusted_session_begin","args":{"mode":"standard","public_session":"ostrel-browser-probe","ttl_seconds":1800,"idle_ttl_seconds":300}})";
const std::string Refused77 = BR::RefusalLine(BR::RefusalUnsigned);
const std::string Refused65 = BR::RefusalLine(BR::RefusalUnsupported);
const std::string Refused69 = BR::RefusalLine(BR::RefusalUnavailable);
const std::string Refused70 = BR::RefusalLine(BR::RefusalInvalidResponse);

// An "open" request of exactly size bytes.
std::string openOfSize(size_t size) {
  std::string head = R"({"method":"ostrel_task_tab","name":"open","args":{"url":"https://example.test/)";
  std::string tail = "\"}}";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST(BrowserRelayRole, SignedParentGetsAnswersRefusalsAndTheSocketOnceItExists) {
  DriverRun role({.Parent = SignedBundles::Get().Parent, .Script = {{"socket_when", true}, {"capture_bytes", 4 << 20}}});
  // No socket yet: unavailable, and the lane stays open.
  role.Send(Begin);
  EXPECT_EQ(role.Next(), Refused69);
  for (std::string bad : {"nope", "[]", R"({"method":"trusted_session_end","args":null})",
                          R"({"method":"trusted_session_end","extra":1})"}) {
    SCOPED_TRACE(bad);
    role.Send(bad);
    EXPECT_EQ(role.Next(), Refused65);
  }
  ASSERT_FALSE(putFile(role.Go, "", 0600));
  ASSERT_TRUE(role.WaitListening());
  role.Send(Begin);  // now it connects
  auto answer = role.Next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, R"({"ok":true,"result":{"bound":true,"connection_bound":true}})");

  role.Send(R"({"method":"ostrel_task_tab","name":"capture","args":{"tab_id":"tab-1","save_browser_screenshots":true}})");
  answer = role.Next();
  ASSERT_TRUE(answer);
  auto capture = base::json::Parse(*answer, BR::ResponseLimit);
  ASSERT_TRUE(capture);
  EXPECT_EQ((*capture)["result"]["mime"], "image/jpeg");
  auto jpeg = base::Base64Decode((*capture)["result"]["data"].get<std::string>());
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->size(), size_t(4 << 20));
  EXPECT_EQ(jpeg->substr(0, 2), "\xff\xd8");

  // A request of the limit is read and forwarded; one byte more ends the
  // lane without a refusal.
  role.Send(openOfSize(BR::RequestLimit));
  answer = role.Next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, R"({"ok":true,"result":{"tab_id":"tab-1"}})");
  role.Send(openOfSize(BR::RequestLimit + 1));
  auto end = role.Finish();
  EXPECT_EQ(end.Out, "");
  EXPECT_EQ(end.Code, 128 + SIGTERM);

  auto rs = role.Records();
  EXPECT_EQ(countIf(rs, [](const Value& r) { return isEvent(r, "request"); }), 3u);  // refused lines never reach it
  // The connection was open: the driver saw the end of the requests first.
  auto eof = std::find_if(rs.begin(), rs.end(), [](const Value& r) { return isEvent(r, "eof"); });
  auto term = std::find_if(rs.begin(), rs.end(), [](const Value& r) { return isSignal(r, SIGTERM); });
  ASSERT_NE(eof, rs.end());
  ASSERT_NE(term, rs.end());
  EXPECT_LT(eof, term);
}

TEST(BrowserRelayRole, AnAnswerThatCannotBeRelayedEndsTheLane) {
  struct Case {
    std::string answer;
    std::string out;  // what the parent gets
  };
  const Case cases[] = {
      {"ok_number", Refused70 + "\n"},
      {"close", Refused70 + "\n"},  // closed unanswered
      {"oversize", ""},             // 8 MiB + 1: a lane error, no refusal
      {"cut", ""},                  // the connection ends inside the answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    DriverRun role({.Parent = SignedBundles::Get().Parent,
               .Script = {{"answer", c.answer}, {"stdout", "driver output\n"}}});
    ASSERT_TRUE(role.WaitListening());
    role.Send(Begin);
    role.SendLate(Begin);  // never read: the lane has ended
    auto end = role.Finish();
    EXPECT_EQ(end.Out, c.out);
    EXPECT_EQ(end.Code, 128 + SIGTERM);
    // The driver's own output goes to standard error, never into the lane;
    // its input is /dev/null.
    EXPECT_NE(end.Err.find("driver output"), std::string::npos);
    auto rs = role.Records();
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs[0].value("stdin", ""), "/dev/null");
    EXPECT_EQ(countIf(rs, [](const Value& r) { return isEvent(r, "request"); }), 1u);
  }
}

TEST(BrowserRelayRole, ParentsThatProveNothingGet77WhileTheDriverRuns) {
  const SignedBundles& b = SignedBundles::Get();
  struct Case {
    std::string name, parent;
    bool anchor;
  };
  const Case cases[] = {
      {"the parent program outside a bundle", b.Unbundled, true},
      {"signed for another team", b.OtherTeamParent, true},
      {"signed with another identifier", b.OtherIDParent, true},
      {"a helper build without the anchor", b.Parent, false},
      {"a program added to the signed bundle", b.AddedParent, true},
      {"a program of the signed bundle changed after signing", b.ChangedParent, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriverRun role({.Parent = c.parent, .Anchor = c.anchor});
    ASSERT_TRUE(role.WaitListening());
    role.Send(Begin);
    EXPECT_EQ(role.Next(), Refused77);
    role.Send("not even json");
    EXPECT_EQ(role.Next(), Refused77);
    // The end of input with no connection: SIGTERM at once.
    role.CloseStdin();
    auto end = role.Finish();
    EXPECT_EQ(end.Out, "");
    EXPECT_EQ(end.Code, 128 + SIGTERM);
    auto rs = role.Records();
    EXPECT_EQ(countIf(rs, [](const Value& r) { return isEvent(r, "request") || isEvent(r, "eof"); }), 0u);
    EXPECT_EQ(countIf(rs, [](const Value& r) { return isSignal(r, SIGTERM); }), 1u);
  }
}

TEST(HelperParentCheck, RolesThatLendTheGrantsServeOnlyTheSignedParent) {
  const SignedBundles& b = SignedBundles::Get();
  const std::string refusal = "OstrelComputerUse: this role requires a signed Local";
  struct Case {
    std::string parent;
    bool anchor;
    bool refused;
  };
  const Case cases[] = {
      {b.Parent, true, false},
      {b.Unbundled, true, true},
      {b.OtherTeamParent, true, true},
      {b.OtherIDParent, true, true},
      {b.Unbundled, false, false},  // an unsigned build proves nothing: the roles run
  };
  for (const auto& c : cases) {
    for (std::string roleWord : {"input", "screen"}) {
      SCOPED_TRACE(c.parent + " " + roleWord + (c.anchor ? "" : " unsigned"));
      DriverRun role({.Parent = c.parent, .Anchor = c.anchor, .Args = {roleWord}});
      role.CloseStdin();
      auto end = role.Finish();
      EXPECT_EQ(end.Err.find(refusal) != std::string::npos, c.refused) << end.Err;
      if (c.refused) {
        EXPECT_EQ(end.Code, 1);
        EXPECT_EQ(end.Err, refusal + "\n");
        EXPECT_EQ(end.Out, "");
      }
    }
  }
}

pid_t driverPid(const std::vector<Value>& rs) {
  for (const auto& r : rs) {
    if (isEvent(r, "started")) return pid_t(r.value("pid", 0));
  }
  return 0;
}

TEST(DriverRole, SignalsReachTheDriverAndItsStatusIsTheHelpers) {
  {
    SCOPED_TRACE("SIGINT, forwarded");
    DriverRun role({.Anchor = false, .Script = {{"stdout", "hello from the driver\n"}}, .Args = {"driver"}});
    ASSERT_TRUE(role.WaitListening());
    auto rs = role.Records();
    // In the helper's own process group, its child, its streams.
    EXPECT_EQ(rs[0].value("ppid", 0), role.Pid());
    EXPECT_EQ(rs[0].value("pgid", 0), ::getpgid(role.Pid()));
    EXPECT_EQ(role.Next(), "hello from the driver");
    ASSERT_EQ(::kill(role.Pid(), SIGINT), 0);
    auto end = role.Finish();
    EXPECT_EQ(end.Code, 130);
    EXPECT_EQ(end.Err, "");
    EXPECT_EQ(countIf(role.Records(), [](const Value& r) { return isSignal(r, SIGINT); }), 1u);
  }
  {
    SCOPED_TRACE("the driver's own exit code");
    DriverRun role({.Anchor = false, .Script = {{"exit", 3}}, .Args = {"driver"}});
    auto end = role.Finish();
    EXPECT_EQ(end.Code, 3);
    EXPECT_EQ(end.Err, "");
  }
}

TEST(DriverRole, TheParentGoneSendsSIGTERMEveryTick) {
  DriverRun role({.Parent = SignedBundles::Get().Unbundled, .Anchor = false, .Script = {{"ignore_term", true}}, .Args = {"driver"}});
  ASSERT_TRUE(role.WaitListening());
  ASSERT_EQ(::kill(role.Pid(), SIGKILL), 0);  // the fake parent
  EXPECT_TRUE(role.WaitRecords([](const auto& rs) { return countIf(rs, [](const Value& r) { return isSignal(r, SIGTERM); }) >= 3; }));
  pid_t driver = driverPid(role.Records());
  ASSERT_GT(driver, 0);
  ::kill(driver, SIGKILL);  // the orphaned helper then ends with it
  (void)role.Finish();
}

TEST(BrowserRelayRole, ADriverIgnoringSIGTERMIsKilledAfterTheBackstop) {
  DriverRun role({.Parent = SignedBundles::Get().Parent, .Script = {{"ignore_term", true}}, .ForceStopMs = 300});
  ASSERT_TRUE(role.WaitListening());
  role.CloseStdin();
  auto end = role.Finish();
  EXPECT_EQ(end.Code, 128 + SIGKILL);
  EXPECT_EQ(countIf(role.Records(), [](const Value& r) { return isSignal(r, SIGTERM); }), 1u);
}

TEST(BrowserRelayRole, ASocketServedByAnotherProcessIsUnavailable) {
  // The driver never makes its socket; this test serves the path instead.
  DriverRun role({.Parent = SignedBundles::Get().Parent, .Script = {{"socket_when", true}}});
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, role.Socket.data(), role.Socket.size());
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  role.Send(Begin);
  EXPECT_EQ(role.Next(), Refused69);
  role.CloseStdin();
  EXPECT_EQ(role.Finish().Code, 128 + SIGTERM);
  ::close(l);
}

// In-process: the role on this test program's own pipes.
struct InProcessDriver {
  testsupport::TempDir Dir;
  FakeWorld World;
  int Out[2] = {-1, -1}, Err[2] = {-1, -1};
  int In = -1;
  Env E;
  InProcessDriver() {
    EXPECT_EQ(::pipe2(Out, O_CLOEXEC | O_NONBLOCK), 0);
    EXPECT_EQ(::pipe2(Err, O_CLOEXEC | O_NONBLOCK), 0);
    In = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    E = World.MakeEnv(In, Out[1], Err[1]);
    E.HostBundleID = HelperID;
  }
  ~InProcessDriver() {
    for (int fd : {Out[0], Out[1], Err[0], Err[1], In}) ::close(fd);
  }
  std::string ErrText() { return drain(Err[0]); }
};

TEST(DriverRoleStart, FailuresBeforeTheDriverRuns) {
  const SignedBundles& b = SignedBundles::Get();
  testsupport::TempDir dir;
  const std::string empty = dir.Join("Empty.app");
  ASSERT_FALSE(base::fs::MkdirAll(empty + "/Contents/Resources", 0755));
  int file = ::open(dir.Join("input").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int pty = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  int lane[2];
  ASSERT_EQ(::pipe2(lane, O_CLOEXEC), 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(pty, 0);
  const std::vector<std::string> relay = {"driver-browser-relay", "--", "serve", "--embedded",
                                          "--no-permissions-gate", "--socket", "/tmp/x.sock", "--pid-file",
                                          "/tmp/x.pid", "--host-bundle-id", HelperID};
  struct Case {
    std::string name, bundle;
    std::vector<std::string> args;
    int stdinFd;  // -1: /dev/null
    std::string err;
    int stdoutFd = -1;  // -1: a pipe
  };
  const Case cases[] = {
      {"no bundle", "", {"driver", "--", "serve"}, -1, "OstrelComputerUse: no Resources directory\n"},
      {"no driver in the bundle", empty, {"driver", "--", "serve"}, -1,
       "OstrelComputerUse: start cua-driver: " + std::string(std::strerror(ENOENT)) + "\n"},
      {"the driver changed after signing", b.ChangedHelper, {"driver", "--", "serve"}, -1,
       "OstrelComputerUse: start cua-driver: the program does not match the helper's code signature\n"},
      {"the relay on a file", b.Helper, relay, file, "OstrelComputerUse: cannot configure the browser relay pipes\n"},
      {"the relay on a terminal", b.Helper, relay, pty, "OstrelComputerUse: cannot configure the browser relay pipes\n"},
      {"the relay writing to a file", b.Helper, relay, lane[0], "OstrelComputerUse: cannot configure the browser relay pipes\n",
       file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InProcessDriver ip;
    ip.E.BundlePath = c.bundle;
    if (c.stdinFd >= 0) ip.E.Stdin = c.stdinFd;
    if (c.stdoutFd >= 0) ip.E.Stdout = c.stdoutFd;
    EXPECT_EQ(cuhelper::Run(c.args, ip.E), 1);
    EXPECT_EQ(ip.ErrText(), c.err);
  }
  for (int fd : {file, pty, lane[0], lane[1]}) ::close(fd);
}

TEST(DriverRoleStart, AFailedWaitStopsTheDriverAndFails) {
  const SignedBundles& b = SignedBundles::Get();
  InProcessDriver ip;
  const std::string record = ip.Dir.Join("record");
  ASSERT_EQ(::setenv("CUA_DRIVER_RECORD", record.c_str(), 1), 0);
  ASSERT_EQ(::setenv("CUA_DRIVER_SCRIPT", ip.Dir.Join("no-script").c_str(), 1), 0);
  ip.E.BundlePath = b.Helper;
  // The wait fails once the driver listens (so its handlers are in place).
  ip.E.Driver.WaitNoReap = [record](int, siginfo_t*) {
    waitRecords(record, [](const auto& rs) { return countIf(rs, [](const Value& r) { return isEvent(r, "listening"); }) > 0; });
    errno = ECHILD;
    return -1;
  };
  const std::string sock = ip.Dir.Join("s.sock");
  EXPECT_EQ(cuhelper::Run({"driver", "--", "serve", "--socket", sock}, ip.E), 1);
  EXPECT_EQ(ip.ErrText(), "OstrelComputerUse: wait for cua-driver: " + std::string(std::strerror(ECHILD)) + "\n");
  EXPECT_TRUE(waitRecords(record, [](const auto& rs) { return countIf(rs, [](const Value& r) { return isSignal(r, SIGTERM); }) == 1; }));
  pid_t driver = driverPid(readRecords(record));
  ASSERT_GT(driver, 0);
  int ws = 0;
  ASSERT_EQ(::waitpid(driver, &ws, 0), driver);  // ours to reap: the helper left it to its SIGTERM
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM);
  ::unsetenv("CUA_DRIVER_RECORD");
  ::unsetenv("CUA_DRIVER_SCRIPT");
}

}  // namespace
}  // namespace cuhelper
