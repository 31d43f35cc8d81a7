#include "qev-executor-sdk/process/terminals.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/mutex.h"
#include "qev-executor-sdk/testing/process_testing.h"
#include "testsupport/fake_server.h"
#include "testsupport/fake_terminal_host.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using testsupport::FakeTerminalHost;
using Frame = json::Value;

// ---- Environment, shell and sameness of opens ----

TEST(TerminalPlan, EnvironmentRules) {
  struct Case {
    std::string name;
    std::vector<std::string> base;
    std::map<std::string, std::string> request;
    std::vector<std::string> want;  // the child's environment, in order
  };
  std::vector<Case> cases = {
      {"utf8 LANG kept", {"LANG=en_US.UTF-8"}, {}, {"LANG=en_US.UTF-8", "TERM=xterm-256color"}},
      {"LC_ALL C replaced",
       {"LC_ALL=C", "LC_CTYPE=en_US.UTF-8", "LANG=de_DE", "A=1"},
       {},
       {"A=1", "TERM=xterm-256color", "LANG=C.UTF-8"}},
      {"empty LC_ALL falls through", {"LC_ALL=", "LC_CTYPE=en_US.utf8"}, {}, {"LC_ALL=", "LC_CTYPE=en_US.utf8", "TERM=xterm-256color"}},
      {"request TERM wins, name once",
       {"TERM=dumb", "LANG=C.UTF-8"},
       {{"TERM", "screen"}},
       {"LANG=C.UTF-8", "TERM=screen"}},
      {"unusable and denied names dropped",
       {"LANG=C.UTF-8"},
       {{"A=B", "1"}, {std::string("N\0UL", 4), "1"}, {"V", std::string("a\0b", 3)}, {"SECRET_X", "s"}, {"OK", "y"}},
       {"LANG=C.UTF-8", "TERM=xterm-256color", "OK=y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalOptions o{.Env = c.base, .DenyEnv = [](std::string_view n) { return n.starts_with("SECRET"); }};
    TerminalOpenParams p{.TerminalID = "t", .Kind = "human", .Env = c.request};
    auto plan = planTerminal(o, p);
    EXPECT_EQ(dedupEnv(plan.env), c.want);
  }
}

TEST(TerminalPlan, ShellAndDirectory) {
  TerminalOpenParams p{.TerminalID = "t", .Kind = "human"};
  auto plan = planTerminal({}, p);
  std::string want = ::access("/bin/bash", F_OK) == 0 ? "/bin/bash" : "/bin/sh";
  EXPECT_EQ(plan.argv, (std::vector<std::string>{want, "-l"}));
  EXPECT_EQ(plan.dir, "");

  plan = planTerminal({.Env = {"SHELL=/bin/zsh", "HOME=/home/a", "PWD=/old"}}, p);
  EXPECT_EQ(plan.argv, (std::vector<std::string>{"/bin/zsh", "-l"}));
  EXPECT_EQ(plan.dir, "/home/a");
  EXPECT_EQ(lastEnv(plan.env, "PWD"), "/home/a");
  EXPECT_EQ(std::count_if(plan.env.begin(), plan.env.end(), [](auto& e) { return e.starts_with("PWD="); }), 1);

  p.Shell = "/bin/sh";
  p.Cwd = "/tmp";
  plan = planTerminal({.Env = {"SHELL=/bin/zsh"}, .Dir = "/srv"}, p);
  EXPECT_EQ(plan.argv, (std::vector<std::string>{"/bin/sh", "-l"}));
  EXPECT_EQ(plan.dir, "/tmp");
  p.Argv = {"/usr/bin/env"};
  EXPECT_EQ(planTerminal({}, p).argv, p.Argv);
}

TEST(TerminalPlan, SameSpec) {
  TerminalOpenParams a{.TerminalID = "t", .Kind = "human", .Argv = {"x"}, .Env = {{"A", ""}}, .Rows = 10};
  auto b = a;
  b.Rows = 40;
  EXPECT_TRUE(sameTerminalSpec(a, b));
  b.Env = {{"B", ""}};
  EXPECT_FALSE(sameTerminalSpec(a, b));
  b = a;
  b.Kind = "agent";
  EXPECT_FALSE(sameTerminalSpec(a, b));
  b = a;
  b.Argv = {"x", "y"};
  EXPECT_FALSE(sameTerminalSpec(a, b));
}

// ---- Through the executor channel, with real PTY children ----

class TerminalsTest : public testing::ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    makeCore();
    ASSERT_TRUE(core);
    TerminalOptions o = termOpts;
    if (!o.OnLog) o.OnLog = [this](const LogEvent& e) {
      std::lock_guard lk(logMu);
      logs.push_back(e);
    };
    terms = NewTerminals(std::move(o));
    ASSERT_FALSE(core->Register(terms->Capability()));
    connect();
  }
  void TearDown() override {
    if (terms) terms->Close();
    ProcessTest::TearDown();
  }
  // Starts over with other options (before any terminal exists).
  void restart(TerminalOptions o) {
    termOpts = std::move(o);
    TearDown();
    SetUp();
  }

  json::Value open(const std::string& id, json::Value argv, json::Value extra = json::Value::object()) {
    json::Value p = {{"terminal_id", id}, {"kind", "human"}};
    if (!argv.is_null()) p["argv"] = std::move(argv);
    for (auto& [k, v] : extra.items()) p[k] = v;
    return rpc("terminal.open", p);
  }
  json::Value attach(const std::string& id, uint64_t epoch, const std::string& url, const std::string& ticket,
                     int64_t from = 0, bool canWrite = true) {
    return rpc("terminal.attach", {{"terminal_id", id},
                                   {"epoch", epoch},
                                   {"stream_id", "st"},
                                   {"can_write", canWrite},
                                   {"from_seq", from},
                                   {"host", {{"url", url}, {"ticket", ticket}}}});
  }
  json::Value attachTo(FakeTerminalHost& h, const std::string& id, uint64_t epoch = 1, int64_t from = 0,
                       bool canWrite = true) {
    return attach(id, epoch, h.URL(), h.Ticket(), from, canWrite);
  }
  // The next relay connection, once its first frame arrived.
  static std::shared_ptr<FakeTerminalHost::Conn> relay(FakeTerminalHost& h) {
    auto c = h.WaitConn(10s);
    if (!c) {
      ADD_FAILURE() << "no relay connection";
      return nullptr;
    }
    if (!c->WaitFrame([](const Frame& f) { return f.value("type", "") == "attached"; }, 10s))
      ADD_FAILURE() << "no attached frame";
    return c;
  }
  // Attaches once the previous relay has let go of the terminal.
  json::Value attachWhenFree(FakeTerminalHost& h, const std::string& id, bool canWrite) {
    json::Value r;
    for (int i = 0; i < 1000; ++i) {
      r = attachTo(h, id, 1, 0, canWrite);
      if (errorOf(r).value("data", json::Value::object()).value("terminal_code", "") != "terminal_writer_busy") break;
      std::this_thread::sleep_for(10ms);
    }
    return r;
  }
  static auto typed(const std::string& type) {
    return [type](const Frame& f) { return f.value("type", "") == type; };
  }
  // Everything the relay sent as output, decoded, in order.
  static std::string output(const std::vector<Frame>& frames) {
    std::string out;
    for (const auto& f : frames) {
      if (f.value("type", "") == "output") out += base::Base64Decode(f.value("data", "")).value();
    }
    return out;
  }
  static bool waitOutput(FakeTerminalHost::Conn& c, const std::string& text, base::Duration timeout = 20s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (output(c.Frames()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  static json::Value input(const std::string& text) {
    return {{"type", "input"}, {"data", base::Base64Encode(text)}};
  }
  // The open result once latest_seq reached n.
  json::Value waitSeq(const std::string& id, json::Value argv, int64_t n) {
    json::Value r;
    for (int i = 0; i < 2000; ++i) {
      r = open(id, argv);
      if (r["result"].value("latest_seq", int64_t{0}) >= n) break;
      std::this_thread::sleep_for(10ms);
    }
    return r;
  }

  TerminalOptions termOpts;
  std::shared_ptr<Terminals> terms;
};

TEST_F(TerminalsTest, AdvertisesAndRefusesBadOpens) {
  EXPECT_EQ(core->Capabilities().Terminal,
            (json::Value{{"enabled", true}, {"kinds", {"human", "agent"}}, {"max_sessions", 16}}));
  const std::string msg = "terminal.open needs terminal_id and kind human or agent";
  for (const auto& params : {json::Value{{"kind", "human"}}, json::Value{{"terminal_id", "t"}, {"kind", "robot"}},
                             json::Value{{"terminal_id", "t"}, {"kind", "human"}, {"rows", 70000}},
                             json::Value{{"terminal_id", 5}, {"kind", "human"}}, json::Value("x")}) {
    SCOPED_TRACE(params.dump());
    auto id = nextID();
    json::Value req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "terminal.open"}, {"params", params}};
    ASSERT_FALSE(ch->Send(json::Encode(req).value()));
    auto e = errorOf(answer(id));
    EXPECT_EQ(e["code"], -32602);
    EXPECT_EQ(e["message"], msg);
  }
  auto e = errorOf(rpc("terminal.attach", {{"terminal_id", "t"}, {"host", {{"url", "ws://127.0.0.1:1/"}}}}));
  EXPECT_EQ(e["code"], -32602);
  EXPECT_EQ(e["message"], "terminal.attach needs terminal_id and host{url,ticket}");
  e = errorOf(rpc("terminal.close", {{"reason", "x"}}));
  EXPECT_EQ(e["message"], "terminal.close needs terminal_id");
  auto r = rpc("terminal.close", {{"terminal_id", "nobody"}});
  EXPECT_EQ(r["result"], (json::Value{{"closed", true}}));
}

// A login shell over wss: echo, the default window, a resize the next open
// reports, and the shell's exit.
TEST_F(TerminalsTest, ShellEchoResizeAndExit) {
  auto host = FakeTerminalHost::Start({.TLS = true}).value();
  terms->SetDialer([ca = host->CAPEM()](const base::Context& ctx, const TerminalHost& h) {
    return DialTerminalHost(ctx, h, {.ExtraCAPEM = ca});
  });
  json::Value argv = {"/bin/sh", "-l"};
  auto r = open("sh", argv)["result"];
  EXPECT_EQ(r["epoch"], 1);
  EXPECT_EQ(r["rows"], 24);
  EXPECT_EQ(r["cols"], 80);
  EXPECT_GT(r["pid"].get<int>(), 0);
  EXPECT_EQ(r["earliest_seq"], 0);
  EXPECT_TRUE(r.contains("latest_seq") && r.contains("created_at"));

  auto a = attachTo(*host, "sh");
  ASSERT_EQ(a["result"], (json::Value{{"accepted", true}, {"writer_epoch", 1}})) << a.dump();
  auto c = relay(*host);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Authorization(), "Bearer " + host->Ticket());
  auto first = c->Frames().at(0);
  EXPECT_EQ(first["type"], "attached");
  EXPECT_EQ(first["rows"], 24);
  EXPECT_EQ(first["cols"], 80);
  EXPECT_EQ(first["pid"], r["pid"]);
  EXPECT_EQ(first["writer_epoch"], 1);
  EXPECT_EQ(first["can_write"], true);
  EXPECT_TRUE(first.contains("latest_seq"));

  ASSERT_FALSE(c->Send(input("echo hi-$((40+2))\n")));
  EXPECT_TRUE(waitOutput(*c, "hi-42"));
  ASSERT_FALSE(c->Send({{"type", "resize"}, {"rows", 40}, {"cols", 120}}));
  auto resized = c->WaitFrame(typed("resized"), 10s);
  ASSERT_TRUE(resized);
  EXPECT_EQ(*resized, (json::Value{{"type", "resized"}, {"rows", 40}, {"cols", 120}}));
  ASSERT_FALSE(c->Send(input("stty size\n")));
  EXPECT_TRUE(waitOutput(*c, "40 120"));
  r = open("sh", argv, {{"rows", 10}})["result"];
  EXPECT_EQ(r["rows"], 40);
  EXPECT_EQ(r["cols"], 120);

  ASSERT_FALSE(c->Send(input("exit 7\n")));
  auto exit = c->WaitFrame(typed("exit"), 20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["exit_reason"], "exited");
  EXPECT_EQ((*exit)["exit_code"], 7);
  EXPECT_EQ((*exit)["exited"], true);
  auto st = c->WaitClosed(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code, 1000);
  EXPECT_EQ(st->Reason, "exit");
  // Output frames are contiguous and end where "exit" says.
  int64_t next = -1;
  for (const auto& f : c->Frames()) {
    if (f["type"] != "output") continue;
    if (next >= 0) {
      EXPECT_EQ(f.value("from_seq", int64_t{0}), next);
    }
    next = f["end_seq"].get<int64_t>();
  }
  EXPECT_EQ((*exit)["end_seq"], next);
}

