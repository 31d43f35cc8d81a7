#include "testsupport/jwks_server.h"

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
  cv_.notify_all();
}

size_t FakeJWKS::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

bool FakeJWKS::WaitRequests(size_t n, base::Duration timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return requests_ >= n; });
}

void FakeJWKS::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (server_) server_->Close();
}

void FakeJWKS::answer(base::httpserver::ResponseWriter& w) {
  std::unique_lock lk(mu_);
  ++requests_;
  cv_.notify_all();
  if (delay_ > base::Duration::zero()) {
    cv_.wait_for(lk, delay_, [&] { return stopped_ || delay_ == base::Duration::zero(); });
  }
  cv_.wait(lk, [&] { return stopped_ || !held_; });
  if (stopped_) {
    lk.unlock();
    w.Abort();
    return;
  }
  int status = status_;
  std::string body = body_;
  std::string location = location_;
  lk.unlock();
  if (!location.empty()) w.Header().Set("Location", location);
  (void)base::httpserver::Reply(w, status, body, "application/json");
}

}  // namespace testsupport
