#include "testsupport/fake_agent_platform.h"

#include <atomic>
#include <map>

#include <fmt/format.h>

namespace testsupport {

namespace json = base::json;

struct FakeAgentPlatform::State {
  using RequestScript = FakeAgentPlatform::RequestScript;
  using RecordedRequest = FakeAgentPlatform::RecordedRequest;
  using RequestAnswer = FakeAgentPlatform::RequestAnswer;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<EventAnswer> queued;
  Script script;
  std::map<std::string, int> attempts;  // by event id
  std::vector<RecordedEvent> all, acked, deltas;
  std::map<std::string, Reply> replies;  // by request id
  uint64_t nextID = 0;

  static std::string str(const json::Value& v, const char* key) {
    const json::Value* m = json::Member(v, key);
    return m && m->is_string() ? m->get<std::string>() : std::string();
  }

  // The client's other requests.
  RequestScript requestScript;
  std::vector<RecordedRequest> requests;
  std::map<std::string, int> requestAttempts;  // by method and params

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

  bool onRequest(FakeChannel& ch, const std::string& method, const json::Value& params, const json::Value& id) {
    RecordedRequest req{.Method = method, .Params = params, .ID = id};
    RequestAnswer a;
    {
      std::unique_lock lock(mu);
      int attempt = requestAttempts[method + " " + json::Encode(params).value_or("")]++;
      RequestScript s = requestScript;
      if (s) {
        lock.unlock();
        a = s(req, attempt);
        lock.lock();
      }
      bool known = method == "interaction.request" || method == "interaction.cancel" || method == "session.ended";
      if (a.Kind == RequestAnswer::Pass && !known) return false;
      if (a.Kind == RequestAnswer::Pass) a.Value = json::Value{{"accepted", true}};
      requests.push_back(req);
      cv.notify_all();
    }
    answer(ch, id, a);
    return true;
  }

  bool onFrame(FakeChannel& ch, std::string_view frame) {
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
      cv.notify_all();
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
      cv.notify_all();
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
      std::unique_lock lock(mu);
      all.push_back(ev);
      int attempt = attempts[ev.EventID]++;
      if (!queued.empty()) {
        a = std::move(queued.front());
        queued.pop_front();
      } else if (script) {
        Script s = script;
        lock.unlock();
        a = s(ev, attempt);
        lock.lock();
      }
      if (a.Kind == EventAnswer::Ack) acked.push_back(ev);
      cv.notify_all();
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
  std::unique_lock lock(st_->mu);
  if (!st_->cv.wait_for(lock, timeout, [&] { return st_->replies.contains(id); })) return std::nullopt;
  Reply r = std::move(st_->replies[id]);
  st_->replies.erase(id);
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
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_for(lock, timeout, [&] { return pred(st_->acked); });
}

bool FakeAgentPlatform::WaitAttempts(size_t n, base::Duration timeout) {
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_for(lock, timeout, [&] { return st_->all.size() >= n; });
}

bool FakeAgentPlatform::WaitDeltas(size_t n, base::Duration timeout) {
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_for(lock, timeout, [&] { return st_->deltas.size() >= n; });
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
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_for(lock, timeout, [&] {
    size_t k = 0;
    for (const auto& r : st_->requests) k += r.Method == method;
    return k >= n;
  });
}

bool FakeAgentPlatform::AnswerLater(const RecordedRequest& req, const RequestAnswer& a) {
  auto ch = fx_.LatestControlChannel();
  if (!ch) return false;
  State::answer(*ch, req.ID, a);
  return true;
}

}  // namespace testsupport
