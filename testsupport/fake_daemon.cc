#include "testsupport/fake_daemon.h"

#include <chrono>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"

namespace testsupport {

std::string PercentDecode(std::string_view s) {
  // Lenient, unlike base::PercentDecode: a broken escape stays as it is.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      int a = i + 1 < s.size() ? base::HexDigitValue(s[i + 1]) : -1;
      int b = i + 2 < s.size() ? base::HexDigitValue(s[i + 2]) : -1;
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
  std::optional<std::string> archive;
  bool sessionFiles = false;
  {
    std::lock_guard lk(mu_);
    ++hits_[path];
    cv_.Broadcast();
    if (req.Header.Get("Authorization") != "Bearer " + token_) {
      answer = Answer{401, {}, R"({"code":"unauthorized","message":"bad daemon token"})"};
    } else if (auto it = scripted_.find(path); it != scripted_.end() && !it->second.empty()) {
      answer = std::move(it->second.front());
      it->second.pop_front();
    } else if (path.starts_with("/processes/") &&
               (path.find("/session-files") != std::string::npos || path.ends_with("/session-outputs"))) {
      sessionFiles = true;
    } else if (req.Method == "GET" && path.starts_with("/skills/") && path.ends_with("/archive")) {
      skillQueries_.push_back(req.RawQuery);
      std::string id = path.substr(8, path.size() - 8 - 8);
      if (auto a = skillArchives_.find(id); a != skillArchives_.end()) archive = a->second;
    } else if (req.Method == "GET" && path.starts_with("/sessions/")) {
      if (auto s = sessions_.find(path.substr(10)); s != sessions_.end()) body = s->second;
    } else if (req.Method == "GET" && path.starts_with("/processes/") && path.ends_with("/session")) {
      std::string pid = path.substr(11, path.size() - 11 - 8);
      if (auto p = processes_.find(pid); p != processes_.end()) {
        if (auto s = sessions_.find(p->second); s != sessions_.end()) body = s->second;
      }
    }
  }
  if (answer && answer->Hang) {
    {
      std::lock_guard lk(mu_);
      while (!released_) cv_.Wait(mu_);
    }
    answer = Answer{503, {}, R"({"code":"released","message":"held request released"})"};
  }
  if (!answer && path.starts_with("/processes/") && path.ends_with("/file") && path.size() > 16) {
    serveFile(req, w, path.substr(11, path.size() - 11 - 5));
    return;
  }
  if (!answer && sessionFiles && serveSessionFiles(req, path, w)) return;
  if (!answer && archive) {
    (void)base::httpserver::Reply(w, 200, *archive, "application/octet-stream");
    return;
  }
  if (answer && answer->Cut) {
    for (const auto& [k, v] : answer->Header) w.Header().Set(k, v);
    w.Header().Set("Content-Length", std::to_string(answer->Body.size() + 1000));
    if (!w.WriteHeader(answer->Status)) (void)w.Write(answer->Body);
    w.Abort();
    return;
  }
  if (!answer && serveMemory(req, path, w)) return;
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

void FakeDaemon::PutSkillArchive(const std::string& skillID, std::string bytes) {
  std::lock_guard lk(mu_);
  skillArchives_[skillID] = std::move(bytes);
}

std::vector<std::string> FakeDaemon::SkillQueries() const {
  std::lock_guard lk(mu_);
  return skillQueries_;
}

// ---- Per-process file endpoint ----

void FakeDaemon::PutFile(const std::string& processID, FileSpec f) {
  std::lock_guard lk(mu_);
  files_[processID] = std::move(f);
}

void FakeDaemon::SetReceipt(const std::string& processID, Receipt r, std::string path) {
  std::lock_guard lk(mu_);
  receipts_[processID] = {r, std::move(path)};
}

std::optional<FakeDaemon::Upload> FakeDaemon::Uploaded(const std::string& processID) const {
  std::lock_guard lk(mu_);
  auto it = uploads_.find(processID);
  if (it == uploads_.end()) return std::nullopt;
  return it->second;
}

void FakeDaemon::OnFileRequest(std::function<void(const RecordedRequest&)> fn) {
  std::lock_guard lk(mu_);
  onFile_ = std::move(fn);
}

void FakeDaemon::serveFile(const RecordedRequest& req, base::httpserver::ResponseWriter& w,
                           const std::string& processID) {
  auto digestOf = [](std::string_view b) {
    auto sum = base::crypto::Sha256(b);
    return "sha256:" + base::HexEncode(base::ByteSpan(sum.data(), sum.size()));
  };
  // Everything of this fake is read at once: after the hook (which may end
  // the test) the answer uses only copies.
  std::function<void(const RecordedRequest&)> hook;
  std::optional<FileSpec> spec;
  std::pair<Receipt, std::string> receipt{Receipt::Object, ""};
  {
    std::lock_guard lk(mu_);
    hook = onFile_;
    if (auto it = files_.find(processID); it != files_.end()) spec = it->second;
    if (auto it = receipts_.find(processID); it != receipts_.end()) receipt = it->second;
    if (req.Method == "POST") {
      std::string name;
      for (std::string_view q = req.RawQuery; !q.empty();) {
        std::string_view part = q.substr(0, q.find('&'));
        q = part.size() < q.size() ? q.substr(part.size() + 1) : std::string_view();
        if (part.starts_with("filename=")) {
          std::string v(part.substr(9));
          for (char& c : v)
            if (c == '+') c = ' ';
          name = PercentDecode(v);
        }
      }
      uploads_[processID] = Upload{req.Body, name, req.Header.Get("Content-Type")};
    }
  }
  if (hook) hook(req);

  if (req.Method == "POST") {
    std::string d = digestOf(req.Body);
    std::string body;
    switch (receipt.first) {
      case Receipt::Object: {
        base::json::Value v = base::json::Value::object();
        v["path"] = receipt.second;
        v["digest"] = d;
        body = v.dump();
        break;
      }
      case Receipt::BareDigest:
        body = "  " + d + "\r\n";
        break;
      case Receipt::WrongDigest:
        body = digestOf(req.Body + "x");
        break;
      case Receipt::Garbage:
        body = "stored";
        break;
    }
    (void)base::httpserver::Reply(w, 200, body, "application/json");
    return;
  }
  if (req.Method != "GET") {
    (void)base::httpserver::Reply(w, 405, R"({"code":"method_not_allowed","error":"GET or POST"})",
                                  "application/json");
    return;
  }
  if (!spec) {
    (void)base::httpserver::Reply(w, 404, R"({"code":"not_found","error":"no file for this process"})",
                                  "application/json");
    return;
  }
  const int64_t total = spec->RepeatTo > 0 ? spec->RepeatTo : static_cast<int64_t>(spec->Bytes.size());
  if (spec->Digest.empty()) w.Header().Set("X-QEV-File-Digest", digestOf(spec->Bytes));
  else if (spec->Digest != "-") w.Header().Set("X-QEV-File-Digest", spec->Digest);
  w.Header().Set("Content-Type", spec->ContentType);
  if (spec->Body == FileBody::Whole || spec->Body == FileBody::CutShort || spec->Body == FileBody::Stalled)
    w.Header().Set("Content-Length", std::to_string(total));
  if (w.WriteHeader(200)) return;
  // Larger writes than one repetition of the pattern, for speed.
  std::string chunk = spec->Bytes;
  if (chunk.empty()) chunk = "x";
  while (chunk.size() < (1u << 20) && spec->RepeatTo > 0) chunk += chunk;
  int64_t sent = 0;
  const int64_t stop = spec->Body == FileBody::CutShort ? total - 1 : spec->Body == FileBody::Stalled ? total / 2 : total;
  for (;;) {
    int64_t want = spec->Body == FileBody::Endless ? static_cast<int64_t>(chunk.size())
                                                   : std::min<int64_t>(static_cast<int64_t>(chunk.size()), stop - sent);
    if (want <= 0) break;
    if (w.Write(std::string_view(chunk).substr(0, static_cast<size_t>(want)))) return;
    sent += want;
  }
  if (spec->Body == FileBody::CutShort) w.Abort();
  if (spec->Body == FileBody::Stalled) {
    std::lock_guard lk(mu_);
    while (!released_) cv_.Wait(mu_);
  }
}

// ---- Session files ----

FakeDaemon::~FakeDaemon() { ReleaseHangs(); }

void FakeDaemon::PutSessionFiles(const std::string& anchor, const std::string& manifest) {
  std::lock_guard lk(mu_);
  manifests_[anchor] = manifest;
}

void FakeDaemon::PutContent(const std::string& resourceID, std::string bytes) {
  std::lock_guard lk(mu_);
  contents_[resourceID] = std::move(bytes);
}

std::vector<FakeDaemon::StoredOutput> FakeDaemon::Outputs() const {
  std::lock_guard lk(mu_);
  return outputs_;
}

void FakeDaemon::StoreWrongDigest(std::string digest) {
  std::lock_guard lk(mu_);
  wrongDigest_ = std::move(digest);
}

bool FakeDaemon::WaitHits(const std::string& path, int n, base::Duration timeout) const {
  auto reached = [&]() REQUIRES(mu_) {
    auto it = hits_.find(path);
    return it != hits_.end() && it->second >= n;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lk(mu_);
  while (!reached()) {
    if (!cv_.WaitUntil(mu_, deadline)) return reached();
  }
  return true;
}

void FakeDaemon::ReleaseHangs() {
  {
    std::lock_guard lk(mu_);
    released_ = true;
  }
  cv_.Broadcast();
}

bool FakeDaemon::serveSessionFiles(const RecordedRequest& req, const std::string& path,
                                   base::httpserver::ResponseWriter& w) {
  constexpr std::string_view filesSuffix = "/session-files";
  constexpr std::string_view outputsSuffix = "/session-outputs";
  constexpr std::string_view contentSuffix = "/content";
  const std::string rest = path.substr(std::string_view("/processes/").size());
  auto notFound = [&](std::string_view what) {
    (void)base::httpserver::Reply(w, 404, R"({"code":"not_found","message":"no such )" + std::string(what) + R"("})",
                                  "application/json");
    return true;
  };
  if (req.Method == "GET" && rest.ends_with(filesSuffix)) {
    std::string anchor = rest.substr(0, rest.size() - filesSuffix.size());
    std::optional<std::string> m;
    {
      std::lock_guard lk(mu_);
      if (auto it = manifests_.find(anchor); it != manifests_.end()) m = it->second;
    }
    if (!m) return notFound("process");
    (void)base::httpserver::Reply(w, 200, *m, "application/json");
    return true;
  }
  if (req.Method == "GET" && rest.ends_with(contentSuffix)) {
    std::string_view head = std::string_view(rest).substr(0, rest.size() - contentSuffix.size());
    auto at = head.rfind("/session-files/");
    if (at == std::string_view::npos) return false;
    std::string resource(head.substr(at + std::string_view("/session-files/").size()));
    std::optional<std::string> bytes;
    {
      std::lock_guard lk(mu_);
      if (auto it = contents_.find(resource); it != contents_.end()) bytes = it->second;
    }
    if (!bytes) return notFound("file");
    (void)base::httpserver::Reply(w, 200, *bytes, "application/octet-stream");
    return true;
  }
  if (req.Method == "POST" && rest.ends_with(outputsSuffix)) {
    std::string anchor = rest.substr(0, rest.size() - outputsSuffix.size());
    std::string outPath;
    for (std::string_view q = req.RawQuery; !q.empty();) {
      auto amp = q.find('&');
      auto kv = q.substr(0, amp);
      if (kv.starts_with("path=")) {
        std::string v(kv.substr(5));
        for (char& c : v)
          if (c == '+') c = ' ';
        outPath = PercentDecode(v);
      }
      q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    }
    auto d = base::crypto::Sha256(req.Body);
    std::string digest = "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
    if (outPath.empty() || req.Header.Get("X-QEV-File-Digest") != digest) {
      (void)base::httpserver::Reply(w, 400, R"({"code":"bad_request","message":"digest or path does not match"})",
                                    "application/json");
      return true;
    }
    std::string answered = digest;
    size_t n = 0;
    {
      std::lock_guard lk(mu_);
      outputs_.push_back({anchor, outPath, digest, static_cast<int64_t>(req.Body.size())});
      n = outputs_.size();
      if (!wrongDigest_.empty()) answered = wrongDigest_;
    }
    base::json::Value v = base::json::Value::object();
    v["file_id"] = "file_" + std::to_string(n);
    v["digest"] = answered;
    v["size_bytes"] = static_cast<int64_t>(req.Body.size());
    (void)base::httpserver::Reply(w, 200, base::json::Encode(v).value_or("{}"), "application/json");
    return true;
  }
  return false;
}

}  // namespace testsupport
