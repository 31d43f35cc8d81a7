#include "testsupport/jwks_server.h"

#include <chrono>

namespace testsupport {

base::Result<std::unique_ptr<FakeJWKS>> FakeJWKS::Start() {
  std::unique_ptr<FakeJWKS> f(new FakeJWKS());
  f->server_ = TRY(FakeServer::Start());
  f->url_ = f->server_->URL() + Path;
  FakeJWKS* self = f.get();
  f->server_->Handle("", Path, [self](const RecordedRequest&, base::httpserver::ResponseWriter& w) {
    self->answer(w);
  });
  return f;
}

FakeJWKS::~FakeJWKS() { Stop(); }

std::string FakeJWKS::URL() const { return url_; }

void FakeJWKS::SetBody(std::string body) {
  std::lock_guard lk(mu_);
  status_ = 200;
  location_.clear();
  body_ = std::move(body);
}

void FakeJWKS::SetStatus(int status) {
  std::lock_guard lk(mu_);
  status_ = status;
}

void FakeJWKS::SetRedirect(std::string target) {
  std::lock_guard lk(mu_);
  status_ = 302;
  location_ = std::move(target);
}

void FakeJWKS::SetOversizedBody(size_t n) {
  std::string body = R"({"keys":[]})";
  if (n > body.size()) body.append(n - body.size(), ' ');
  SetBody(std::move(body));
}

void FakeJWKS::SetDelay(base::Duration d) {
  std::lock_guard lk(mu_);
  delay_ = d;
}

void FakeJWKS::Hold() {
  std::lock_guard lk(mu_);
  held_ = true;
}

void FakeJWKS::Release() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
    delay_ = base::Duration::zero();
  }
  cv_.Broadcast();
}

size_t FakeJWKS::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

bool FakeJWKS::WaitRequests(size_t n, base::Duration timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lk(mu_);
  while (requests_ < n) {
    if (!cv_.WaitUntil(mu_, deadline)) return requests_ >= n;
  }
  return true;
}

void FakeJWKS::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.Broadcast();
  if (server_) server_->Close();
}

void FakeJWKS::answer(base::httpserver::ResponseWriter& w) {
  bool stopped = false;
  int status = 0;
  std::string body, location;
  {
    std::lock_guard lk(mu_);
    ++requests_;
    cv_.Broadcast();
    if (delay_ > base::Duration::zero()) {
      const auto deadline = std::chrono::steady_clock::now() + delay_;
      while (!stopped_ && delay_ != base::Duration::zero() && cv_.WaitUntil(mu_, deadline)) {
      }
    }
    while (!stopped_ && held_) cv_.Wait(mu_);
    stopped = stopped_;
    status = status_;
    body = body_;
    location = location_;
  }
  if (stopped) {
    w.Abort();
    return;
  }
  if (!location.empty()) w.Header().Set("Location", location);
  (void)base::httpserver::Reply(w, status, body, "application/json");
}

}  // namespace testsupport
