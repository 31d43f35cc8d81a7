#include "qev-executor-sdk/core/turn_ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/channel/messages.h"
#include "qev-executor-sdk/core/core.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

namespace json = base::json;
using testsupport::TempDir;

std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void writeFile(const std::string& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

RouteCall rcall(const std::string& id, const std::string& name, json::Value input = json::Value::object()) {
  RouteCall c{.ID = id, .Name = name};
  for (auto& [k, v] : input.items()) c.Input[k] = v;
  return c;
}

class LedgerTest : public ::testing::Test {
 protected:
  LedgerTest() {
    state.setLog([this](std::string_view level, const std::string& msg, const base::Error& err) {
      std::lock_guard lk(mu);
      logs.push_back(std::string(level) + " " + msg + (err ? ": " + err.message() : ""));
    });
  }
  std::shared_ptr<AcpLedger> open(const std::string& sid, LocalState* st = nullptr) {
    auto l = (st ? *st : state).ledger(ledgerPath(dir.path(), sid), sid);
    EXPECT_TRUE(l.has_value()) << l.error().message();
    return l ? *l : nullptr;
  }
  std::string file(const std::string& sid) { return ledgerPath(dir.path(), sid); }
  std::vector<std::string> logged() {
    std::lock_guard lk(mu);
    return logs;
  }

  TempDir dir;
  LocalState state;
  base::Mutex mu;
  std::vector<std::string> logs GUARDED_BY(mu);
};

TEST_F(LedgerTest, PathsAreStablePerSessionAndHex) {
  auto a = ledgerPath("/s", "sess_a");
  EXPECT_EQ(a, ledgerPath("/s", "sess_a"));
  EXPECT_NE(a, ledgerPath("/s", "sess_b"));
  auto name = std::filesystem::path(a).filename().string();
  ASSERT_EQ(name.size(), 32u + 5);
  EXPECT_TRUE(name.ends_with(".json"));
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 32u);
  EXPECT_EQ(std::filesystem::path(a).parent_path().string(), "/s/executor-turns");
}