// After 1.5 MiB, an attach from 0 learns of the gap, then gets exactly the
// 256 KiB window in 32 KiB frames until it acknowledges.
TEST_F(TerminalsTest, GapAndWindow) {
  auto host = FakeTerminalHost::Start({.Ack = FakeTerminalHost::Acks::None}).value();
  json::Value argv = {"/bin/sh", "-c", "head -c 1572864 /dev/zero; exec sleep 60"};
  auto r = waitSeq("big", argv, 1572864)["result"];
  ASSERT_EQ(r["latest_seq"], 1572864);
  EXPECT_EQ(r["earliest_seq"], 524288);

  ASSERT_EQ(attachTo(*host, "big")["result"]["accepted"], true);
  auto c = host->WaitConn(10s);
  ASSERT_TRUE(c);
  auto eighth = [](const Frame& f) { return f.value("end_seq", int64_t{0}) == 524288 + 262144; };
  ASSERT_TRUE(c->WaitFrame(eighth, 20s));
  std::this_thread::sleep_for(200ms);  // anything beyond the window would show now
  auto frames = c->Frames();
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_EQ(frames[0]["type"], "attached");
  EXPECT_EQ(frames[0]["earliest_seq"], 524288);
  EXPECT_EQ(frames[0]["latest_seq"], 1572864);
  EXPECT_EQ(frames[1], (json::Value{{"type", "gap"}, {"earliest_seq", 524288}, {"latest_seq", 1572864},
                                    {"truncated", true}}));
  for (size_t i = 2; i < 10; ++i) {
    EXPECT_EQ(frames[i]["type"], "output");
    EXPECT_EQ(frames[i]["from_seq"], 524288 + int64_t(i - 2) * 32768);
    EXPECT_EQ(base::Base64Decode(frames[i].value("data", "")).value(), std::string(32768, '\0'));
  }
  // An ack beyond what was sent, or not beyond the last one, changes nothing.
  ASSERT_FALSE(c->Ack(524288 + 262144 + 1));
  ASSERT_FALSE(c->Ack(100));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c->Frames().size(), 10u);
  ASSERT_FALSE(c->Ack(524288 + 32768));
  ASSERT_TRUE(c->WaitFrame([](const Frame& f) { return f.value("end_seq", int64_t{0}) == 524288 + 262144 + 32768; },
                           20s));
  c->SetAcks(FakeTerminalHost::Acks::Every);
  ASSERT_FALSE(c->Ack(524288 + 262144 + 32768));
  ASSERT_TRUE(c->WaitFrame([](const Frame& f) { return f.value("end_seq", int64_t{0}) == 1572864; }, 20s));

  // A close frame: all output sent, then "closed" and 1000 "closed"; the
  // terminal stays registered as closed.
  ASSERT_FALSE(c->Send({{"type", "close"}, {"reason", "user"}}));
  auto closed = c->WaitFrame(typed("closed"), 20s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, (json::Value{{"type", "closed"}, {"reason", "user"}}));
  auto st = c->WaitClosed(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code, 1000);
  EXPECT_EQ(st->Reason, "closed");
  auto e = errorOf(attachTo(*host, "big"));
  EXPECT_EQ(e["code"], -32002);
  EXPECT_EQ(e["message"], "terminal is closed");
  // Once ended, the id reopens with the next epoch.
  for (int i = 0; i < 500; ++i) {
    r = open("big", argv)["result"];
    if (r["epoch"] != 1) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(r["epoch"], 2);
}

