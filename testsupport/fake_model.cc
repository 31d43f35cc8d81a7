#include "testsupport/fake_model.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "base/cleanup.h"

namespace testsupport {

namespace {

void writeAnswer(const ChatAnswer& a, base::httpserver::ResponseWriter& w) {
  if (!a.RetryAfter.empty()) w.Header().Set("Retry-After", a.RetryAfter);
  if (a.Events.empty()) {
    (void)base::httpserver::Reply(w, a.Status, a.Body, "application/json");
    return;
  }
  w.Header().Set("Content-Type", "text/event-stream");
  if (w.WriteHeader(a.Status)) return;
  for (const auto& e : a.Events) {
    if (w.Write("data: " + e + "\n\n")) return;
  }
}

}  // namespace

ChatAnswer ChatAnswer::JSON(int status, std::string body) {
  ChatAnswer a;
  a.Status = status;
  a.Body = std::move(body);
  return a;
}

ChatAnswer ChatAnswer::Stream(std::vector<std::string> events) {
  ChatAnswer a;
  a.Events = std::move(events);
  return a;
}

ChatAnswer ChatAnswer::Refusal(int status, std::string code) {
  nlohmann::json body = {{"error", {{"code", code}, {"message", "refused by the gateway"}}}};
  return JSON(status, body.dump());
}

base::Result<std::unique_ptr<FakeModelGateway>> FakeModelGateway::Start() {
  std::unique_ptr<FakeModelGateway> g(new FakeModelGateway());
  g->server_ = TRY(FakeServer::Start());
  g->serveOn(*g->server_);
  return g;
}

std::unique_ptr<FakeModelGateway> FakeModelGateway::On(FakeServer& server, std::string prefix) {
  std::unique_ptr<FakeModelGateway> g(new FakeModelGateway());
  g->prefix_ = std::move(prefix);
  g->serveOn(server);
  return g;
}

void FakeModelGateway::serveOn(FakeServer& server) {
  srv_ = &server;
  auto script = script_;
  server.Handle("POST", prefix_ + "/chat/completions", [script](const RecordedRequest&, base::httpserver::ResponseWriter& w) {
    ChatAnswer a;
    {
      std::lock_guard lk(script->mu);
      a = script->chat;
    }
    writeAnswer(a, w);
  });
  server.Handle("POST", prefix_ + "/device-usage", [script](const RecordedRequest&, base::httpserver::ResponseWriter& w) {
    int status = 200;
    {
      std::lock_guard lk(script->mu);
      if (!script->usage.empty()) {
        status = script->usage.front();
        script->usage.erase(script->usage.begin());
      }
    }
    (void)base::httpserver::Reply(w, status, status < 300 ? "{}" : R"({"error":{"code":"scripted"}})",
                                  "application/json");
  });
}

void FakeModelGateway::SetChat(ChatAnswer a) {
  std::lock_guard lk(script_->mu);
  script_->chat = std::move(a);
}

void FakeModelGateway::ScriptUsage(std::vector<int> statuses) {
  std::lock_guard lk(script_->mu);
  script_->usage = std::move(statuses);
}

std::vector<RecordedRequest> FakeModelGateway::requestsAt(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : srv_->Requests())
    if (r.Path == prefix_ + path) out.push_back(std::move(r));
  return out;
}

std::vector<RecordedRequest> FakeModelGateway::ChatRequests() const { return requestsAt("/chat/completions"); }
std::vector<RecordedRequest> FakeModelGateway::UsageReports() const { return requestsAt("/device-usage"); }

bool FakeModelGateway::WaitUsageReports(size_t n, base::Duration timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (UsageReports().size() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

base::Result<std::unique_ptr<FakeIntranetModel>> FakeIntranetModel::Start(Options o) {
  std::unique_ptr<FakeIntranetModel> m(new FakeIntranetModel());
  m->server_ = TRY(FakeServer::Start());
  auto stop = m->stop_;
  auto active = m->active_;
  m->server_->Handle("POST", "/", [o, stop, active](const RecordedRequest& req, base::httpserver::ResponseWriter& w) {
    active->fetch_add(1);
    base::Cleanup done([&a = *active] { a.fetch_sub(1); });
    auto body = nlohmann::json::parse(req.Body, nullptr, false);
    if (!body.is_object()) {
      (void)base::httpserver::Reply(w, 400, R"({"error":{"message":"bad json"}})", "application/json");
      return;
    }
    bool stream = body.contains("stream") && body["stream"].is_boolean() && body["stream"].get<bool>();
    bool askedUsage = body.contains("stream_options") && body["stream_options"].is_object() &&
                      body["stream_options"].contains("include_usage");
    if (askedUsage && o.RejectIncludeUsage != 0) {
      (void)base::httpserver::Reply(w, o.RejectIncludeUsage, R"({"error":{"message":"unknown field include_usage"}})",
                                    "application/json");
      return;
    }
    std::string usage = "{\"id\":\"c1\",\"choices\":[],\"usage\":" + o.Usage + "}";
    if (!stream) {
      std::string answer = R"({"id":"c1","choices":[{"message":{"role":"assistant","content":"hello"}}],"usage":)" +
                           o.Usage + "}";
      (void)base::httpserver::Reply(w, o.Status, answer, "application/json");
      return;
    }
    w.Header().Set("Content-Type", "text/event-stream");
    if (w.WriteHeader(o.Status)) return;
    auto pause = [&] {
      auto until = std::chrono::steady_clock::now() + o.EventDelay;
      while (std::chrono::steady_clock::now() < until && !stop->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return !stop->load();
    };
    for (int i = 0; i < o.ContentEvents; ++i) {
      if (o.EventDelay > base::Duration::zero() && !pause()) return w.Abort();
      if (w.Write(R"(data: {"id":"c1","choices":[{"delta":{"content":"hi"}}]})"
                  "\n\n"))
        return;
      if (o.Cut) return w.Abort();
    }
    if (askedUsage || o.UsageAlways) {
      if (w.Write("data: " + usage + (o.FinalNewline ? "\n\n" : ""))) return;
    }
    if (o.FinalNewline) (void)w.Write("data: [DONE]\n\n");
  });
  return m;
}

FakeIntranetModel::~FakeIntranetModel() { Close(); }

void FakeIntranetModel::Close() {
  stop_->store(true);
  if (server_) server_->Close();
}

}  // namespace testsupport