TEST_F(LedgerTest, FileIsCompactOrderedAndOmitsEmptyValues) {
  auto l = open("s1");
  EXPECT_FALSE(std::filesystem::exists(file("s1")));
  ASSERT_TRUE(l->begin("t1", false).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/executor-turns").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(file("s1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(file("s1")), R"({"session_id":"s1","turn_id":"t1"})");

  ASSERT_FALSE(l->markInputBegun("in_b"));
  ASSERT_FALSE(l->markInputBegun("in_a"));
  ASSERT_FALSE(l->markInputDone("in_a"));
  ASSERT_FALSE(l->update("t1", "zc", [](AcpCallState& c) {
    c.toolUseID = "evt_1";
    c.toolName = "bash";
    c.input = json::Value{{"z", 1}, {"a", 2}};
    c.permission = "ask";
  }));
  ASSERT_FALSE(l->update("t1", "ac", [](AcpCallState& c) { c.reported = true; }));
  // Within a turn each write appends what changed to the journal, after a
  // line naming the file it builds on.
  const std::string journal = readFile(detail::ledgerJournalPath(file("s1")));
  EXPECT_TRUE(journal.starts_with(R"({"base":")")) << journal;
  EXPECT_TRUE(journal.ends_with("\n" R"({"session_id":"s1","turn_id":"t1","calls":{"ac":{"reported":true,"seq":2}}})"
                                "\n"))
      << journal;
  EXPECT_EQ(readFile(file("s1")), R"({"session_id":"s1","turn_id":"t1"})");
  // A new core reads file and journal; its first write is the whole file.
  LocalState other;
  l.reset();
  auto again = open("s1", &other);
  ASSERT_FALSE(again->markInputDone("in_a"));
  EXPECT_EQ(readFile(file("s1")),
            R"({"session_id":"s1","turn_id":"t1","inputs":{"in_a":true},"begun":{"in_a":true,"in_b":true},)"
            R"("calls":{"ac":{"reported":true,"seq":2},)"
            R"("zc":{"tool_name":"bash","tool_use_id":"evt_1","input":{"z":1,"a":2},"seq":1,"permission":"ask"}}})");
  // The running flag is never written.
  auto s = again->startCall("t1", rcall("zc", "bash"), false);
  EXPECT_FALSE(s.result);
  EXPECT_EQ(readFile(detail::ledgerJournalPath(file("s1"))).find("running"), std::string::npos);
}

TEST_F(LedgerTest, BeginSwitchesTurnsAndGuardsTheBrowserMode) {
  auto l = open("s1");
  ASSERT_EQ(l->begin("t1", false).value(), false);
  ASSERT_FALSE(l->update("t1", "c1", [](AcpCallState&) {}));
  ASSERT_FALSE(l->markInputDone("in_1"));
  // The same turn without the mode writes nothing.
  std::filesystem::remove(file("s1"));
  EXPECT_EQ(l->begin("t1", false).value(), false);
  EXPECT_FALSE(std::filesystem::exists(file("s1")));
  auto conflict = l->begin("t1", true);
  ASSERT_FALSE(conflict.has_value());
  auto* rpc = base::As<RPCError>(conflict.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Code, -32013);
  EXPECT_EQ(rpc->Message, "this turn already started without a required browser mode");

  // A new turn drops the old one's calls and inputs.
  EXPECT_EQ(l->begin("t2", true).value(), true);
  EXPECT_EQ(l->call("c1").seq, 0);
  EXPECT_FALSE(l->inputDone("in_1"));
  EXPECT_EQ(l->begin("t2", false).value(), true);
  EXPECT_EQ(l->begin("t2", true).value(), true);
  EXPECT_EQ(readFile(file("s1")), R"({"session_id":"s1","turn_id":"t2","browser_existing_profile":true})");
}

TEST_F(LedgerTest, BeginRestoresTheStateWhenTheWriteFails) {
  LocalState st;
  auto l = st.ledger(ledgerPath(dir.Join("blocked"), "s1"), "s1");
  ASSERT_TRUE(l.has_value()) << l.error().message();
  // A state folder that became a file: every write fails.
  std::filesystem::remove_all(dir.Join("blocked"));
  writeFile(dir.Join("blocked"), "x");
  EXPECT_FALSE((*l)->begin("t1", false).has_value());
  EXPECT_EQ((*l)->turnID(), "");
  // With the mode on the change stays in memory.
  EXPECT_FALSE((*l)->begin("t1", true).has_value());
  EXPECT_EQ((*l)->turnID(), "t1");
}

TEST_F(LedgerTest, DecisionsAreForOneToolAndInputAndNeverChange) {
  auto l = open("s1");
  ASSERT_TRUE(l->begin("t1", false).has_value());
  std::map<std::string, json::Value> in{{"command", "ls"}};
  ASSERT_FALSE(l->decide("t1", "c1", "allow", "appr_1", "bash", in));
  std::filesystem::remove(file("s1"));
  // Same decision again: accepted without a write.
  EXPECT_FALSE(l->decide("t1", "c1", "allow", "appr_1", "bash", in));
  EXPECT_FALSE(std::filesystem::exists(file("s1")));
  struct Case {
    std::string decision, interaction, tool;
    std::map<std::string, json::Value> input;
    std::string want;
  } cases[] = {
      {"deny", "appr_1", "bash", in, "this tool call already has a different approval"},
      {"allow", "appr_2", "bash", in, "this tool call already has a different approval"},
      {"allow", "appr_1", "write", in, "the approval is for different tool input"},
      {"allow", "appr_1", "bash", {{"command", "rm"}}, "the approval is for different tool input"},
  };
  for (const auto& c : cases) {
    auto err = l->decide("t1", "c1", c.decision, c.interaction, c.tool, c.input);
    EXPECT_EQ(err.message(), c.want) << c.decision << " " << c.tool;
  }
  EXPECT_TRUE(base::Is(l->decide("t0", "c1", "allow", "appr_1", "bash", in), errACPStaleTurn));

  // An announced call: the decision must match its recorded input; null,
  // empty and missing inputs are one and the same.
  ASSERT_FALSE(l->update("t1", "c2", [](AcpCallState& c) {
    c.toolUseID = "evt_2";
    c.toolName = "read";
  }));
  EXPECT_FALSE(l->decide("t1", "c2", "deny", "appr_2", "read", {}));
  EXPECT_TRUE(matchesACPInputHash({}, acpInputHash(json::Value())));
  EXPECT_TRUE(matchesACPInputHash({}, acpInputHash(json::Value::object())));
  EXPECT_FALSE(matchesACPInputHash({{"a", 1}}, acpInputHash(json::Value())));
  ASSERT_FALSE(l->update("t1", "c3", [](AcpCallState& c) {
    c.toolUseID = "evt_3";
    c.input = json::Value{{"path", "/a"}};
  }));
  EXPECT_EQ(l->decide("t1", "c3", "allow", "appr_3", "read", {{"path", "/b"}}).message(),
            "the approval is for different tool input");
}

TEST_F(LedgerTest, CallsStartSettleAndReplay) {
  auto l = open("s1");
  ASSERT_TRUE(l->begin("t1", false).has_value());
  auto c1 = rcall("c1", "bash", {{"command", "ls"}});
  EXPECT_FALSE(l->savedCall("t1", c1).result);
  auto s = l->startCall("t1", c1, false);
  ASSERT_FALSE(s.result);
  ASSERT_FALSE(s.err);
  // A duplicate while the first still runs.
  auto dup = l->startCall("t1", c1, false).result;
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->Outcome, "unknown");
  EXPECT_EQ(dup->Code, "outcome_unknown");
  EXPECT_EQ(dup->Text, "The original tool call is still running; this duplicate was not run.");
  // The same id with another input or tool.
  for (auto other : {rcall("c1", "bash", {{"command", "rm"}}), rcall("c1", "read", {{"command", "ls"}})}) {
    auto r = l->savedCall("t1", other).result;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Text, "invalid_tool_input: the tool call ID already belongs to different input");
    EXPECT_EQ(r->Outcome, "not_forwarded");
  }
  ASSERT_FALSE(l->update("t1", "c1", [](AcpCallState& c) {
    c.phase = "done";
    c.text = "a b";
    c.outcome = "executed";
    c.running = false;
  }));
  auto done = l->savedCall("t1", c1).result;
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->Replayed);
  EXPECT_EQ(done->Text, "a b");
  EXPECT_EQ(done->Outcome, "executed");

  // A remembered refusal is answered again from the record.
  auto c2 = rcall("c2", "write");
  auto refusal = acpRefusal("approval_required", "ask first");
  auto rr = l->rememberRefusal("t1", c2, refusal);
  EXPECT_EQ(rr.result->Text, "approval_required: ask first");
  auto again = l->startCall("t1", c2, false).result;
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Replayed);
  EXPECT_EQ(again->Code, "approval_required");
  EXPECT_EQ(again->Outcome, "not_forwarded");
  EXPECT_TRUE(again->IsError);

  // Stale turns change nothing.
  for (auto r : {l->savedCall("t0", c1).result, l->startCall("t0", rcall("c9", "bash"), false).result,
                 l->rememberRefusal("t0", rcall("c9", "bash"), refusal).result}) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Text, "stale_turn: the turn this tool call belongs to is over");
  }
  EXPECT_TRUE(base::Is(l->update("t0", "c9", [](AcpCallState&) {}), errACPStaleTurn));
  EXPECT_EQ(l->call("c9").seq, 0);
  auto bm = l->browserMode("t0", true);
  EXPECT_FALSE(bm.current);
}

