// Starts of agent commands that carry a write approval: the checks of the
// approval, and the pending start that repeats, reads and terminations see
// while the launch hook waits for the person's answer.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/signals.h"
#include "qev-executor-sdk/channel/messages.h"
#include "qev-executor-sdk/core/launch.h"
#include "qev-executor-sdk/process/process_capability.h"
#include "qev-executor-sdk/testing/process_testing.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using testing::ProcessTest;

const bool processWriteApprovalSigpipe = (base::IgnoreSigpipe(), true);

bool approvalEventually(const std::function<bool()>& cond, base::Duration limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

base::Error refusal(const std::string& reason, const std::string& message) {
  return NewRPCError(-32001, message, JSONRPCErrorData{.Reason = reason});
}

// A launch hook that holds every launch with a write approval until the
// test answers it (or the launch's context ends), unless `decide` answers
// at once.
class heldLaunches {
 public:
  std::function<std::optional<base::Result<LaunchSpec>>(const LaunchRequest&)> decide;
  // Ordinary starts with these ids are held too, answered as "plain:" + id.
  std::set<std::string> holdPlain;

  LaunchFunc hook() {
    return [this](const base::Context& ctx, const LaunchRequest& req) { return launch(ctx, req); };
  }
  void answer(const std::string& id, base::Result<LaunchSpec> r) {
    std::lock_guard lk(mu_);
    answers_.insert_or_assign(id, std::move(r));
    cv_.Broadcast();
  }
  int calls(const std::string& id) {
    std::lock_guard lk(mu_);
    return calls_[id];
  }
  int waiting() {
    std::lock_guard lk(mu_);
    return waiting_;
  }
  std::optional<LaunchRequest> last() {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  base::Result<LaunchSpec> launch(const base::Context& ctx, const LaunchRequest& req) {
    // Only a write asks the person.
    if (!req.WriteApproval && !holdPlain.contains(req.ProcessID)) return LaunchSpec{};
    const std::string key = req.WriteApproval ? req.ProcessID : "plain:" + req.ProcessID;
    if (decide && req.WriteApproval) {
      if (auto now = decide(req)) {
        std::lock_guard lk(mu_);
        ++calls_[req.ProcessID];
        last_ = req;
        return std::move(*now);
      }
    }
    // Registered before the lock is taken: the callback takes it.
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.Broadcast();
    });
    std::lock_guard lk(mu_);
    ++calls_[key];
    last_ = req;
    ++waiting_;
    while (!answers_.contains(key) && !ctx.Done()) cv_.Wait(mu_);
    --waiting_;
    if (auto it = answers_.find(key); it != answers_.end()) {
      auto r = std::move(it->second);
      answers_.erase(it);
      return r;
    }
    return refusal("session_stopped", "This task was stopped on this computer (session_stopped).");
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::map<std::string, base::Result<LaunchSpec>> answers_ GUARDED_BY(mu_);
  std::map<std::string, int> calls_ GUARDED_BY(mu_);
  int waiting_ GUARDED_BY(mu_) = 0;
  std::optional<LaunchRequest> last_ GUARDED_BY(mu_);
};

class WriteApprovalTest : public testing::ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    startProcesses([&](ProcessOptions& o) {
      o.Launch = launches.hook();
      o.BashWriteApproval = true;
    });
  }
  // An agent command of session s1 asking to write its workspace.
  static json::Value agentStart(const std::string& id, const std::string& reason = "update the lock file") {
    return {{"process_id", id},
            {"argv", {"sh", "-c", "echo wrote"}},
            {"metadata", {{"agent_session_id", "s1"}, {"tool_call_id", "tc-" + id}}},
            {"write_approval", {{"scope", "workspace"}, {"reason", reason}}}};
  }
  // Sends a start and waits until its launch is held.
  std::string sendHeld(const json::Value& params, int calls = 1) {
    auto q = nextID();
    send(q, "process.start", params);
    const std::string id = params["process_id"];
    EXPECT_TRUE(approvalEventually([&] { return launches.calls(id) >= calls; })) << id;
    return q;
  }

  heldLaunches launches;
};

