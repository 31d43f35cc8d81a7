#include <signal.h>
#include <unistd.h>

#include <array>
#include <random>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/process.h"
#include "base/signals.h"
#include "qev-executor-sdk/process/process_table.h"
#include "qev-executor-sdk/testing/process_testing.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using testing::ProcessTest;
using ::testing::HasSubstr;

const bool processIoSigpipe = (base::IgnoreSigpipe(), true);

TEST(OutputRingTest, KeepsTheLastMebibyteAtAbsoluteOffsets) {
  std::mt19937 rng(7);
  OutputRing ring;
  std::string all;  // every byte ever appended
  const std::vector<size_t> sizes = {0, 1, 100, 32768, 65536, 700000, 1048575, 1048576, 1048577, 3000000, 5};
  for (int round = 0; round < 60; ++round) {
    size_t n = round < static_cast<int>(sizes.size()) ? sizes[round] : rng() % 200000;
    std::string chunk(n, '\0');
    for (auto& c : chunk) c = static_cast<char>('a' + rng() % 26);
    ring.append(chunk);
    all += chunk;
    SCOPED_TRACE(round);
    ASSERT_EQ(ring.end(), static_cast<int64_t>(all.size()));
    ASSERT_EQ(ring.size(), std::min(all.size(), ProcessStreamBytes));
    ASSERT_EQ(ring.earliest(), ring.end() - static_cast<int64_t>(ring.size()));
    for (int probe = 0; probe < 4; ++probe) {
      if (ring.size() == 0) break;
      int64_t from = ring.earliest() + static_cast<int64_t>(rng() % ring.size());
      size_t take = std::min<size_t>(rng() % 40000, static_cast<size_t>(ring.end() - from));
      std::string got;
      ring.copyTo(from, take, got);
      ASSERT_EQ(got, all.substr(static_cast<size_t>(from), take));
    }
  }
  ring.drop();
  EXPECT_EQ(ring.size(), 0u);
  EXPECT_EQ(ring.earliest(), static_cast<int64_t>(all.size()));
  ring.append("xyz");
  std::string got;
  ring.copyTo(static_cast<int64_t>(all.size()), 3, got);
  EXPECT_EQ(got, "xyz");
}

// An ended process record with `bytes` of output, ended at second `at`.
std::shared_ptr<Process> endedProcess(const std::string& id, int at, size_t bytes) {
  auto p = std::make_shared<Process>();
  p->id = id;
  std::lock_guard lk(p->mu);
  p->state = "exited";
  p->exitCode = 0;
  p->endedAt = base::TimePoint(std::chrono::seconds(1'700'000'000 + at));
  p->out.ring.append(std::string(bytes, 'o'));
  p->err.eof = p->out.eof = true;
  return p;
}

TEST(ProcessTableTest, KeepsTheNewestEndedProcessesAndSixtyFourMiB) {
  ProcessTable t;
  std::lock_guard lk(t.mu);
  // A running process is never touched, however old.
  auto running = std::make_shared<Process>();
  running->id = "running";
  t.procs["running"] = running;
  // Inserted out of end order: retention goes by end time.
  for (int i = 1024; i >= 0; --i) t.procs["e" + std::to_string(i)] = endedProcess("e" + std::to_string(i), i, 0);
  auto removed = t.retainEndedLocked();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]->id, "e0");
  EXPECT_EQ(t.procs.size(), 1025u);
  EXPECT_TRUE(t.procs.contains("e1"));
  EXPECT_TRUE(t.procs.contains("running"));

  // 65 MiB and a byte, the byte the oldest: the oldest lose their bytes
  // (the byte, then big0) until 64 MiB remain; their cursors stay.
  for (int i = 0; i < 65; ++i) {
    const std::string id = "big" + std::to_string(i);
    t.procs[id] = endedProcess(id, 2000 + i, 1048576);
  }
  t.procs["tiny"] = endedProcess("tiny", 1999, 1);
  removed = t.retainEndedLocked();
  EXPECT_EQ(removed.size(), 66u);  // back to 1024 ended ones: e1..e66 go
  int dropped = 0;
  for (const auto& [id, p] : t.procs) {
    std::lock_guard plk(p->mu);
    if (p->state == "running") continue;
    const bool empty = p->out.ring.size() == 0;
    if (id == "big0" || id == "tiny") {
      EXPECT_TRUE(empty) << id;
      EXPECT_EQ(snapshotLocked(*p, false)["cursors"]["stdout"], id == "tiny" ? 1 : 1048576) << id;
    }
    if (empty && (id.starts_with("big") || id == "tiny")) ++dropped;
  }
  EXPECT_EQ(dropped, 2);
}