TEST_F(LedgerTest, BrowserModeAndFallbacks) {
  auto l = open("s1");
  ASSERT_TRUE(l->begin("t1", false).has_value());
  auto a = l->browserMode("t1", false);
  EXPECT_TRUE(a.current);
  EXPECT_FALSE(a.selected);
  auto b = l->browserMode("t1", true);
  EXPECT_TRUE(b.selected);
  EXPECT_FALSE(b.err);
  EXPECT_TRUE(l->browserMode("t1", false).selected);
  auto r = l->startCall("t1", rcall("c1", "bash"), true).result;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Code, "browser_existing_profile_only");
  EXPECT_FALSE(l->startCall("t1", rcall("c2", "computer_action"), false).result);
}

TEST_F(LedgerTest, UnreportedFollowsSeq) {
  auto l = open("s1");
  ASSERT_TRUE(l->begin("t1", false).has_value());
  for (std::string id : {"z", "m", "a", "q"}) {
    ASSERT_FALSE(l->update("t1", id, [&](AcpCallState& c) {
      c.toolUseID = "evt_" + id;
      c.reported = id == "m";
    }));
  }
  ASSERT_FALSE(l->update("t1", "nouse", [](AcpCallState&) {}));
  std::vector<std::string> ids;
  std::vector<int64_t> seqs;
  for (auto& p : l->unreported()) {
    ids.push_back(p.id);
    seqs.push_back(p.call.seq);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "a", "q"}));
  EXPECT_EQ(seqs, (std::vector<int64_t>{1, 3, 4}));
}