// Bad host frames get one error frame each and the relay goes on; a message
// over 1 MiB ends it as "detached".
TEST_F(TerminalsTest, BadHostFrames) {
  auto host = FakeTerminalHost::Start({}).value();
  json::Value argv = {"/bin/sh", "-c", "exec cat"};
  open("cat", argv);
  ASSERT_EQ(attachTo(*host, "cat")["result"]["accepted"], true);
  auto c = relay(*host);
  ASSERT_TRUE(c);
  struct Case {
    std::function<base::Error()> send;
    std::string code, message;
  };
  std::vector<Case> cases = {
      {[&] { return c->SendBinary("\x01\x02"); }, "terminal_invalid_frame", "terminal frames are JSON text messages"},
      {[&] { return c->SendText("not json"); }, "terminal_invalid_frame", "terminal frames are JSON text messages"},
      {[&] { return c->SendText("[1]"); }, "terminal_invalid_frame", "terminal frames are JSON text messages"},
      {[&] { return c->Send({{"type", "paste"}}); }, "terminal_invalid_frame",
       "unsupported terminal frame type \"paste\""},
      {[&] { return c->Send({{"type", "resize"}, {"rows", 0}, {"cols", 80}}); }, "terminal_invalid_frame",
       "resize needs rows and cols"},
      {[&] { return c->Send({{"type", "input"}, {"data", "%%%"}}); }, "terminal_invalid_frame",
       "input data is not base64"},
      {[&] { return c->Send({{"type", "input"}, {"data", "eA=="}, {"writer_epoch", 9}}); }, "terminal_stale_writer",
       "input refused: terminal_stale_writer"},
  };
  size_t seen = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(cases[i].send());
    size_t n = 0;
    auto f = c->WaitFrame([&](const Frame& f) { return f.value("type", "") == "error" && n++ == seen; }, 10s);
    ASSERT_TRUE(f);
    ++seen;
    EXPECT_EQ(*f, (json::Value{{"type", "error"}, {"code", cases[i].code}, {"message", cases[i].message}}));
  }
  // Input without writer_epoch from the writing attachment is typed.
  ASSERT_FALSE(c->Send(input("still here\n")));
  EXPECT_TRUE(waitOutput(*c, "still here"));

  ASSERT_FALSE(c->SendText(std::string(1048577, ' ')));
  auto st = c->WaitClosed(20s);
  ASSERT_TRUE(st);
  // The relay released the attachment: a new one is claimed.
  auto again = attachWhenFree(*host, "cat", false);
  ASSERT_EQ(again["result"], (json::Value{{"accepted", true}, {"writer_epoch", 2}})) << again.dump();
  auto ro = relay(*host);
  ASSERT_TRUE(ro);
  ASSERT_FALSE(ro->Send(input("x")));
  auto f = ro->WaitFrame(typed("error"), 10s);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["message"], "input refused: terminal_read_only");
  EXPECT_EQ(ro->Frames().at(0)["can_write"], false);
}

