// A small stand-in for the desktop control gate, served as a client's
// "screen.control" handler: it decodes the params as the typed request
// adapter does, checks the machine id and the input key, answers grants,
// renewals, releases and handbacks (each as scripted), refuses any other
// action as not current, and logs every refusal through the client's log
// hook in the gate's fixed form, before it answers.
//
//   auto gate = std::make_shared<testing::TestDesktopGate>();
//   client.ServeDesktopControl(gate->Handler(client, "m1"));
//   gate->Reject("grant", "lease_expired", 1200);   // the next grant
//   gate->Hold();                                    // answer only on Release()
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/rpc_codes.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/channel/client_impl.h"
#include "qev-executor-sdk/channel/records.h"
#include "qev-executor-sdk/channel/transport.h"

namespace qevexecutor::testing {

inline constexpr std::string_view GateNotCurrent = "desktop_control_not_current";

class TestDesktopGate {
 public:
  // The next command of this action is refused: with a rejection reason the
  // answer's message is reason and the log line carries remaining_ms; with
  // unclassified the message is text and the line says "unclassified".
  void Reject(const std::string& action, const std::string& reason, int64_t remainingMS) {
    std::lock_guard lk(mu_);
    script_[action].push_back({.reason = reason, .remaining = remainingMS});
  }
  void Fail(const std::string& action, const std::string& text) {
    std::lock_guard lk(mu_);
    script_[action].push_back({.text = text});
  }
  // Commands received from now on wait, after their log line, until Release.
  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    cv_.Broadcast();
  }
  // Every command the handler decoded, in order.
  std::vector<DesktopControlCommand> Received() {
    std::lock_guard lk(mu_);
    return received_;
  }
  bool WaitReceived(size_t n, base::Duration limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::lock_guard lk(mu_);
    while (received_.size() < n)
      if (!cv_.WaitUntil(mu_, until)) return false;
    return true;
  }

  // The handler for client c, whose machine id is machineID. It holds the
  // gate's state, not the test.
  static RequestHandler Handler(const std::shared_ptr<TestDesktopGate>& gate, Client& c, std::string machineID) {
    Client* client = &c;  // the client owns the handler
    return [gate, client, machineID](const base::Context&,
                                     const base::json::RawValue& raw) -> base::Result<base::json::Value> {
      DesktopControlCommand cmd;
      base::Error err;
      if (raw.empty()) {
        err = base::New("params are missing");
      } else if (auto v = raw.Parse(MaxChannelMessage); !v) {
        err = v.error();
      } else {
        err = DecodeJSON(*v, cmd);
      }
      if (err) return NewRPCError(base::rpc::InvalidParams, "invalid params: " + err.message());
      return gate->serve(*client, machineID, cmd);
    };
  }

 private:
  struct Answer {
    std::string reason;  // a rejection, else
    int64_t remaining = 0;
    std::string text;  // an unclassified error; both empty: accepted
  };

  base::Result<base::json::Value> serve(Client& c, const std::string& machineID, const DesktopControlCommand& cmd) {
    Answer a;
    bool known = cmd.Action == "grant" || cmd.Action == "renew" || cmd.Action == "release" || cmd.Action == "handback";
    if (known) {
      std::lock_guard lk(mu_);
      auto& q = script_[cmd.Action];
      if (!q.empty()) {
        a = q.front();
        q.pop_front();
      }
    }
    base::Result<base::json::Value> out = base::json::Value{{"accepted", true}};
    if (cmd.MachineID != machineID) {
      out = NewRPCError(base::rpc::InvalidParams, "invalid_control_binding");
    } else if ((cmd.Action == "grant" || cmd.Action == "renew") &&
               base::Base64Decode(cmd.InputKey, base::Base64Encoding::RawURL).value_or("").size() != 32) {
      out = NewRPCError(base::rpc::InternalError, std::string(GateNotCurrent));
    } else {
      std::string word = known ? cmd.Action : "unsupported";
      if (!known) a = {.reason = std::string(GateNotCurrent), .remaining = 0};
      if (!a.reason.empty()) {
        detail::ClientTestAccess::Log(c, LogWarn,
                                      fmt::format("desktop control rejected action={} reason={} remaining_ms={}",
                                                  word, a.reason, a.remaining));
        out = NewRPCError(base::rpc::InternalError, a.reason, JSONRPCErrorData{.Reason = a.reason});
      } else if (!a.text.empty()) {
        detail::ClientTestAccess::Log(c, LogWarn,
                                      fmt::format("desktop control rejected action={} reason=unclassified", word));
        out = NewRPCError(base::rpc::InternalError, a.text);
      }
    }
    // Received once its log line is written, so a test that saw it received
    // may move time on.
    std::lock_guard lk(mu_);
    received_.push_back(cmd);
    cv_.Broadcast();
    while (hold_) cv_.Wait(mu_);
    return out;
  }

  base::Mutex mu_;
  base::CondVar cv_;
  bool hold_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::deque<Answer>> script_ GUARDED_BY(mu_);
  std::vector<DesktopControlCommand> received_ GUARDED_BY(mu_);
};

}  // namespace qevexecutor::testing