TEST_F(LedgerTest, ARestartSettlesStartedCallsOnceAndReplaysDoneOnes) {
  auto l = open("s1");
  ASSERT_TRUE(l->begin("t1", false).has_value());
  auto started = rcall("c1", "bash", {{"command", "touch x"}});
  auto finished = rcall("c2", "read", {{"path", "/a"}});
  ASSERT_FALSE(l->startCall("t1", started, false).result);
  ASSERT_FALSE(l->startCall("t1", finished, false).result);
  ASSERT_FALSE(l->update("t1", "c2", [](AcpCallState& c) {
    c.phase = "done";
    c.text = "content";
    c.running = false;
  }));
  ASSERT_FALSE(l->decide("t1", "c3", "allow", "appr_3", "write", {}));

  LocalState fresh;  // a new core
  auto l2 = open("s1", &fresh);
  ASSERT_NE(l2, l);
  EXPECT_EQ(l2->turnID(), "t1");
  auto first = l2->startCall("t1", started, false).result;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Code, "outcome_unknown");
  EXPECT_EQ(first->Outcome, "unknown");
  EXPECT_FALSE(first->Replayed);
  EXPECT_EQ(first->Text,
            "outcome_unknown: the tool call was started before the executor restarted; whether it took effect is "
            "unknown, so it was not run again.");
  auto second = l2->savedCall("t1", started).result;
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Replayed);
  EXPECT_EQ(second->Outcome, "unknown");
  EXPECT_EQ(second->Text, first->Text);
  auto replay = l2->savedCall("t1", finished).result;
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->Replayed);
  EXPECT_EQ(replay->Outcome, "executed");
  EXPECT_EQ(replay->Text, "content");
  EXPECT_EQ(l2->call("c3").decision, "allow");
  EXPECT_EQ(l2->call("c3").interactionID, "appr_3");
  auto approvals = acpLedgerApprovals(l2);
  EXPECT_EQ(approvals("c3"), "appr_3");
  EXPECT_EQ(approvals("c1"), "");
}