// Input to a shell that does not read holds up only that relay's reading;
// it ends with the terminal.
TEST_F(TerminalsTest, UnreadInputEndsWithTheTerminal) {
  auto host = FakeTerminalHost::Start({}).value();
  ASSERT_EQ(open("deaf", {"/bin/sh", "-c", "stty raw -echo; echo ready; exec sleep 60"})["result"]["epoch"], 1);
  ASSERT_EQ(attachTo(*host, "deaf")["result"]["accepted"], true);
  auto c = relay(*host);
  ASSERT_TRUE(c);
  ASSERT_TRUE(waitOutput(*c, "ready"));
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(c->Send(input(std::string(196608, 'x'))));
  ASSERT_FALSE(c->Send({{"type", "resize"}, {"rows", 30}, {"cols", 90}}));
  // The input the shell leaves waits in the relay, which reads on.
  EXPECT_TRUE(c->WaitFrame(typed("resized"), 20s));

  auto start = std::chrono::steady_clock::now();
  open("other", {"/bin/sh", "-c", "exec sleep 60"});
  EXPECT_EQ(rpc("terminal.close", {{"terminal_id", "other"}})["result"]["closed"], true);
  EXPECT_EQ(rpc("terminal.close", {{"terminal_id", "deaf"}})["result"]["closed"], true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  auto st = c->WaitClosed(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code, 1000);
}

// Input the shell does not read waits in the relay, up to 1 MiB, and the
// relay reads on: acknowledgements let the output go on, input past the
// limit is refused, and the host's close request ends the terminal.
TEST_F(TerminalsTest, UnreadInputLeavesTheRelayReading) {
  testsupport::TempDir dir;
  const std::string go = dir.Join("go");
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  auto host = FakeTerminalHost::Start({}).value();
  // 600000 bytes of output, more than the relay sends unacknowledged, once
  // the test opens the fifo; the shell never reads its terminal.
  ASSERT_EQ(open("deaf", {"/bin/sh", "-c",
                          "stty raw -echo; echo ready; read x < " + go +
                              "; head -c 600000 /dev/zero | tr '\\000' o; echo; echo done; exec sleep 60"})["result"]["epoch"],
            1);
  ASSERT_EQ(attachTo(*host, "deaf")["result"]["accepted"], true);
  auto c = relay(*host);
  ASSERT_TRUE(c);
  ASSERT_TRUE(waitOutput(*c, "ready"));
  // 768 KiB: what the terminal does not take fits in the queue.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(c->Send(input(std::string(196608, 'x'))));
  {
    std::ofstream(go) << "go\n";
  }
  EXPECT_TRUE(waitOutput(*c, "done")) << "the host's acknowledgements were not read";

  // 384 KiB more, 128 KiB past the limit: more than the terminal itself holds.
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(c->Send(input(std::string(196608, 'y'))));
  auto refused = c->WaitFrame(typed("error"), 20s);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["code"], "terminal_internal_error");
  EXPECT_EQ((*refused)["message"], "terminal input failed");

  ASSERT_FALSE(c->Send({{"type", "close"}, {"reason", "bye"}}));
  auto closed = c->WaitFrame(typed("closed"), 20s);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "bye");
  auto st = c->WaitClosed(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code, 1000);
  EXPECT_EQ(st->Reason, "closed");
}