TEST_F(ProcessTest, RefusesBadReadsWritesAndSignals) {
  startProcesses();
  ASSERT_EQ(start("p", {"sh", "-c", "echo hi"}, {{"wait_ms", 10000}, {"stdin", "closed"}})["result"]["state"], "exited");
  ASSERT_EQ(start("tty", {"sleep", "30"}, {{"io_mode", "pty"}})["result"]["state"], "running");
  const std::string big = base::Base64Encode(std::string(32769, 'x'));
  struct tc {
    std::string name;
    std::string method;
    json::Value params;
    int code;
    std::string message;
  };
  std::vector<tc> cases = {
      {"max_bytes 32769", "process.read", {{"process_id", "p"}, {"stream", "stdout"}, {"max_bytes", 32769}}, -32602,
       "max_bytes must be 1-32768"},
      {"max_bytes -1", "process.read", {{"process_id", "p"}, {"stream", "stdout"}, {"max_bytes", -1}}, -32602,
       "max_bytes must be 1-32768"},
      {"read wait -1", "process.read", {{"process_id", "p"}, {"stream", "stdout"}, {"wait_ms", -1}}, -32602,
       "wait_ms must be 0-300000"},
      {"read wait 300001", "process.read", {{"process_id", "p"}, {"stream", "stdout"}, {"wait_ms", 300001}}, -32602,
       "wait_ms must be 0-300000"},
      {"stream both", "process.read", {{"process_id", "p"}, {"stream", "both"}}, -32602, "stream must be stdout or stderr"},
      {"cursor -1", "process.read", {{"process_id", "p"}, {"stream", "stdout"}, {"cursor", -1}}, -32602,
       "cursor is out of range"},
      {"cursor past the end", "process.read", {{"process_id", "p"}, {"stream", "stdout"}, {"cursor", 4}}, -32602,
       "cursor is out of range"},
      {"read unknown", "process.read", {{"process_id", "nope"}, {"stream", "stdout"}}, -32002, "process not found"},
      {"read body", "process.read", {{"process_id", "p"}, {"cursor", "0"}}, -32602, ""},
      {"write both", "process.write", {{"process_id", "p"}, {"data", "aGk="}, {"close_stdin", true}}, -32602,
       "exactly one of data or close_stdin is required"},
      {"write neither", "process.write", {{"process_id", "p"}, {"data", ""}, {"close_stdin", false}}, -32602,
       "exactly one of data or close_stdin is required"},
      {"bad base64", "process.write", {{"process_id", "p"}, {"data", "%%%"}}, -32602, "data must be base64"},
      {"32769 bytes", "process.write", {{"process_id", "p"}, {"data", big}}, -32602, "data exceeds 32768 bytes"},
      {"write unknown", "process.write", {{"process_id", "nope"}, {"data", "aGk="}}, -32002, "process not found"},
      {"closed from the start", "process.write", {{"process_id", "p"}, {"data", "aGk="}}, -32013, "conflict"},
      {"close a pty", "process.write", {{"process_id", "tty"}, {"close_stdin", true}}, -32012,
       "close_stdin is not supported for PTY-backed processes"},
      {"grace_ms 30001", "process.terminate", {{"process_id", "p"}, {"grace_ms", 30001}}, -32602, "grace_ms must be 0-30000"},
      {"grace_ms -1", "process.terminate", {{"process_id", "p"}, {"grace_ms", -1}}, -32602, "grace_ms must be 0-30000"},
      {"terminate unknown", "process.terminate", {{"process_id", "nope"}}, -32002, "process not found"},
      {"interrupt unknown", "process.interrupt", {{"process_id", "nope"}}, -32002, "process not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = errorOf(rpc(c.method, c.params));
    EXPECT_EQ(err.value("code", 0), c.code);
    if (c.message.empty()) {
      EXPECT_THAT(err.value("message", ""), ::testing::StartsWith("invalid params: "));
    } else {
      EXPECT_EQ(err.value("message", ""), c.message);
    }
    if (c.message == "conflict") {
      EXPECT_EQ(err["data"], (json::Value{{"reason", "stdin_closed"}}));
    }
  }
}

TEST_F(ProcessTest, ReadsWaitForOutputAndWritesArriveOnce) {
  startProcesses();
  ASSERT_EQ(start("cat", {"cat"})["result"]["state"], "running");
  // At the end of a running stream, wait_ms 0 answers at once.
  auto now = rpc("process.read", {{"process_id", "cat"}, {"stream", "stdout"}, {"cursor", 0}})["result"];
  EXPECT_EQ(now["data"], "");
  EXPECT_EQ(now["eof"], false);
  EXPECT_EQ(now["state"], "running");
  EXPECT_FALSE(now.contains("ended_at"));
  EXPECT_TRUE(now["exit_code"].is_null());

  // A waiting read ends when the output arrives.
  send("waiting", "process.read", {{"process_id", "cat"}, {"stream", "stdout"}, {"cursor", 0}, {"wait_ms", 300000}});
  const json::Value hello = {{"process_id", "cat"}, {"data", base::Base64Encode(std::string("hello\n"))}};
  send("w1", "process.write", hello);
  EXPECT_EQ(answer("w1")["result"], (json::Value{{"accepted", true}}));
  // The same request id again is accepted without a second write.
  send("w1", "process.write", hello);
  EXPECT_EQ(answer("w1", 1)["result"], (json::Value{{"accepted", true}}));
  auto got = answer("waiting")["result"];
  EXPECT_EQ(base::Base64Decode(got["data"].get<std::string>()).value(), "hello\n");

  send("c1", "process.write", {{"process_id", "cat"}, {"close_stdin", true}});
  EXPECT_EQ(answer("c1")["result"]["accepted"], true);
  send("c1", "process.write", {{"process_id", "cat"}, {"close_stdin", true}});
  EXPECT_EQ(answer("c1", 1)["result"]["accepted"], true);
  EXPECT_EQ(readAll("cat"), "hello\n");
  auto after = errorOf(rpc("process.write", hello));
  EXPECT_EQ(after["code"], -32013);
  EXPECT_EQ(after["data"], (json::Value{{"reason", "stdin_closed"}}));
  EXPECT_EQ(status("cat")["exit_code"], 0);
  // Once the process has ended, a read of its end says so at once.
  auto end = rpc("process.read", {{"process_id", "cat"}, {"stream", "stdout"}, {"cursor", 6}, {"wait_ms", 300000}});
  EXPECT_EQ(end["result"]["eof"], true);
  EXPECT_EQ(end["result"]["state"], "exited");
}

TEST_F(ProcessTest, AStuckWriteHoldsNothingElseUp) {
  startProcesses();
  // sleep never reads: 64 KiB fill the pipe, the third write waits.
  ASSERT_EQ(start("deaf", {"sh", "-c", "echo ready; exec sleep 30"})["result"]["state"], "running");
  const std::string chunk = base::Base64Encode(std::string(32768, 'z'));
  EXPECT_EQ(rpc("process.write", {{"process_id", "deaf"}, {"data", chunk}})["result"]["accepted"], true);
  EXPECT_EQ(rpc("process.write", {{"process_id", "deaf"}, {"data", chunk}})["result"]["accepted"], true);
  send("stuck", "process.write", {{"process_id", "deaf"}, {"data", chunk}});
  send("queued", "process.write", {{"process_id", "deaf"}, {"data", chunk}});
  // Reads, lists and signals still answer, and the output is still pumped.
  auto ready = rpc("process.read", {{"process_id", "deaf"}, {"stream", "stdout"}, {"cursor", 0}, {"wait_ms", 10000}});
  EXPECT_EQ(base::Base64Decode(ready["result"]["data"].get<std::string>()).value(), "ready\n");
  EXPECT_EQ(rpc("process.list", json::Value::object())["result"]["processes"].size(), 1u);
  EXPECT_EQ(answered("stuck"), 0u);
  auto term = rpc("process.terminate", {{"process_id", "deaf"}, {"grace_ms", 0}})["result"];
  EXPECT_EQ(term["state"], "killed");
  for (const char* id : {"stuck", "queued"}) {
    auto err = errorOf(answer(id));
    EXPECT_EQ(err["code"], -32013) << id;
    EXPECT_EQ(err["data"], (json::Value{{"reason", "stdin_closed"}}));
  }
}

TEST_F(ProcessTest, WaitingReadsArePerClientAndLimited) {
  startProcesses();
  ASSERT_EQ(start("quiet", {"sleep", "30"})["result"]["state"], "running");
  auto sendRead = [&](int i) {
    send("r" + std::to_string(i), "process.read",
         {{"process_id", "quiet"}, {"stream", "stdout"}, {"cursor", 0}, {"wait_ms", 300000}});
  };
  for (int i = 0; i < 4; ++i) sendRead(i);
  // The four reads come in in an unknown order: probe until a fifth is
  // refused. A probe holds a place while it waits, so a read that came in
  // meanwhile may have been refused instead; it is sent again.
  std::array<size_t, 4> refused{};
  json::Value fifth;
  for (int i = 0; i < 500; ++i) {
    for (int r = 0; r < 4; ++r) {
      const std::string id = "r" + std::to_string(r);
      if (answered(id) <= refused[r]) continue;
      EXPECT_EQ(errorOf(answer(id, refused[r]))["code"], -32009) << id;
      ++refused[r];
      sendRead(r);
    }
    fifth = rpc("process.read", {{"process_id", "quiet"}, {"stream", "stdout"}, {"cursor", 0}, {"wait_ms", 1}});
    if (fifth.contains("error")) break;
  }
  EXPECT_EQ(errorOf(fifth)["code"], -32009);
  EXPECT_EQ(errorOf(fifth)["message"], "too many concurrent process reads");
  EXPECT_EQ(errorOf(fifth)["data"], (json::Value{{"retryable", true}}));
  // Reads that do not wait are never refused.
  EXPECT_TRUE(rpc("process.read", {{"process_id", "quiet"}, {"stream", "stdout"}, {"cursor", 0}}).contains("result"));
  // The end of the stream ends the waits.
  EXPECT_EQ(rpc("process.terminate", {{"process_id", "quiet"}})["result"]["exit_signal"], "SIGTERM");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answer("r" + std::to_string(i), refused[i])["result"]["eof"], true);
  EXPECT_TRUE(rpc("process.read", {{"process_id", "quiet"}, {"stream", "stdout"}, {"cursor", 0}, {"wait_ms", 5}})
                  .contains("result"));
}

