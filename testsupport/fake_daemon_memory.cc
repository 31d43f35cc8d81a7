// The fake daemon API's memory stores and session anchors: memory content
// downloads, memory writes and deletions judged by their base digest, and
// anchor renewals.
#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "testsupport/fake_daemon.h"

namespace testsupport {

namespace {

std::string memoryHexDigest(std::string_view bytes) {
  auto d = base::crypto::Sha256(bytes);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string memoryQueryValue(std::string_view query, std::string_view key) {
  for (std::string_view q = query; !q.empty();) {
    auto amp = q.find('&');
    auto kv = q.substr(0, amp);
    if (kv.size() > key.size() && kv.starts_with(key) && kv[key.size()] == '=') {
      std::string v(kv.substr(key.size() + 1));
      std::replace(v.begin(), v.end(), '+', ' ');
      return PercentDecode(v);
    }
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
  }
  return "";
}

void replyJSON(base::httpserver::ResponseWriter& w, int status, const base::json::Value& v) {
  (void)base::httpserver::Reply(w, status, base::json::Encode(v).value_or("{}"), "application/json");
}

}  // namespace

void FakeDaemon::PutMemory(const std::string& storeID, const std::string& path, std::string bytes) {
  std::lock_guard lk(mu_);
  memory_[storeID][path] = std::move(bytes);
}

void FakeDaemon::DeleteMemoryFile(const std::string& storeID, const std::string& path) {
  std::lock_guard lk(mu_);
  memory_[storeID].erase(path);
}

std::optional<std::string> FakeDaemon::Memory(const std::string& storeID, const std::string& path) const {
  std::lock_guard lk(mu_);
  auto st = memory_.find(storeID);
  if (st == memory_.end()) return std::nullopt;
  auto it = st->second.find(path);
  if (it == st->second.end()) return std::nullopt;
  return it->second;
}

void FakeDaemon::SetMemoryHeaders(MemoryHeaders h) {
  std::lock_guard lk(mu_);
  memoryHeaders_ = h;
}

std::vector<FakeDaemon::MemoryRequest> FakeDaemon::MemoryWrites() const {
  std::lock_guard lk(mu_);
  return memoryWrites_;
}

void FakeDaemon::SetRenewedAnchors(std::vector<std::string> ids) {
  std::lock_guard lk(mu_);
  renewedAnchors_.assign(ids.begin(), ids.end());
}

int FakeDaemon::AnchorRenewals() const {
  std::lock_guard lk(mu_);
  return anchorRenewals_;
}

bool FakeDaemon::serveMemory(const RecordedRequest& req, const std::string& path,
                             base::httpserver::ResponseWriter& w) {
  constexpr std::string_view processes = "/processes/";
  if (!path.starts_with(processes)) return false;
  const std::string rest = path.substr(processes.size());

  constexpr std::string_view anchors = "/session-anchors";
  if (req.Method == "POST" && rest.ends_with(anchors)) {
    const std::string anchor = rest.substr(0, rest.size() - anchors.size());
    std::string next;
    {
      std::lock_guard lk(mu_);
      ++anchorRenewals_;
      if (!renewedAnchors_.empty()) {
        next = renewedAnchors_.front();
        renewedAnchors_.pop_front();
      } else {
        next = anchor + "-renewed";
      }
    }
    replyJSON(w, 200, base::json::Value{{"process_id", next}});
    return true;
  }

  constexpr std::string_view memoryPart = "/session-memory/";
  const auto at = rest.find(memoryPart);
  if (at == std::string::npos) return false;
  const std::string anchor = rest.substr(0, at);
  const std::string tail = rest.substr(at + memoryPart.size());
  const auto slash = tail.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string store = tail.substr(0, slash);
  const std::string what = tail.substr(slash + 1);
  const std::string memPath = memoryQueryValue(req.RawQuery, "path");

  if (what == "content" && req.Method == "GET") {
    std::optional<std::string> bytes;
    MemoryHeaders style;
    {
      std::lock_guard lk(mu_);
      style = memoryHeaders_;
      if (auto st = memory_.find(store); st != memory_.end()) {
        if (auto it = st->second.find(memPath); it != st->second.end()) bytes = it->second;
      }
    }
    if (!bytes) {
      replyJSON(w, 404, {{"code", "not_found"}, {"message", "no such memory"}});
      return true;
    }
    std::string digest = "sha256:" + memoryHexDigest(*bytes);
    if (style == MemoryHeaders::UpperDigest) std::transform(digest.begin() + 7, digest.end(), digest.begin() + 7, ::toupper);
    w.Header().Set("X-QEV-File-Digest", digest);
    w.Header().Set("Content-Type", "application/octet-stream");
    if (style != MemoryHeaders::NoLength) w.Header().Set("Content-Length", std::to_string(bytes->size()));
    if (w.WriteHeader(200)) return true;
    if (!bytes->empty()) (void)w.Write(*bytes);
    return true;
  }

  if (what != "memories" || (req.Method != "PUT" && req.Method != "DELETE")) return false;
  const std::string base = req.Header.Get("X-QEV-Memory-Base-SHA256");
  base::json::Value answer = base::json::Value::object();
  int status = 200;
  {
    std::lock_guard lk(mu_);
    memoryWrites_.push_back({anchor, req.Method, store, memPath, base, req.Body});
    auto& files = memory_[store];
    auto it = files.find(memPath);
    const std::string currentHex = it == files.end() ? "" : memoryHexDigest(it->second);
    if (req.Method == "PUT" && req.Body.size() > 102400) {
      status = 413;
      answer = {{"code", "too_large"}, {"message", "memory content exceeds 102400 bytes"}};
    } else if (base != currentHex || (req.Method == "DELETE" && it == files.end())) {
      answer["status"] = "conflict";
      answer["content_sha256"] = currentHex;
      answer["content"] = it == files.end() ? base::json::Value() : base::json::Value(it->second);
    } else if (req.Method == "DELETE") {
      files.erase(it);
      answer["status"] = "deleted";
      answer["content_sha256"] = "";
    } else {
      answer["status"] = it != files.end() && it->second == req.Body ? "unchanged" : "written";
      answer["content_sha256"] = memoryHexDigest(req.Body);
      files[memPath] = req.Body;
    }
  }
  replyJSON(w, status, answer);
  return true;
}

}  // namespace testsupport