TEST_F(WriteApprovalTest, RefusesMalformedApprovals) {
  launches.decide = [](const LaunchRequest&) { return std::optional<base::Result<LaunchSpec>>(LaunchSpec{}); };
  const std::string reason501(501, 'r');
  struct tc {
    std::string name;
    std::function<void(json::Value&)> edit;  // of agentStart("w")
    std::string message;
  };
  std::vector<tc> cases = {
      {"null", [](json::Value& p) { p["write_approval"] = nullptr; }, "write_approval must be an object"},
      {"null on a plain command",
       [](json::Value& p) {
         p.erase("metadata");
         p["write_approval"] = nullptr;
       },
       "write_approval must be an object"},
      {"extra key", [](json::Value& p) { p["write_approval"]["Scope"] = "file"; }, "unexpected write_approval field"},
      {"stdin open", [](json::Value& p) { p["stdin"] = "open"; },
       "write_approval requires an agent command with closed stdin"},
      {"initiator", [](json::Value& p) { p["metadata"]["initiator"] = "user"; },
       "write_approval requires an agent command with closed stdin"},
      {"another agent session", [](json::Value& p) { p["metadata"]["agent_session_id"] = "s2"; },
       "write_approval requires an agent command with closed stdin"},
      {"no tool call", [](json::Value& p) { p["metadata"].erase("tool_call_id"); },
       "write_approval requires an agent command with closed stdin"},
      {"pty", [](json::Value& p) { p["io_mode"] = "pty"; }, "write_approval requires an agent command with closed stdin"},
      {"blank reason", [](json::Value& p) { p["write_approval"]["reason"] = " \t "; },
       "write_approval.reason must be a short explanation"},
      {"501-byte reason", [&](json::Value& p) { p["write_approval"]["reason"] = reason501; },
       "write_approval.reason must be a short explanation"},
      {"line feed in reason", [](json::Value& p) { p["write_approval"]["reason"] = "two\nlines"; },
       "write_approval.reason must be a short explanation"},
      {"C1 control in reason", [](json::Value& p) { p["write_approval"]["reason"] = "next\xC2\x85line"; },
       "write_approval.reason must be a short explanation"},
      {"relative path",
       [](json::Value& p) { p["write_approval"] = {{"scope", "file"}, {"path", "a/b"}, {"reason", "r"}}; },
       "write_approval.path must be an absolute file path"},
      {"empty file path", [](json::Value& p) { p["write_approval"] = {{"scope", "file"}, {"reason", "r"}}; },
       "write_approval.path must be an absolute file path"},
      {"workspace with empty path", [](json::Value& p) { p["write_approval"]["path"] = ""; },
       "write_approval.path is only for file scope"},
      {"folder scope", [](json::Value& p) { p["write_approval"]["scope"] = "folder"; },
       "write_approval.scope must be file or workspace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = agentStart("w");
    c.edit(p);
    auto err = errorOf(rpc("process.start", p));
    EXPECT_EQ(err.value("code", 0), -32602);
    EXPECT_EQ(err.value("message", ""), c.message);
    EXPECT_FALSE(err.contains("data"));
  }
  EXPECT_EQ(launches.calls("w"), 0);
  EXPECT_EQ(rpc("process.list", json::Value::object())["result"]["processes"], json::Value::array());

  // The limits themselves pass: a 500-byte reason, an empty stdin, a file
  // path; the hook receives the approval.
  auto p = agentStart("ok", std::string(500, 'r'));
  p["stdin"] = "";
  p["wait_ms"] = 10000;
  EXPECT_EQ(rpc("process.start", p)["result"]["state"], "exited");
  p = agentStart("file");
  p["write_approval"] = {{"scope", "file"}, {"path", "/tmp/x"}, {"reason", "  fix  "}};
  EXPECT_TRUE(rpc("process.start", p).contains("result"));
  auto seen = launches.last();
  ASSERT_TRUE(seen && seen->WriteApproval);
  EXPECT_EQ(seen->WriteApproval->Scope, "file");
  EXPECT_EQ(seen->WriteApproval->Path, "/tmp/x");
  EXPECT_EQ(seen->WriteApproval->Reason, "  fix  ");
}

TEST_F(ProcessTest, WriteApprovalsNeedSupportAndAHook) {
  startProcesses([](ProcessOptions& o) { o.BashWriteApproval = true; });
  json::Value p = {{"process_id", "w"},
                   {"argv", {"true"}},
                   {"metadata", {{"agent_session_id", "s1"}, {"tool_call_id", "t"}}},
                   {"write_approval", {{"scope", "workspace"}, {"reason", "r"}}}};
  auto err = errorOf(rpc("process.start", p));
  EXPECT_EQ(err["code"], -32012);
  EXPECT_EQ(err["message"], "write approval is not supported by this executor");
  EXPECT_EQ(err["data"], (json::Value{{"capability", "process.write_approval"}}));
}

TEST_F(WriteApprovalTest, RepeatsJoinThePendingStart) {
  auto first = sendHeld(agentStart("a"));
  auto again = nextID();
  send(again, "process.start", agentStart("a"));
  // While the hook waits the table answers other requests.
  auto read = errorOf(rpc("process.read", {{"process_id", "a"}, {"stream", "stdout"}, {"cursor", 0}}));
  EXPECT_EQ(read["code"], -32001);
  EXPECT_EQ(read["message"], "Waiting for the write approval of the original command.");
  EXPECT_EQ(read["data"], (json::Value{{"reason", "permission_recovery_required"}}));
  EXPECT_EQ(rpc("process.list", json::Value::object())["result"]["processes"], json::Value::array());
  EXPECT_EQ(start("plain", {"true"}, {{"wait_ms", 10000}})["result"]["state"], "exited");
  EXPECT_EQ(errorOf(rpc("process.interrupt", {{"process_id", "a"}}))["code"], -32002);
  // Another reason under the same id is another start.
  auto conflict = errorOf(rpc("process.start", agentStart("a", "something else")));
  EXPECT_EQ(conflict["code"], -32013);
  EXPECT_EQ(conflict["message"], "conflict");
  EXPECT_EQ(conflict["data"], (json::Value{{"reason", "process_id_spec_mismatch"}}));
  EXPECT_EQ(answered(first), 0u);
  EXPECT_EQ(answered(again), 0u);

  launches.answer("a", LaunchSpec{});
  auto owner = answer(first)["result"];
  auto replay = answer(again)["result"];
  ASSERT_TRUE(owner.contains("pid")) << owner.dump();
  EXPECT_EQ(replay["pid"], owner["pid"]);
  EXPECT_EQ(replay["process_id"], "a");
  EXPECT_EQ(launches.calls("a"), 1);
  EXPECT_EQ(readAll("a"), "wrote\n");
  // Once started, a repeat answers the process without asking again.
  auto later = agentStart("a");
  later["wait_ms"] = 10000;
  EXPECT_EQ(rpc("process.start", later)["result"]["state"], "exited");
  EXPECT_EQ(launches.calls("a"), 1);
}

// An ordinary start that was still preparing when a write start took its id
// does not take the id from it: the approved command is the one that runs.
TEST_F(WriteApprovalTest, APendingWriteStartKeepsItsIDFromOrdinaryStarts) {
  launches.holdPlain = {"w"};
  auto plain = nextID();
  send(plain, "process.start", {{"process_id", "w"}, {"argv", {"sh", "-c", "echo plain"}}});
  ASSERT_TRUE(approvalEventually([&] { return launches.calls("plain:w") == 1; }));
  auto write = sendHeld(agentStart("w"));
  launches.answer("plain:w", LaunchSpec{});
  auto refused = errorOf(answer(plain));
  EXPECT_EQ(refused["code"], -32013);
  EXPECT_EQ(refused["data"], (json::Value{{"reason", "process_id_spec_mismatch"}}));
  launches.answer("w", LaunchSpec{});
  ASSERT_TRUE(answer(write)["result"].contains("pid"));
  EXPECT_EQ(readAll("w"), "wrote\n");
}

TEST_F(WriteApprovalTest, ARefusalIsEveryRepeatsAnswer) {
  auto first = sendHeld(agentStart("d"));
  auto again = nextID();
  send(again, "process.start", agentStart("d"));
  launches.answer("d", refusal("local_confirmation_denied", "You declined this command's write request."));
  const json::Value denied = {{"code", -32001},
                              {"message", "You declined this command's write request."},
                              {"data", {{"reason", "local_confirmation_denied"}}}};
  EXPECT_EQ(errorOf(answer(first)), denied);
  EXPECT_EQ(errorOf(answer(again)), denied);
  EXPECT_EQ(errorOf(rpc("process.start", agentStart("d"))), denied);
  EXPECT_EQ(errorOf(rpc("process.read", {{"process_id", "d"}, {"stream", "stderr"}, {"cursor", 0}})), denied);
  EXPECT_EQ(launches.calls("d"), 1);
  // The id stays taken by the refused start.
  EXPECT_EQ(errorOf(rpc("process.start", agentStart("d", "other")))["code"], -32013);
  EXPECT_EQ(errorOf(start("d", {"true"}))["code"], -32013);
}

TEST_F(WriteApprovalTest, TerminateCancelsAPendingStart) {
  auto first = sendHeld(agentStart("t"));
  auto killed = rpc("process.terminate", {{"process_id", "t"}})["result"];
  EXPECT_EQ(killed, (json::Value{{"process_id", "t"},
                                 {"state", "killed"},
                                 {"cursors", {{"stdout", 0}, {"stderr", 0}}},
                                 {"exit_code", nullptr},
                                 {"exit_signal", nullptr},
                                 {"accepted", true}}));
  const json::Value cancelled = {{"code", -32001},
                                 {"message", "The command was cancelled before it started."},
                                 {"data", {{"reason", "local_confirmation_cancelled"}}}};
  EXPECT_EQ(errorOf(answer(first)), cancelled);
  EXPECT_EQ(errorOf(rpc("process.start", agentStart("t"))), cancelled);
  // A terminate of the ended start still answers killed.
  EXPECT_EQ(rpc("process.terminate", {{"process_id", "t"}})["result"]["state"], "killed");
  EXPECT_EQ(launches.calls("t"), 1);
  EXPECT_TRUE(statuses("t").empty());

  // The cancellation wins over an approval that arrives with it.
  auto late = sendHeld(agentStart("late"));
  rpc("process.terminate", {{"process_id", "late"}});
  launches.answer("late", LaunchSpec{});
  EXPECT_EQ(errorOf(answer(late)), cancelled);
  EXPECT_EQ(errorOf(rpc("process.read", {{"process_id", "late"}, {"stream", "stdout"}, {"cursor", 0}})), cancelled);
}

TEST_F(WriteApprovalTest, RecoveryRequiredAsksAfresh) {
  auto first = sendHeld(agentStart("r"));
  launches.answer("r", refusal("permission_recovery_required", "Screen recording needs the person's consent."));
  auto err = errorOf(answer(first));
  EXPECT_EQ(err["data"], (json::Value{{"reason", "permission_recovery_required"}}));
  // Nothing is remembered: the next start asks again, and may start.
  EXPECT_EQ(errorOf(rpc("process.read", {{"process_id", "r"}, {"stream", "stdout"}, {"cursor", 0}}))["code"], -32002);
  auto second = sendHeld(agentStart("r"), 2);
  launches.answer("r", LaunchSpec{});
  EXPECT_TRUE(answer(second).contains("result"));
  EXPECT_EQ(readAll("r"), "wrote\n");
}

TEST_F(WriteApprovalTest, PendingStartsAreLimitedAndEndWithTheSession) {
  std::vector<std::string> owners;
  for (int i = 0; i < 64; ++i) {
    auto q = nextID();
    send(q, "process.start", agentStart("p" + std::to_string(i)));
    owners.push_back(q);
  }
  ASSERT_TRUE(approvalEventually([&] { return launches.waiting() == 64; }));
  auto err = errorOf(rpc("process.start", agentStart("p64")));
  EXPECT_EQ(err["code"], -32009);
  EXPECT_EQ(err["message"], "too many pending write approvals");
  EXPECT_EQ(err["data"], (json::Value{{"retryable", true}}));
  // Ordinary starts are not held back by them.
  EXPECT_EQ(start("plain", {"true"}, {{"wait_ms", 10000}})["result"]["state"], "exited");

  EXPECT_EQ(rpc("session.stop", {{"session_id", "s1"}})["result"]["stopped"], true);
  for (const auto& q : owners) {
    SCOPED_TRACE(q);
    EXPECT_EQ(errorOf(answer(q))["data"], (json::Value{{"reason", "local_confirmation_cancelled"}}));
  }
}

TEST_F(WriteApprovalTest, AThrowingLaunchStillEndsTheStart) {
  launches.decide = [](const LaunchRequest&) -> std::optional<base::Result<LaunchSpec>> {
    throw std::runtime_error("hook broke");
  };
  EXPECT_EQ(errorOf(rpc("process.start", agentStart("x")))["code"], -32603);
  // The start was finished on the way out: a repeat answers at once.
  auto again = errorOf(rpc("process.start", agentStart("x")));
  EXPECT_EQ(again["code"], -32603);
  EXPECT_EQ(again["message"], "internal error");
}

TEST_F(WriteApprovalTest, RemembersTheLast1024Failures) {
  launches.decide = [](const LaunchRequest&) -> std::optional<base::Result<LaunchSpec>> {
    return base::Result<LaunchSpec>(refusal("local_confirmation_denied", "You declined this command's write request."));
  };
  for (int i = 0; i < 1025; ++i) {
    auto r = rpc("process.start", agentStart("f" + std::to_string(i)));
    ASSERT_EQ(errorOf(r)["code"], -32001) << i;
  }
  // f0 was pushed out: it asks again; f1 is still remembered.
  EXPECT_EQ(errorOf(rpc("process.start", agentStart("f1")))["code"], -32001);
  EXPECT_EQ(launches.calls("f1"), 1);
  launches.decide = nullptr;
  auto again = sendHeld(agentStart("f0"), 2);
  launches.answer("f0", LaunchSpec{});
  EXPECT_TRUE(answer(again).contains("result"));
}

}  // namespace
}  // namespace qevexecutor
