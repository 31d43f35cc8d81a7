#include "testsupport/fake_agent_platform.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/mutex.h"

namespace testsupport {

namespace json = base::json;

struct FakeAgentPlatform::State {
  using RequestScript = FakeAgentPlatform::RequestScript;
  using RecordedRequest = FakeAgentPlatform::RecordedRequest;
  using RequestAnswer = FakeAgentPlatform::RequestAnswer;

  base::Mutex mu;
  base::CondVar cv;
  std::deque<EventAnswer> queued GUARDED_BY(mu);
  Script script GUARDED_BY(mu);
  std::map<std::string, int> attempts GUARDED_BY(mu);  // by event id
  std::vector<RecordedEvent> all GUARDED_BY(mu), acked GUARDED_BY(mu), deltas GUARDED_BY(mu);
  std::map<std::string, Reply> replies GUARDED_BY(mu);  // by request id
  uint64_t nextID GUARDED_BY(mu) = 0;

  static std::string str(const json::Value& v, const char* key) {
    const json::Value* m = json::Member(v, key);
    return m && m->is_string() ? m->get<std::string>() : std::string();
  }

  // The client's other requests.
  RequestScript requestScript GUARDED_BY(mu);
  std::vector<RecordedRequest> requests GUARDED_BY(mu);
  std::map<std::string, int> requestAttempts GUARDED_BY(mu);  // by method and params

  static void answer(FakeChannel& ch, const json::Value& id, const RequestAnswer& a) {
    std::string idText = json::Encode(id).value_or("null");
    switch (a.Kind) {
      case RequestAnswer::Pass:
      case RequestAnswer::Reply:
        (void)ch.Send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", idText,
                                  json::Encode(a.Value).value_or("{}")));
        break;
      case RequestAnswer::Error: {
        json::Value err{{"code", a.Code}, {"message", a.Message}};
        (void)ch.Send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{}}})", idText, json::Encode(err).value_or("{}")));
        break;
      }
      case RequestAnswer::Hang:
        break;
      case RequestAnswer::Drop:
        ch.Drop();
        break;
    }
    for (const auto& [method, params] : a.Then) {
      static std::atomic<uint64_t> posted{0};
      json::Value frame{
          {"jsonrpc", "2.0"}, {"id", fmt::format("post_{}", ++posted)}, {"method", method}, {"params", params}};
      if (auto text = json::Encode(frame)) (void)ch.Send(*text);
    }
  }

  bool onRequest(FakeChannel& ch, const std::string& method, const json::Value& params, const json::Value& id)
      EXCLUDES(mu) {
    RecordedRequest req{.Method = method, .Params = params, .ID = id};
    RequestAnswer a;
    {
      std::lock_guard lock(mu);
      int attempt = requestAttempts[method + " " + json::Encode(params).value_or("")]++;
      RequestScript s = requestScript;
      if (s) {
        base::MutexUnlock unlock(mu);
        a = s(req, attempt);
      }
      bool known = method == "interaction.request" || method == "interaction.cancel" || method == "session.ended";
      if (a.Kind == RequestAnswer::Pass && !known) return false;
      if (a.Kind == RequestAnswer::Pass) a.Value = json::Value{{"accepted", true}};
      requests.push_back(req);
      cv.Broadcast();
    }
    answer(ch, id, a);
    return true;
  }

  bool onFrame(FakeChannel& ch, std::string_view frame) EXCLUDES(mu) {
    auto v = json::Parse(frame, 64 << 20);
    if (!v || !v->is_object()) return false;
    const json::Value* method = json::Member(*v, "method");
    const json::Value* id = json::Member(*v, "id");
    if (!method) {
      // An answer to one of this platform's requests.
      if (id && id->is_string() && id->get<std::string>().starts_with("post_")) return true;  // not waited for
      if (!id || !id->is_string() || !id->get<std::string>().starts_with("plat_")) return false;
      Reply r;
      if (const json::Value* res = json::Member(*v, "result")) r.Result = *res;
      if (const json::Value* err = json::Member(*v, "error")) r.Error = *err;
      std::lock_guard lock(mu);
      replies[id->get<std::string>()] = std::move(r);
      cv.Broadcast();
      return true;
    }
    std::string m = method->is_string() ? method->get<std::string>() : "";
    const json::Value* params = json::Member(*v, "params");
    if (!params) return false;
    RecordedEvent ev;
    ev.SessionID = str(*params, "session_id");
    ev.TurnID = str(*params, "turn_id");
    ev.EventID = str(*params, "event_id");
    if (m == "session.event_delta") {
      ev.Type = str(*params, "event_type");
      ev.Event = *params;
      std::lock_guard lock(mu);
      deltas.push_back(std::move(ev));
      cv.Broadcast();
      return true;
    }
    if (m != "session.event" && id) return onRequest(ch, m, *params, *id);
    if (m != "session.event" || !id) return false;
    if (const json::Value* seq = json::Member(*params, "sequence"); seq && seq->is_number_integer())
      ev.Sequence = seq->get<int64_t>();
    if (const json::Value* e = json::Member(*params, "event")) {
      ev.Event = *e;
      ev.Type = str(*e, "type");
    }
    EventAnswer a;
    {
      std::lock_guard lock(mu);
      all.push_back(ev);
      int attempt = attempts[ev.EventID]++;
      if (!queued.empty()) {
        a = std::move(queued.front());
        queued.pop_front();
      } else if (script) {
        Script s = script;
        base::MutexUnlock unlock(mu);
        a = s(ev, attempt);
      }
      if (a.Kind == EventAnswer::Ack) acked.push_back(ev);
      cv.Broadcast();
    }
    std::string idText = json::Encode(*id).value_or("null");
    switch (a.Kind) {
      case EventAnswer::Ack:
        (void)ch.Send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"accepted":true,"event_id":{},"acked_sequence":{}}}}})",
                                  idText, json::Encode(json::Value(ev.EventID)).value_or("\"\""), ev.Sequence));
        break;
      case EventAnswer::Error: {
        json::Value err{{"code", a.Code}, {"message", a.Message}};
        if (!a.DataJSON.empty()) {
          if (auto d = json::Parse(a.DataJSON, 1 << 20)) err["data"] = *d;
        }
        (void)ch.Send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{}}})", idText, json::Encode(err).value_or("{}")));
        break;
      }
      case EventAnswer::Hang:
        break;
      case EventAnswer::Drop:
        ch.Drop();
        break;
    }
    return true;
  }
};