TEST_F(LedgerTest, UnreadableFilesAreSetAsideAndTheTurnGoesOn) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> plant;
  } cases[] = {
      {"garbage", [](const std::string& p) { writeFile(p, "{not json"); }},
       {"truncated", [](const std::string& p) { writeFile(p, R"({"session_id":"s1","turn_id":"t)"); }},
       {"empty", [](const std::string& p) { writeFile(p, ""); }},
       {"other session", [](const std::string& p) { writeFile(p, R"({"session_id":"s2","turn_id":"t1"})"); }},
       {"folder", [](const std::string& p) { std::filesystem::create_directory(p); }},
       {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
       {"link", [this](const std::string& p) {
          writeFile(dir.Join("target"), R"({"session_id":"s1","turn_id":"t1"})");
          std::filesystem::create_symlink(dir.Join("target"), p);
        }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = file("s1");
    ASSERT_FALSE(base::fs::EnsurePrivateDir(dir.path() + "/executor-turns"));
    // An earlier aside is replaced.
    writeFile(path + ".unreadable", "old");
    c.plant(path);
    LocalState st;
    std::vector<std::string> lines;
    st.setLog([&](std::string_view level, const std::string& m, const base::Error& e) {
      lines.push_back(std::string(level) + " " + m + ": " + e.message());
    });
    auto l = st.ledger(path, "s1");
    ASSERT_TRUE(l.has_value()) << l.error().message();
    EXPECT_EQ((*l)->turnID(), "");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("error the turn state of session s1 is unreadable")) << lines[0];
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path + ".unreadable")));
    ASSERT_TRUE((*l)->begin("t1", false).has_value());
    EXPECT_EQ(readFile(path), R"({"session_id":"s1","turn_id":"t1"})");
    if (c.name == "link") {
      EXPECT_EQ(readFile(dir.Join("target")), R"({"session_id":"s1","turn_id":"t1"})");
    }
    std::filesystem::remove_all(dir.path() + "/executor-turns");
  }
}

TEST_F(LedgerTest, AFolderFailingItsChecksIsSetAside) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"wide mode", [](const std::string& d) {
         std::filesystem::create_directory(d);
         ::chmod(d.c_str(), 0777);
       }},
      {"link", [this](const std::string& d) {
         std::filesystem::create_directory(dir.Join("elsewhere"));
         std::filesystem::create_directory_symlink(dir.Join("elsewhere"), d);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto turns = dir.path() + "/executor-turns";
    c.plant(turns);
    LocalState st;
    auto l = st.ledger(file("s1"), "s1");
    ASSERT_TRUE(l.has_value()) << l.error().message();
    ASSERT_TRUE((*l)->begin("t1", false).has_value());
    struct stat sb {};
    ASSERT_EQ(::lstat(turns.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(turns + ".unreadable")));
    if (c.name == "link") {
      EXPECT_TRUE(std::filesystem::is_empty(dir.Join("elsewhere")));
    }
    std::filesystem::remove_all(turns);
    std::filesystem::remove_all(turns + ".unreadable");
  }
}

