// The platform's side of the agent protocol on a FakeExecutor channel: sends
// turn.start, turn.input and turn.cancel to the client, records every
// session.event and session.event_delta, and answers each session.event as
// scripted (acknowledge, an error with data, hang, drop the connection).
//
//   testsupport::FakeAgentPlatform pf(*fx);
//   pf.Queue({.Kind = EventAnswer::Error, .Code = -32603});   // the next event's answer
//   auto r = pf.Call("turn.start", params, 5s);
//   pf.WaitAcked([](auto& evs) { return evs.size() >= 3; }, 5s);
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "testsupport/fake_executor.h"

namespace testsupport {

// One scripted answer to a session.event.
struct EventAnswer {
  enum KindT { Ack, Error, Hang, Drop };
  KindT Kind = Ack;
  int64_t Code = 0;
  std::string Message = "scripted";
  std::string DataJSON;  // the error's "data" object, raw; empty for none
};

// One session.event (or delta) as the platform saw it.
struct RecordedEvent {
  std::string SessionID, TurnID, EventID, Type;
  int64_t Sequence = 0;
  base::json::Value Event;  // the event object (the delta's params for deltas)
};

class FakeAgentPlatform {
 public:
  explicit FakeAgentPlatform(FakeExecutor& fx);
  ~FakeAgentPlatform();
  FakeAgentPlatform(const FakeAgentPlatform&) = delete;
  FakeAgentPlatform& operator=(const FakeAgentPlatform&) = delete;

  // Answers used, in order, before the script.
  void Queue(EventAnswer a);
  // Decides the answer when no queued one is left (default: acknowledge).
  // attempt counts the earlier deliveries of the same event id.
  using Script = std::function<EventAnswer(const RecordedEvent& ev, int attempt)>;
  void SetScript(Script s);

  struct Reply {
    std::optional<base::json::Value> Result;
    std::optional<base::json::Value> Error;  // the error object
  };
  // Sends one request on the latest control channel and waits for its answer.
  std::optional<Reply> Call(const std::string& method, const base::json::Value& params, base::Duration timeout);

  std::vector<RecordedEvent> Attempts() const;  // every session.event received
  std::vector<RecordedEvent> Acked() const;     // those acknowledged, in order
  std::vector<RecordedEvent> Deltas() const;
  // Waits until pred holds over the acknowledged events.
  bool WaitAcked(const std::function<bool(const std::vector<RecordedEvent>&)>& pred, base::Duration timeout);
  bool WaitAttempts(size_t n, base::Duration timeout);
  bool WaitDeltas(size_t n, base::Duration timeout);

  // ---- The client's other requests (interaction.request, session.history, ...) ----
  struct RecordedRequest {
    std::string Method;
    base::json::Value Params;
    base::json::Value ID;
  };
  struct RequestAnswer {
    enum KindT { Pass, Reply, Error, Hang, Drop };
    KindT Kind = Pass;  // Pass: the default answer below, else the executor's own handling
    base::json::Value Value = base::json::Value::object();  // the result of Reply (and Pass)
    int64_t Code = 0;
    std::string Message = "scripted";
    // Requests the platform sends right after this answer, on the same
    // channel, without waiting for theirs (their answers are dropped).
    std::vector<std::pair<std::string, base::json::Value>> Then;
  };
  // Decides the answer of every request that is not session.event; attempt
  // counts the earlier requests with the same method and params. Without a
  // decision, interaction.request, interaction.cancel and session.ended are
  // answered {"accepted":true}.
  using RequestScript = std::function<RequestAnswer(const RecordedRequest& req, int attempt)>;
  void SetRequestScript(RequestScript s);
  // The requests of one method received so far, in order.
  std::vector<RecordedRequest> Requests(const std::string& method) const;
  bool WaitRequests(const std::string& method, size_t n, base::Duration timeout);
  // Answers a request the script left hanging (on the latest channel).
  bool AnswerLater(const RecordedRequest& req, const RequestAnswer& a);

 private:
  struct State;
  FakeExecutor& fx_;
  std::shared_ptr<State> st_;
};

}  // namespace testsupport