TEST_F(ProcessTest, AWaitingReadEndsWithItsRequest) {
  startProcesses();
  ASSERT_EQ(start("quiet", {"sleep", "30"})["result"]["state"], "running");
  send("long", "process.read", {{"process_id", "quiet"}, {"stream", "stdout"}, {"cursor", 0}, {"wait_ms", 300000}});
  // The deadline ends a short wait.
  auto timed = rpc("process.read", {{"process_id", "quiet"}, {"stream", "stdout"}, {"cursor", 0}, {"wait_ms", 50}});
  EXPECT_EQ(timed["result"]["data"], "");
  EXPECT_EQ(timed["result"]["eof"], false);
  // Stopping the session cancels the long one.
  EXPECT_EQ(rpc("session.stop", {{"session_id", "s1"}})["result"]["stopped"], true);
  EXPECT_TRUE(answer("long").contains("result"));
}

TEST_F(ProcessTest, TerminateAndInterrupt) {
  startProcesses();
  // proc_sleeper ignores SIGTERM and keeps a grandchild in its group.
  auto r = start("stubborn", {testsupport::FakeProgram("proc_sleeper"), "--ignore-term", "--grandchild",
                              "--grandchild-ignore-term"});
  ASSERT_EQ(r["result"]["state"], "running") << r.dump();
  auto ready = rpc("process.read", {{"process_id", "stubborn"}, {"stream", "stdout"}, {"cursor", 0}, {"wait_ms", 10000}});
  std::istringstream line(base::Base64Decode(ready["result"]["data"].get<std::string>()).value());
  std::string word;
  int pid = 0, grandchild = 0;
  line >> word >> pid >> grandchild;
  ASSERT_EQ(word, "ready");
  ASSERT_GT(grandchild, 0);
  auto term = rpc("process.terminate", {{"process_id", "stubborn"}, {"grace_ms", 100}})["result"];
  EXPECT_EQ(term["state"], "killed");
  EXPECT_EQ(term["exit_signal"], "SIGKILL");
  EXPECT_EQ(term["accepted"], true);
  // The grandchild went with the group (SIGKILL reaches it a moment later).
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = base::GroupGone(pid).value_or(false);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  // Signals of an ended process send nothing and answer its state.
  EXPECT_EQ(rpc("process.terminate", {{"process_id", "stubborn"}})["result"]["exit_signal"], "SIGKILL");
  EXPECT_EQ(rpc("process.interrupt", {{"process_id", "stubborn"}})["result"]["state"], "killed");

  ASSERT_EQ(start("nap", {"sleep", "30"})["result"]["state"], "running");
  auto intr = rpc("process.interrupt", {{"process_id", "nap"}})["result"];
  EXPECT_EQ(intr["accepted"], true);
  EXPECT_EQ(status("nap")["exit_signal"], "SIGINT");
}