// A host that goes away without a closing handshake releases the terminal.
TEST_F(TerminalsTest, DroppedHostReleasesTheTerminal) {
  auto host = FakeTerminalHost::Start({}).value();
  open("d", {"/bin/sh", "-c", "exec cat"});
  ASSERT_EQ(attachTo(*host, "d")["result"]["accepted"], true);
  auto c = relay(*host);
  ASSERT_TRUE(c);
  c->Drop();
  auto again = attachWhenFree(*host, "d", true);
  ASSERT_EQ(again["result"], (json::Value{{"accepted", true}, {"writer_epoch", 2}})) << again.dump();
  auto c2 = relay(*host);
  ASSERT_TRUE(c2);
  ASSERT_FALSE(c2->Send(input("after drop\n")));
  EXPECT_TRUE(waitOutput(*c2, "after drop"));
}

// A host that goes silent answers no ping: the relay ends as for a dropped
// host, within the ping interval and the pong limit, and frees the terminal.
TEST_F(TerminalsTest, SilentHostReleasesTheTerminal) {
  TerminalOptions o;
  o.RelayPingInterval = 100ms;
  o.RelayPongTimeout = 300ms;
  restart(std::move(o));
  auto host = FakeTerminalHost::Start({}).value();
  open("s", {"/bin/sh", "-c", "sleep 1; echo tick; exec sleep 60"});
  ASSERT_EQ(attachTo(*host, "s")["result"]["accepted"], true);
  auto c = relay(*host);
  ASSERT_TRUE(c);
  // A host that reads answers the pings: the relay outlives many of them.
  ASSERT_TRUE(waitOutput(*c, "tick"));
  EXPECT_FALSE(c->Closed());
  // A host read under way ends with the answer to a resize; after it
  // nothing takes the relay's pings off the socket.
  c->StopReading();
  ASSERT_FALSE(c->Send({{"type", "resize"}, {"rows", 30}, {"cols", 90}}));
  auto again = attachWhenFree(*host, "s", true);
  ASSERT_EQ(again["result"], (json::Value{{"accepted", true}, {"writer_epoch", 2}})) << again.dump();
}

