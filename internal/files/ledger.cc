// The output-upload ledger: which output the platform stored with which
// digest, per agent session, observed on the executor client's transport.
#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "base/json.h"
#include "internal/files/sessions.h"
#include "internal/obs/redact.h"

namespace ostrel::files {

namespace {

constexpr std::string_view daemonProcesses = "/api/v1/daemon/processes/";
constexpr std::string_view outputsSuffix = "/session-outputs";
constexpr std::string_view digestPrefix = "sha256:";

struct outputUploadReq {
  std::string processID;
  std::string path;
  std::string digest;
};

// The process id, path and digest of an output upload, or nothing for any
// other request.
std::optional<outputUploadReq> outputUpload(const base::http::Request& req) {
  if (req.Method != "POST") return std::nullopt;
  std::string_view url = req.URL;
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  std::string_view rawQuery;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    rawQuery = url.substr(q + 1);
    url = url.substr(0, q);
  }
  // The path begins after "scheme://authority".
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url = url.substr(scheme + 3);
    auto slash = url.find('/');
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  std::optional<std::string> decoded = base::PercentDecode(url, /*plusIsSpace=*/false);
  if (!decoded) return std::nullopt;
  const std::string& path = *decoded;
  auto at = path.find(daemonProcesses);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(path).substr(at + daemonProcesses.size());
  if (!rest.ends_with(outputsSuffix)) return std::nullopt;
  std::string_view processID = rest.substr(0, rest.size() - outputsSuffix.size());
  if (processID.empty() || processID.find('/') != std::string_view::npos) return std::nullopt;

  std::optional<std::string> outPath;
  while (!rawQuery.empty() && !outPath) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = base::PercentDecode(k, true);
    auto value = base::PercentDecode(v, true);
    if (!key || !value) continue;
    if (*key == "path") outPath = std::move(*value);
  }
  if (!outPath || outPath->empty()) return std::nullopt;

  std::string digest = req.Header.Get("X-QEV-File-Digest");
  if (!digest.starts_with(digestPrefix) || digest.size() <= digestPrefix.size()) return std::nullopt;
  return outputUploadReq{std::string(processID), std::move(*outPath), std::move(digest)};
}

// The answer's body for the SDK: the bytes the ledger read, then the rest as
// received, or the failure the ledger's read met.
class replayBody final : public base::http::Reader {
 public:
  replayBody(std::string head, base::Error failure, std::unique_ptr<base::http::Reader> rest)
      : head_(std::move(head)), failure_(std::move(failure)), rest_(std::move(rest)) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    if (off_ < head_.size()) {
      size_t n = std::min(buf.size(), head_.size() - off_);
      std::memcpy(buf.data(), head_.data() + off_, n);
      off_ += n;
      return n;
    }
    if (failure_) return failure_;
    return rest_->Read(buf);
  }

 private:
  std::string head_;
  size_t off_ = 0;
  base::Error failure_;
  std::unique_ptr<base::http::Reader> rest_;
};

class ledgerTransport final : public base::http::Transport {
 public:
  ledgerTransport(std::shared_ptr<base::http::Transport> next, std::shared_ptr<Sessions> sessions)
      : next_(std::move(next)), sessions_(std::move(sessions)) {}

  base::Result<base::http::Response> Do(const base::Context& ctx, base::http::Request req) override {
    auto upload = outputUpload(req);
    auto resp = next_->Do(ctx, std::move(req));
    if (!resp || !upload || resp->Status < 200 || resp->Status > 299) return resp;

    std::string head;
    base::Error failure;
    head.resize(LedgerAnswerBytes);
    size_t got = 0;
    while (got < LedgerAnswerBytes) {
      auto n = resp->Body->Read(std::span<char>(head.data() + got, head.size() - got));
      if (!n) {
        failure = n.error();
        break;
      }
      if (*n == 0) break;
      got += *n;
    }
    head.resize(got);
    bool matched = false;
    if (!failure) {
      auto v = base::json::Parse(head, LedgerAnswerBytes);
      if (v && v->is_object()) {
        auto it = v->find("digest");
        matched = it != v->end() && it->is_string() && it->get_ref<const std::string&>() == upload->digest;
      }
    }
    resp->Body = std::make_unique<replayBody>(std::move(head), failure, std::move(resp->Body));
    if (matched) sessions_->recordUpload(ctx, upload->processID, {pathKey(upload->path), upload->digest});
    return resp;
  }

  void CloseIdleConnections() override { next_->CloseIdleConnections(); }

 private:
  std::shared_ptr<base::http::Transport> next_;
  std::shared_ptr<Sessions> sessions_;
};

}  // namespace

std::shared_ptr<base::http::Transport> WrapTransport(std::shared_ptr<base::http::Transport> t,
                                                     std::shared_ptr<Sessions> sessions) {
  if (!t) {
    auto made = base::http::NewCurlTransport();
    if (made) t = std::move(*made);
  }
  if (!sessions || !t) return t;
  return std::make_shared<ledgerTransport>(std::move(t), std::move(sessions));
}

void Sessions::recordUpload(const base::Context& ctx, std::string_view processID, LedgerEntry e) {
  std::string sessionID;
  {
    std::lock_guard lk(mu_);
    if (auto it = anchors_.find(std::string(processID)); it != anchors_.end()) {
      sessionID = it->second;
    } else if (orphanN_ < MaxOrphans) {
      orphans_[std::string(processID)].push_back(std::move(e));
      ++orphanN_;
    }
  }
  if (sessionID.empty()) {
    log_.Debug("output upload before its anchor was known", {{"event", "session_ledger"}});
    return;
  }
  writeLedger(ctx, sessionID, e);
}

void Sessions::setAnchor(const base::Context& ctx, std::string_view processID, std::string_view sessionID) {
  if (processID.empty()) return;
  std::vector<LedgerEntry> waiting;
  {
    std::lock_guard lk(mu_);
    std::string pid(processID);
    if (anchors_.emplace(pid, std::string(sessionID)).second) {
      anchorOrder_.push_back(pid);
      if (anchorOrder_.size() > MaxAnchors) {
        anchors_.erase(anchorOrder_.front());
        anchorOrder_.pop_front();
      }
    }
    if (auto it = orphans_.find(pid); it != orphans_.end()) {
      waiting = std::move(it->second);
      orphanN_ -= waiting.size();
      orphans_.erase(it);
    }
  }
  const std::string id(sessionID);
  for (const auto& e : waiting) writeLedger(ctx, id, e);
}

void Sessions::writeLedger(const base::Context& ctx, const std::string& sessionID, const LedgerEntry& e) {
  auto [wctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), LedgerWriteTimeout, clock());
  if (auto err = o_.Store->RecordOutputUpload(wctx, sessionID, e.pathKey, e.digest, clock().Now())) {
    log_.Warn("output upload not recorded",
              {{"event", "session_ledger"}, {"session", sessionID}, {"err_kind", obs::ErrKind(err)}});
  }
  cancel();
}

}  // namespace ostrel::files