// A job the command left running in its group outlives the command and
// holds its output open; terminating the ended process ends the job too.
TEST_F(ProcessTest, TerminateEndsWhatTheCommandLeftInItsGroup) {
  startProcesses();
  auto r = start("bg", {"sh", "-c", "sleep 300 & echo $!"}, {{"wait_ms", 10000}});
  ASSERT_EQ(r["result"]["state"], "exited") << r.dump();
  const int pid = r["result"]["pid"].get<int>();
  EXPECT_FALSE(base::GroupGone(pid).value_or(true));  // the sleep is still in the group
  EXPECT_EQ(rpc("process.terminate", {{"process_id", "bg"}, {"grace_ms", 100}})["result"]["state"], "exited");
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = base::GroupGone(pid).value_or(false);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(readAll("bg").empty());  // and its output ends
}

// A member whose output goes elsewhere leaves the command's streams closed
// once the leader ends; process.terminate and session.stop end it anyway.
TEST_F(ProcessTest, EndedLeadersGroupEndsOnTerminateAndSessionStop) {
  startProcesses();
  // session.stop last: it ends the session.
  for (const std::string how : {"process.terminate", "session.stop"}) {
    SCOPED_TRACE(how);
    const std::string id = "quiet-bg-" + how;
    auto r = start(id, {"sh", "-c", "sleep 300 >/dev/null 2>&1 </dev/null & echo $!"}, {{"wait_ms", 10000}});
    ASSERT_EQ(r["result"]["state"], "exited") << r.dump();
    const int pid = r["result"]["pid"].get<int>();
    ASSERT_FALSE(base::GroupGone(pid).value_or(true));  // the sleep is still in the group
    if (how == "process.terminate") {
      EXPECT_EQ(rpc(how, {{"process_id", id}, {"grace_ms", 100}})["result"]["state"], "exited");
    } else {
      EXPECT_EQ(rpc(how, {{"session_id", "s1"}})["result"]["stopped"], true);
    }
    // The answer comes once the group was signalled; SIGKILL reaches the
    // sleep a moment later.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = base::GroupGone(pid).value_or(false);
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
    if (!gone) (void)base::SignalGroup(pid, SIGKILL);
  }
}