TEST_F(TerminalsTest, AttachRefusals) {
  auto host = FakeTerminalHost::Start({}).value();
  json::Value argv = {"/bin/sh", "-c", "echo ready; exec sleep 60"};
  auto r = waitSeq("t", argv, 1)["result"];
  ASSERT_EQ(attachTo(*host, "t")["result"]["accepted"], true);
  struct Case {
    std::string id;
    uint64_t epoch;
    int64_t from;
    int code;
    std::string message, terminalCode;
  };
  std::vector<Case> cases = {
      {"nope", 1, 0, -32002, "unknown terminal_id", "terminal_invalid_frame"},
      {"t", 3, 0, -32013, "terminal epoch is 1, not 3", "terminal_invalid_frame"},
      {"t", 1, 0, -32013, "another client holds the terminal write lease", "terminal_writer_busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto e = errorOf(attachTo(*host, c.id, c.epoch, c.from));
    EXPECT_EQ(e["code"], c.code);
    EXPECT_EQ(e["message"], c.message);
    EXPECT_EQ(e["data"]["terminal_code"], c.terminalCode);
  }
  ASSERT_TRUE(host->WaitConn(10s));
  // A second terminal checks from_seq beyond the end.
  waitSeq("u", argv, 1);
  auto e = errorOf(attachTo(*host, "u", 1, 1000000));
  EXPECT_EQ(e["code"], -32602);
  EXPECT_EQ(e["message"], "attach from_seq is beyond the latest sequence");
  e = errorOf(open("u", {"/bin/sh"}));
  EXPECT_EQ(e["code"], -32013);
  EXPECT_EQ(e["data"]["terminal_code"], "terminal_invalid_frame");
}

// Dial failures release the attachment and answer -32011 "terminal host: ";
// the ticket never shows.
TEST_F(TerminalsTest, HostRefusals) {
  json::Value argv = {"/bin/sh", "-c", "exec sleep 60"};
  open("t", argv);
  auto unixHost = testsupport::FakeServer::Start({.UnixPath = dir.Join("host.sock")}).value();
  auto none = FakeTerminalHost::Start({.Subprotocol = FakeTerminalHost::Select::None}).value();
  auto other = FakeTerminalHost::Start({.Subprotocol = FakeTerminalHost::Select::Other}).value();
  auto good = FakeTerminalHost::Start({}).value();
  const std::string ticket = "sekret-ticket-91";
  struct Case {
    std::string url, ticket, message;
  };
  std::vector<Case> cases = {
      {"ws://192.0.2.1:9/relay", ticket,
       "url: a credential may go over plain http or ws only to a loopback host"},
      {unixHost->WSURL(), ticket, "terminal host: url: the terminal host must be a wss address, or ws to a loopback host"},
      {"http://127.0.0.1:9/", ticket, "terminal host: url: the terminal host must be a wss address, or ws to a loopback host"},
      {none->URL(), none->Ticket(), "terminal host: host did not accept qev.terminal.v1"},
      {other->URL(), other->Ticket(), "terminal host: host did not accept qev.terminal.v1"},
      {good->URL(), ticket, "401"},  // refused by the host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto start = std::chrono::steady_clock::now();
    auto e = errorOf(attach("t", 1, c.url, c.ticket));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 14s);
    EXPECT_EQ(e["code"], -32011);
    EXPECT_NE(e["message"].get<std::string>().find(c.message), std::string::npos) << e.dump();
    EXPECT_TRUE(e["message"].get<std::string>().starts_with("terminal host: "));
    EXPECT_EQ(e["message"].get<std::string>().find(ticket), std::string::npos);
    EXPECT_EQ(e["data"], (json::Value{{"retryable", true}, {"terminal_code", "terminal_internal_error"}}));
  }
  EXPECT_TRUE(unixHost->Requests().empty());
  for (auto* h : {none.get(), other.get()}) {
    auto c = h->WaitConn(10s);
    ASSERT_TRUE(c);
    auto st = c->WaitClosed(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Code, 1002);
    EXPECT_EQ(st->Reason, "qev.terminal.v1 required");
  }
  EXPECT_EQ(good->Upgrades(), 1u);
  for (const auto& e : logLines()) EXPECT_EQ(e.Message.find(ticket), std::string::npos);
  // Every failure released the attachment.
  EXPECT_EQ(attachTo(*good, "t")["result"]["accepted"], true);
}

