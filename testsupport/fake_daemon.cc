#include "testsupport/fake_daemon.h"

#include "base/json.h"

namespace testsupport {

std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      int a = i + 1 < s.size() ? hex(s[i + 1]) : -1;
      int b = i + 2 < s.size() ? hex(s[i + 2]) : -1;
      if (a >= 0 && b >= 0) {
        out.push_back(static_cast<char>(a * 16 + b));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

FakeDaemon::FakeDaemon(FakeServer& server, std::string token) : token_(std::move(token)) {
  server.Handle("", std::string(DaemonPrefix) + "/",
                [this](const RecordedRequest& req, base::httpserver::ResponseWriter& w) { serve(req, w); });
}

void FakeDaemon::PutSession(const std::string& json) {
  auto v = base::json::Parse(json, 1 << 20);
  std::string id;
  if (v && v->is_object() && v->contains("id") && (*v)["id"].is_string()) id = (*v)["id"].get<std::string>();
  std::lock_guard lk(mu_);
  sessions_[id] = json;
}

void FakeDaemon::PutProcess(const std::string& processID, const std::string& sessionID) {
  std::lock_guard lk(mu_);
  processes_[processID] = sessionID;
}

void FakeDaemon::Script(const std::string& path, std::vector<Answer> answers) {
  std::lock_guard lk(mu_);
  auto& q = scripted_[path];
  for (auto& a : answers) q.push_back(std::move(a));
}

int FakeDaemon::Hits(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

int FakeDaemon::TotalHits() const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& [_, h] : hits_) n += h;
  return n;
}

void FakeDaemon::serve(const RecordedRequest& req, base::httpserver::ResponseWriter& w) {
  std::string path = PercentDecode(std::string_view(req.Path).substr(DaemonPrefix.size()));
  std::optional<Answer> answer;
  std::optional<std::string> body;
  {
    std::lock_guard lk(mu_);
    ++hits_[path];
    if (req.Header.Get("Authorization") != "Bearer " + token_) {
      answer = Answer{401, {}, R"({"code":"unauthorized","message":"bad daemon token"})"};
    } else if (auto it = scripted_.find(path); it != scripted_.end() && !it->second.empty()) {
      answer = std::move(it->second.front());
      it->second.pop_front();
    } else if (req.Method == "GET" && path.starts_with("/sessions/")) {
      if (auto s = sessions_.find(path.substr(10)); s != sessions_.end()) body = s->second;
    } else if (req.Method == "GET" && path.starts_with("/processes/") && path.ends_with("/session")) {
      std::string pid = path.substr(11, path.size() - 11 - 8);
      if (auto p = processes_.find(pid); p != processes_.end()) {
        if (auto s = sessions_.find(p->second); s != sessions_.end()) body = s->second;
      }
    }
  }
  if (answer) {
    for (const auto& [k, v] : answer->Header) w.Header().Set(k, v);
    if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "application/json");
    (void)base::httpserver::Reply(w, answer->Status, answer->Body, w.Header().Get("Content-Type"));
    return;
  }
  if (!body) {
    (void)base::httpserver::Reply(w, 404, R"({"code":"not_found","message":"no such session"})",
                                  "application/json");
    return;
  }
  (void)base::httpserver::Reply(w, 200, *body, "application/json");
}

}  // namespace testsupport