TEST_F(ProcessTest, TerminateWaitsFiveSecondsByDefault) {
  base::FakeClock clock;
  startProcesses([&](ProcessOptions& o) { o.Clock = &clock; });
  ASSERT_EQ(start("deaf", {testsupport::FakeProgram("proc_sleeper"), "--ignore-term"})["result"]["state"], "running");
  auto ready = rpc("process.read", {{"process_id", "deaf"}, {"stream", "stdout"}, {"cursor", 0}, {"wait_ms", 10000}});
  ASSERT_THAT(base::Base64Decode(ready["result"]["data"].get<std::string>()).value(), ::testing::StartsWith("ready"));
  send("term", "process.terminate", {{"process_id", "deaf"}});
  // SIGTERM is ignored; until the grace has passed on the clock nothing more is sent.
  auto grace = clock.WaitTimer(DefaultTerminateGrace);
  ASSERT_TRUE(grace);
  clock.AdvanceTo(grace->Due - 1s);
  EXPECT_EQ(rpc("process.list", json::Value::object())["result"]["processes"][0]["state"], "running");
  EXPECT_EQ(answered("term"), 0u);
  clock.AdvanceTo(grace->Due);
  auto term = answer("term")["result"];
  EXPECT_EQ(term["state"], "killed");
  EXPECT_EQ(term["exit_signal"], "SIGKILL");
}

