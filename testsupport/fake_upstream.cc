#include "testsupport/fake_upstream.h"

#include <charconv>
#include <thread>

#include <fmt/format.h>

namespace testsupport {

namespace hs = base::httpserver;

namespace {

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void serve(FakeUpstream::State& st, hs::Request& req, hs::ResponseWriter& w) {
  RecordedRequest rec{.Method = req.Method, .Target = req.Target, .Path = req.Path, .RawQuery = req.RawQuery,
                      .Header = req.Header};
  auto body = req.ReadBody();
  if (body) rec.Body = std::move(*body);
  UpstreamScript s;
  {
    std::lock_guard lk(st.mu);
    st.requests.push_back(std::move(rec));
    st.cv.Broadcast();
    s = st.script;
  }
  if (!s.RetryAfter.empty()) w.Header().Set("Retry-After", s.RetryAfter);
  if (s.Hang) {
    while (!st.stop.load()) {
      if (!req.Ctx.Sleep(std::chrono::milliseconds(20))) {
        if (!st.stop.load()) {
          std::lock_guard lk(st.mu);
          ++st.abandoned;
          st.cv.Broadcast();
        }
        return;
      }
    }
    return;
  }
  if (s.Status != 200) {
    (void)hs::Reply(w, s.Status, s.Body, "application/json");
    return;
  }
  w.Header().Set("Content-Type", "text/event-stream");
  if (w.WriteHeader(200)) return;
  for (const auto& e : s.Events) {
    if (w.Write("data: " + e + "\n\n")) return;
  }
  if (s.Count > 0) {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < s.Count && !st.stop.load(); ++i) {
      std::this_thread::sleep_until(next);
      next += s.Interval;
      std::string head = fmt::format("data: {{\"t\":{},\"p\":\"", steadyNanos());
      const std::string tail = "\"}\n\n";
      size_t pad = s.EventBytes > head.size() + tail.size() ? s.EventBytes - head.size() - tail.size() : 0;
      if (w.Write(head + std::string(pad, 'x') + tail)) return;
    }
  }
  if (s.TotalBytes > 0) {
    std::string piece = "data: " + std::string(s.PieceBytes > 8 ? s.PieceBytes - 8 : 1, 'y') + "\n\n";
    size_t sent = 0;
    while (sent < s.TotalBytes && !st.stop.load()) {
      if (w.Write(piece)) return;
      sent += piece.size();
    }
  }
  if (s.Cut) return w.Abort();
  (void)w.Write("data: [DONE]\n\n");
}

}  // namespace

base::Result<std::unique_ptr<FakeUpstream>> FakeUpstream::Start() {
  std::unique_ptr<FakeUpstream> f(new FakeUpstream());
  auto st = f->st_;
  auto server = hs::NewServer({
      .Routes = {{"POST", "/chat/completions", [st](hs::Request& req, hs::ResponseWriter& w) { serve(*st, req, w); }}},
      .ReadHeaderTimeout = std::chrono::seconds(10),
      .EndOnPeerClose = true,
  });
  if (!server) return std::unexpected(server.error());
  f->server_ = std::move(*server);
  return f;
}

FakeUpstream::~FakeUpstream() { Close(); }

void FakeUpstream::Close() {
  st_->stop.store(true);
  if (server_) server_->Close();
}

void FakeUpstream::SetScript(UpstreamScript s) {
  std::lock_guard lk(st_->mu);
  st_->script = std::move(s);
}

std::vector<RecordedRequest> FakeUpstream::Requests() const {
  std::lock_guard lk(st_->mu);
  return st_->requests;
}

bool FakeUpstream::WaitRequests(size_t n, base::Duration timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  State& st = *st_;
  std::lock_guard lk(st.mu);
  while (st.requests.size() < n) {
    if (!st.cv.WaitUntil(st.mu, until)) return st.requests.size() >= n;
  }
  return true;
}

bool FakeUpstream::WaitAbandoned(int n, base::Duration timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  State& st = *st_;
  std::lock_guard lk(st.mu);
  while (st.abandoned.load() < n) {
    if (!st.cv.WaitUntil(st.mu, until)) return st.abandoned.load() >= n;
  }
  return true;
}

int64_t FakeUpstream::StampOf(std::string_view payload) {
  auto at = payload.find("{\"t\":");
  if (at == std::string_view::npos) return -1;
  payload.remove_prefix(at + 5);
  int64_t t = -1;
  auto [p, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), t);
  return ec == std::errc() ? t : -1;
}

}  // namespace testsupport