FakeAgentPlatform::FakeAgentPlatform(FakeExecutor& fx) : fx_(fx), st_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = st_;
  fx_.SetFrameHook([weak](FakeChannel& ch, std::string_view frame) {
    auto s = weak.lock();
    return s && s->onFrame(ch, frame);
  });
}

FakeAgentPlatform::~FakeAgentPlatform() { fx_.SetFrameHook(nullptr); }

void FakeAgentPlatform::Queue(EventAnswer a) {
  std::lock_guard lock(st_->mu);
  st_->queued.push_back(std::move(a));
}

void FakeAgentPlatform::SetScript(Script s) {
  std::lock_guard lock(st_->mu);
  st_->script = std::move(s);
}

std::optional<FakeAgentPlatform::Reply> FakeAgentPlatform::Call(const std::string& method, const json::Value& params,
                                                                base::Duration timeout) {
  auto ch = fx_.LatestControlChannel();
  if (!ch) return std::nullopt;
  std::string id;
  {
    std::lock_guard lock(st_->mu);
    id = fmt::format("plat_{}", ++st_->nextID);
  }
  json::Value frame{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  auto text = json::Encode(frame);
  if (!text || ch->Send(*text)) return std::nullopt;
  State& st = *st_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(st.mu);
  while (!st.replies.contains(id)) {
    if (!st.cv.WaitUntil(st.mu, deadline) && !st.replies.contains(id)) return std::nullopt;
  }
  Reply r = std::move(st.replies[id]);
  st.replies.erase(id);
  return r;
}

std::vector<RecordedEvent> FakeAgentPlatform::Attempts() const {
  std::lock_guard lock(st_->mu);
  return st_->all;
}

std::vector<RecordedEvent> FakeAgentPlatform::Acked() const {
  std::lock_guard lock(st_->mu);
  return st_->acked;
}

std::vector<RecordedEvent> FakeAgentPlatform::Deltas() const {
  std::lock_guard lock(st_->mu);
  return st_->deltas;
}

bool FakeAgentPlatform::WaitAcked(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                                  base::Duration timeout) {
  State& st = *st_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(st.mu);
  while (!pred(st.acked)) {
    if (!st.cv.WaitUntil(st.mu, deadline)) return pred(st.acked);
  }
  return true;
}

bool FakeAgentPlatform::WaitAttempts(size_t n, base::Duration timeout) {
  State& st = *st_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(st.mu);
  while (st.all.size() < n) {
    if (!st.cv.WaitUntil(st.mu, deadline)) return st.all.size() >= n;
  }
  return true;
}

bool FakeAgentPlatform::WaitDeltas(size_t n, base::Duration timeout) {
  State& st = *st_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(st.mu);
  while (st.deltas.size() < n) {
    if (!st.cv.WaitUntil(st.mu, deadline)) return st.deltas.size() >= n;
  }
  return true;
}

// ---- The client's other requests ----

void FakeAgentPlatform::SetRequestScript(RequestScript s) {
  std::lock_guard lock(st_->mu);
  st_->requestScript = std::move(s);
}

std::vector<FakeAgentPlatform::RecordedRequest> FakeAgentPlatform::Requests(const std::string& method) const {
  std::lock_guard lock(st_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : st_->requests)
    if (r.Method == method) out.push_back(r);
  return out;
}

bool FakeAgentPlatform::WaitRequests(const std::string& method, size_t n, base::Duration timeout) {
  State& st = *st_;
  auto enough = [&]() REQUIRES(st.mu) {
    size_t k = 0;
    for (const auto& r : st.requests) k += r.Method == method;
    return k >= n;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(st.mu);
  while (!enough()) {
    if (!st.cv.WaitUntil(st.mu, deadline)) return enough();
  }
  return true;
}

bool FakeAgentPlatform::AnswerLater(const RecordedRequest& req, const RequestAnswer& a) {
  auto ch = fx_.LatestControlChannel();
  if (!ch) return false;
  State::answer(*ch, req.ID, a);
  return true;
}

}  // namespace testsupport