TEST_F(LedgerTest, APlantedLinkAtTheTemporaryNameIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the state folder to another account";
  auto state = dir.Join("state");
  ASSERT_FALSE(base::fs::EnsurePrivateDir(state));
  ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  LocalState st;
  auto path = ledgerPath(state, "s1");
  auto l = st.ledger(path, "s1");
  ASSERT_TRUE(l.has_value());
  ASSERT_TRUE((*l)->begin("t1", false).has_value());
  struct stat sb {};
  ASSERT_EQ(::stat((state + "/executor-turns").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_uid, 0u);
  // The run-as account plants links at the old temporary name.
  writeFile(dir.Join("victim"), "precious");
  std::filesystem::create_symlink(dir.Join("victim"), path + ".tmp");
  ASSERT_TRUE((*l)->begin("t2", false).has_value());
  EXPECT_EQ(readFile(dir.Join("victim")), "precious");
  EXPECT_EQ(readFile(path), R"({"session_id":"s1","turn_id":"t2"})");
  // A folder the account made itself is set aside, not trusted.
  std::filesystem::remove_all(state + "/executor-turns");
  std::filesystem::create_directory(state + "/executor-turns");
  ASSERT_EQ(::chown((state + "/executor-turns").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((state + "/executor-turns").c_str(), 0700), 0);
  writeFile(path, R"({"session_id":"s1","turn_id":"t9","calls":{"c1":{"decision":"allow"}}})");
  LocalState st2;
  auto forged = st2.ledger(path, "s1");
  ASSERT_TRUE(forged.has_value());
  EXPECT_EQ((*forged)->call("c1").decision, "");
  ASSERT_EQ(::stat((state + "/executor-turns.unreadable").c_str(), &sb), 0);
}

TEST_F(LedgerTest, ChangesFromManyTasksAllLandInOrder) {
  auto l = open("s1");
  ASSERT_TRUE(l->begin("t1", false).has_value());
  // Writes run outside the state lock; each carries the whole state as it
  // is when it begins, one write at a time, so the last one to land holds
  // every change.
  constexpr int tasks = 6, each = 15;
  std::vector<std::thread> ts;
  for (int i = 0; i < tasks; ++i) {
    ts.emplace_back([l, i] {
      for (int k = 0; k < each; ++k) {
        const std::string id = std::to_string(i) + "." + std::to_string(k);
        EXPECT_FALSE(l->markInputBegun(id));
        EXPECT_FALSE(l->update("t1", "c" + id, [](AcpCallState& c) { c.phase = "started"; }));
        EXPECT_FALSE(l->markInputDone(id));
      }
    });
  }
  for (auto& t : ts) t.join();
  // A fresh cache reads the same state back from file and journal; its
  // first write is the whole file.
  LocalState other;
  auto again = open("s1", &other);
  EXPECT_TRUE(again->inputDone("5." + std::to_string(each - 1)));
  EXPECT_EQ(again->call("c0.0").phase, "started");
  ASSERT_FALSE(again->markInputDone("0.0"));
  AcpLedgerState onDisk;
  ASSERT_FALSE(decodeLedgerState(readFile(file("s1")), onDisk));
  EXPECT_EQ(onDisk.inputs.size(), size_t{tasks * each});
  EXPECT_EQ(onDisk.begun.size(), size_t{tasks * each});
  EXPECT_EQ(onDisk.calls.size(), size_t{tasks * each});
  EXPECT_EQ(encodeLedgerState(onDisk), readFile(file("s1")));
}

TEST_F(LedgerTest, TheJournalHoldsChangesUntilItOutgrowsTheFile) {
  const std::string text(4096, 'r');
  const std::string journal = detail::ledgerJournalPath(file("s1"));
  {
    auto l = open("s1");
    ASSERT_TRUE(l->begin("t1", false).has_value());
    size_t wholeWrites = 0;
    auto size = std::filesystem::file_size(file("s1"));
    auto wrote = [&] {
      const auto now = std::filesystem::file_size(file("s1"));
      wholeWrites += now != size;
      size = now;
      // Bounded by the file's size (at least 64 KiB).
      EXPECT_LE(std::filesystem::file_size(journal), std::max<uintmax_t>(now, 64 << 10));
    };
    for (int i = 0; i < 150; i++) {
      const std::string id = "c" + std::to_string(i);
      ASSERT_FALSE(l->startCall("t1", rcall(id, "bash"), false).result);
      wrote();
      ASSERT_FALSE(l->update("t1", id, [&](AcpCallState& c) {
        c.phase = "done";
        c.text = text;
        c.running = false;
      }));
      wrote();
    }
    // The file is rewritten now and then, each time at about twice its size.
    EXPECT_GE(wholeWrites, 3u);
    EXPECT_LE(wholeWrites, 20u);
  }
  // Read back: every call, whether in the file or the journal.
  auto readBack = [&] {
    LocalState st;
    auto l = open("s1", &st);
    int done = 0;
    for (int i = 0; i < 150; i++) done += l->call("c" + std::to_string(i)).text == text;
    return done;
  };
  EXPECT_EQ(readBack(), 150);
  // A last line cut short by a crash is left out; the lines before it count.
  {
    auto l = open("s1");
    ASSERT_FALSE(l->markInputDone("in_1"));
    ASSERT_FALSE(l->markInputDone("in_2"));
    state.forgetLedgers("s1");
  }
  std::filesystem::resize_file(journal, std::filesystem::file_size(journal) - 3);
  {
    LocalState st;
    auto l = open("s1", &st);
    EXPECT_TRUE(l->inputDone("in_1"));
    EXPECT_FALSE(l->inputDone("in_2"));
    EXPECT_EQ(l->call("c149").text, text);
  }
  // A journal naming another file is not applied to this one.
  {
    auto l = open("s1");
    ASSERT_FALSE(l->markInputDone("in_3"));  // the whole file, after a load
    ASSERT_FALSE(l->markInputDone("in_4"));  // the journal
    state.forgetLedgers("s1");
  }
  const std::string lines = readFile(journal);
  ASSERT_NE(lines.find("in_4"), std::string::npos);
  writeFile(file("s1"), R"({"session_id":"s1","turn_id":"t1"})");
  writeFile(journal, lines);
  {
    LocalState st;
    auto l = open("s1", &st);
    EXPECT_FALSE(l->inputDone("in_4"));
    EXPECT_EQ(l->call("c1").phase, "");
  }
  EXPECT_TRUE(logged().empty());
}

// A writer killed at any point: the ledger reads back whole, with every
// change it had acknowledged.
TEST_F(LedgerTest, AKilledWriterLeavesAReadableLedger) {
  const std::string text(2048, 'k');
  std::mt19937 rng(57);
  std::vector<std::string> acked;
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(round);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      LocalState st;
      auto l = st.ledger(file("s1"), "s1");
      if (!l || !(*l)->begin("t1", false)) _exit(1);
      for (int i = 0;; i++) {
        const std::string id = std::to_string(round) + "." + std::to_string(i);
        if ((*l)->startCall("t1", rcall(id, "bash"), false).result) _exit(1);
        if ((*l)->update("t1", id, [&](AcpCallState& c) {
              c.phase = "done";
              c.text = text;
              c.running = false;
            }))
          _exit(1);
        if ((*l)->markInputDone(id)) _exit(1);
        if (::write(p[1], &i, sizeof i) != sizeof i) _exit(1);
      }
    }
    ::close(p[1]);
    // Killed after some acknowledged calls, a little into the next one.
    const int upTo = std::uniform_int_distribution<int>(3, 30)(rng);
    int last = -1, got = 0;
    while (last < upTo && ::read(p[0], &got, sizeof got) == sizeof got) last = got;
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << status;
    while (::read(p[0], &got, sizeof got) == sizeof got) last = got;
    ::close(p[0]);
    for (int i = 0; i <= last; i++) acked.push_back(std::to_string(round) + "." + std::to_string(i));
    LocalState st;
    auto l = open("s1", &st);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->turnID(), "t1");
    size_t missing = 0;
    for (const auto& id : acked) missing += !(l->inputDone(id) && l->call(id).text == text);
    EXPECT_EQ(missing, 0u);
    EXPECT_FALSE(std::filesystem::exists(file("s1") + ".unreadable"));
  }
}

