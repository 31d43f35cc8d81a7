// A loopback fake of the product API's grant-key endpoint
// ("/v1/session-grants/jwks") on FakeServer: a scripted body and status, a
// redirect, an oversized body, a held or delayed answer, and a counter of the
// requests it answered.
//
//   auto jwks = TRY(testsupport::FakeJWKS::Start());
//   jwks->SetBody(testsupport::JWKSDocument({&key}));
//   GrantKeysOptions{.URL = jwks->URL()};
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "testsupport/fake_server.h"

namespace testsupport {

class FakeJWKS {
 public:
  static constexpr const char* Path = "/v1/session-grants/jwks";

  static base::Result<std::unique_ptr<FakeJWKS>> Start();
  ~FakeJWKS();

  // The endpoint's full address.
  std::string URL() const;
  // The answer: status 200 and {"keys":[]} until scripted.
  void SetBody(std::string body) EXCLUDES(mu_);
  void SetStatus(int status) EXCLUDES(mu_);
  // Answers 302 with a Location of target.
  void SetRedirect(std::string target) EXCLUDES(mu_);
  // Answers 200 with a body of n bytes (a JSON document padded with spaces).
  void SetOversizedBody(size_t n) EXCLUDES(mu_);
  // Each answer waits d first (or until Release or Stop).
  void SetDelay(base::Duration d) EXCLUDES(mu_);
  // Holds every answer until Release (or Stop).
  void Hold() EXCLUDES(mu_);
  void Release() EXCLUDES(mu_);
  // Requests seen so far (counted before any delay).
  size_t Requests() const EXCLUDES(mu_);
  // Waits up to timeout until n requests have been seen.
  bool WaitRequests(size_t n, base::Duration timeout) const EXCLUDES(mu_);
  // Stops answering: later requests find no server.
  void Stop() EXCLUDES(mu_);

 private:
  FakeJWKS() = default;
  void answer(base::httpserver::ResponseWriter& w) EXCLUDES(mu_);

  std::unique_ptr<FakeServer> server_;
  std::string url_;
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  int status_ GUARDED_BY(mu_) = 200;
  std::string body_ GUARDED_BY(mu_) = R"({"keys":[]})";
  std::string location_ GUARDED_BY(mu_);
  base::Duration delay_ GUARDED_BY(mu_){0};
  bool held_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  size_t requests_ GUARDED_BY(mu_) = 0;
};

}  // namespace testsupport