TEST_F(TerminalsTest, CloseKillsShellIgnoringHangup) {
  json::Value argv = {"/bin/sh", "-c", "trap '' HUP; echo ready; while :; do sleep 1; done"};
  waitSeq("hup", argv, 5);
  auto start = std::chrono::steady_clock::now();
  auto r = rpc("terminal.close", {{"terminal_id", "hup"}, {"reason", "done"}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r["result"], (json::Value{{"closed", true}})) << r.dump();
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 20s);
  // Taken out of the registry: the id starts over at epoch 1.
  EXPECT_EQ(open("hup", {"/bin/sh", "-c", "exit 0"})["result"]["epoch"], 1);
}

TEST_F(TerminalsTest, SessionLimitAndReopen) {
  json::Value quick = {"/bin/sh", "-c", "exit 3"};
  ASSERT_EQ(open("t0", quick)["result"]["epoch"], 1);
  json::Value argv = {"/bin/sh", "-c", "exec sleep 60"};
  for (int i = 1; i <= 16; ++i) ASSERT_EQ(open("t" + std::to_string(i), argv)["result"]["epoch"], 1) << i;
  auto e = errorOf(open("t17", argv));
  EXPECT_EQ(e["code"], -32011);
  EXPECT_EQ(e["message"], "terminal session limit reached");
  EXPECT_EQ(e["data"], (json::Value{{"retryable", true}}));
  json::Value r;
  for (int i = 0; i < 500; ++i) {
    r = open("t0", quick);
    if (r["result"]["epoch"] != 1) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(r["result"]["epoch"], 2) << r.dump();
  EXPECT_EQ(terms->CloseTerminal("t1", "full_access_withdrawn"), std::nullopt);  // ended by a signal
}

// Ended terminals are not kept without bound: beyond the bound the earliest
// ended are forgotten (an attach then finds no such terminal).
TEST_F(TerminalsTest, EndedTerminalsAreBounded) {
  json::Value quick = {"/bin/sh", "-c", "printf ended"};
  for (int i = 0; i < 64; ++i) {
    json::Value r;
    // Up to 16 may still run: an open over that limit is tried again.
    for (int k = 0; k < 2000; ++k) {
      r = open("e" + std::to_string(i), quick);
      if (r.contains("result")) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }
  int known = 0;
  for (int i = 0; i < 64; ++i) {
    auto e = errorOf(attach("e" + std::to_string(i), 99, "ws://127.0.0.1:1/", "ticket"));
    if (e["message"] != "unknown terminal_id") ++known;
  }
  EXPECT_LE(known, static_cast<int>(MaxEndedTerminals + MaxLiveTerminals));
}

// A launch hook held for one id holds up nothing of another id; Close during
// that open leaves no child behind.
TEST_F(TerminalsTest, SlowOpenHoldsOnlyItsOwnID) {
  std::atomic<bool> entered{false};
  base::Notify release;
  std::vector<TerminalLaunchRequest> seen;
  base::Mutex seenMu;
  restart({.Env = {"LANG=C.UTF-8", "SHELL=/bin/sh"},
           .Launch = [&](const base::Context&, const TerminalLaunchRequest& r) -> base::Result<LaunchSpec> {
             {
               std::lock_guard lk(seenMu);
               seen.push_back(r);
             }
             if (r.TerminalID == "slow") {
               entered = true;
               (void)release.Wait(base::Context::Background());
             }
             return LaunchSpec{};
           }});
  auto host = FakeTerminalHost::Start({}).value();
  const std::string marker = "exec sleep 60.4711";
  send("slow", "terminal.open", {{"terminal_id", "slow"}, {"kind", "agent"}, {"argv", {"/bin/sh", "-c", marker}}});
  for (int i = 0; i < 2000 && !entered; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(entered);

  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(open("fast", {"/bin/sh", "-c", "exec sleep 60"})["result"]["epoch"], 1);
  ASSERT_EQ(attachTo(*host, "fast")["result"]["accepted"], true);
  EXPECT_EQ(rpc("terminal.close", {{"terminal_id", "fast"}})["result"]["closed"], true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(answered("slow"), 0u);
  {
    std::lock_guard lk(seenMu);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].Kind, "agent");
    EXPECT_EQ(seen[1].Argv, (std::vector<std::string>{"/bin/sh", "-c", "exec sleep 60"}));
    EXPECT_EQ(lastEnv(seen[1].Env, "TERM"), "xterm-256color");
  }

  terms->Close();
  release.Signal();
  auto e = errorOf(answer("slow"));
  EXPECT_EQ(e["code"], -32011);
  EXPECT_EQ(e["data"]["terminal_code"], "terminal_internal_error");
  // No process of this computer runs the slow terminal's command.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_EQ(cmdline.find("60.4711"), std::string::npos) << "outlived Close: " << cmdline;
  }
  EXPECT_EQ(errorOf(open("late", {"/bin/sh"}))["data"]["terminal_code"], "terminal_internal_error");
}

TEST_F(TerminalsTest, RefusedLaunchIsTheAnswer) {
  restart({.Launch = [](const base::Context&, const TerminalLaunchRequest&) -> base::Result<LaunchSpec> {
    return NewRPCError(-32602, "terminal_id is not usable on this computer");
  }});
  auto e = errorOf(open("x", {"/bin/sh"}));
  EXPECT_EQ(e["code"], -32602);
  EXPECT_EQ(e["message"], "terminal_id is not usable on this computer");
  restart({});
  e = errorOf(rpc("terminal.open", {{"terminal_id", "y"}, {"kind", "human"}, {"argv", {"/nonexistent/prog"}}}));
  EXPECT_EQ(e["code"], -32011);
  EXPECT_TRUE(e["message"].get<std::string>().starts_with("start terminal: ")) << e.dump();
  EXPECT_EQ(e["data"]["terminal_code"], "terminal_internal_error");
}

}  // namespace
}  // namespace qevexecutor