TEST_F(LedgerTest, ForgetKeepsFilesAndDropDeletesThem) {
  auto a = open("s1");
  auto b = open("s2");
  ASSERT_TRUE(a->begin("t1", false).has_value());
  ASSERT_TRUE(b->begin("t1", false).has_value());
  EXPECT_EQ(open("s1"), a);
  state.forgetLedgers("s1");
  EXPECT_TRUE(std::filesystem::exists(file("s1")));
  auto a2 = open("s1");
  EXPECT_NE(a2, a);
  EXPECT_EQ(a2->turnID(), "t1");
  state.dropLedgers("s1");
  EXPECT_FALSE(std::filesystem::exists(file("s1")));
  EXPECT_TRUE(std::filesystem::exists(file("s2")));
  EXPECT_EQ(open("s2"), b);
  EXPECT_FALSE(detail::removeLedgerFile(file("s1")));
}

TEST_F(LedgerTest, TheCoreForgetsLedgersOnSuspendAndDropsThemOnClose) {
  auto core = NewCore({.WorkRoot = dir.Join("work")});
  ASSERT_TRUE(core.has_value()) << core.error().message();
  auto a = (*core)->ledgers().ledger(file("s1"), "s1").value();
  ASSERT_TRUE(a->begin("t1", false).has_value());
  (*core)->suspendLocalSession("s1");
  EXPECT_TRUE(std::filesystem::exists(file("s1")));
  auto b = (*core)->ledgers().ledger(file("s1"), "s1").value();
  EXPECT_NE(a, b);
  EXPECT_EQ(b->turnID(), "t1");
  (*core)->closeLocalSession("s1");
  EXPECT_FALSE(std::filesystem::exists(file("s1")));
}