TEST_F(ProcessTest, RunsOnAPseudoTerminal) {
  startProcesses();
  auto r = start("size", {"stty", "size"}, {{"io_mode", "pty"}, {"stdin", "closed"}, {"wait_ms", 10000}});
  ASSERT_EQ(r["result"]["state"], "exited") << r.dump();
  EXPECT_EQ(r["result"]["stderr"], "merge");
  EXPECT_EQ(readAll("size"), "24 80\r\n");
  auto err = rpc("process.read", {{"process_id", "size"}, {"stream", "stderr"}, {"cursor", 0}, {"wait_ms", 10000}});
  EXPECT_EQ(err["result"]["eof"], true);

  // Input reaches the terminal; standard error arrives with the output.
  ASSERT_EQ(start("echo", {"sh", "-c", "read x; echo got $x >&2"}, {{"io_mode", "pty"}})["result"]["state"], "running");
  EXPECT_EQ(rpc("process.write", {{"process_id", "echo"}, {"data", base::Base64Encode(std::string("hi\n"))}})["result"]
                ["accepted"],
            true);
  EXPECT_THAT(readAll("echo"), HasSubstr("got hi\r\n"));
  EXPECT_EQ(status("echo")["exit_code"], 0);
  auto closed = errorOf(rpc("process.write", {{"process_id", "echo"}, {"data", "aGk="}}));
  EXPECT_EQ(closed["data"], (json::Value{{"reason", "stdin_closed"}}));
}

TEST_F(ProcessTest, BusySessionsAreNotLetGo) {
  startProcesses(nullptr, [](CoreOptions& o) { o.MaxSessions = 1; });
  ASSERT_EQ(start("held", {"sleep", "30"})["result"]["state"], "running");
  auto full = assign("s2");
  EXPECT_EQ(full["error"]["message"], "executor is at its session capacity") << full.dump();
  EXPECT_EQ(rpc("process.terminate", {{"process_id", "held"}, {"grace_ms", 0}})["result"]["state"], "killed");
  EXPECT_EQ(assign("s2")["result"]["accepted"], true);
}

}  // namespace
}  // namespace qevexecutor