TEST_F(LedgerTest, ADroppedLedgerStaysGone) {
  // Dropped while cached, and while a task still holds a ledger the cache
  // forgot (a suspended session closed later): neither writes again.
  for (bool forgotten : {false, true}) {
    SCOPED_TRACE(forgotten ? "forgotten first" : "cached");
    auto l = open("s1");
    ASSERT_TRUE(l->begin("t1", false).has_value());
    ASSERT_FALSE(l->decide("t1", "c1", "allow", "i1", "bash", {}));
    if (forgotten) state.forgetLedgers("s1");
    state.dropLedgers("s1");
    EXPECT_FALSE(std::filesystem::exists(file("s1")));
    // Late acknowledgements of the closed session are refused.
    EXPECT_TRUE(base::Is(l->update("t1", "c1", [](AcpCallState& c) { c.reported = true; }), errLedgerDropped));
    EXPECT_TRUE(base::Is(l->markInputDone("in1"), errLedgerDropped));
    EXPECT_TRUE(base::Is(l->begin("t2", false).error(), errLedgerDropped));
    EXPECT_FALSE(std::filesystem::exists(file("s1")));
    // The same ids start afresh, without the old approval.
    auto again = open("s1");
    ASSERT_NE(again, l);
    EXPECT_EQ(again->turnID(), "");
    ASSERT_TRUE(again->begin("t1", false).has_value());
    EXPECT_EQ(again->call("c1").decision, "");
    EXPECT_FALSE(again->markInputDone("in1"));
    EXPECT_TRUE(std::filesystem::exists(file("s1")));
    state.dropLedgers("s1");
  }
}

// Opens the session's ledger in a child process: its exit status is 0 when
// opened, 2 when refused as in use, 1 otherwise.
int openInChild(const std::string& path, const std::string& sid) {
  pid_t pid = ::fork();
  if (pid == 0) {
    LocalState other;
    auto l = other.ledger(path, sid);
    if (l) _exit((*l)->begin("child", false).has_value() ? 0 : 1);
    _exit(base::Is(l.error(), errLedgerInUse) &&
                  l.error().message().find("session " + sid) != std::string::npos
              ? 2
              : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(LedgerTest, AnotherProcessIsRefusedWhileTheLedgerLives) {
  auto l = open("s1");
  ASSERT_TRUE(l->begin("t1", false).has_value());
  EXPECT_EQ(openInChild(file("s1"), "s1"), 2);
  // Still refused while only a task holds the ledger the cache forgot.
  state.forgetLedgers("s1");
  EXPECT_EQ(openInChild(file("s1"), "s1"), 2);
  // Another session's ledger is its own.
  EXPECT_EQ(openInChild(file("s2"), "s2"), 0);
  // In this process the path's lock is shared: a second cache opens it.
  LocalState other;
  auto same = open("s1", &other);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->turnID(), "t1");
  // Once no ledger of the path lives here, another process may take it.
  l.reset();
  same.reset();
  EXPECT_EQ(openInChild(file("s1"), "s1"), 2) << "the second cache still holds it";
  other.forgetLedgers("s1");
  EXPECT_EQ(openInChild(file("s1"), "s1"), 0);
  EXPECT_EQ(open("s1")->turnID(), "child");
  // A dropped ledger's lock goes with its file.
  state.dropLedgers("s1");
  EXPECT_EQ(openInChild(file("s1"), "s1"), 0);
}

}  // namespace
}  // namespace qevexecutor
