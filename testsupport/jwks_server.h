// A loopback fake of the product API's grant-key endpoint
// ("/v1/session-grants/jwks") on FakeServer: a scripted body and status, a
// redirect, an oversized body, a held or delayed answer, and a counter of the
// requests it answered.
//
//   auto jwks = TRY(testsupport::FakeJWKS::Start());
//   jwks->SetBody(testsupport::JWKSDocument({&key}));
//   GrantKeysOptions{.URL = jwks->URL()};
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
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
  void SetBody(std::string body);
  void SetStatus(int status);
  // Answers 302 with a Location of target.
  void SetRedirect(std::string target);
  // Answers 200 with a body of n bytes (a JSON document padded with spaces).
  void SetOversizedBody(size_t n);
  // Each answer waits d first (or until Release or Stop).
  void SetDelay(base::Duration d);
  // Holds every answer until Release (or Stop).
  void Hold();
  void Release();
  // Requests seen so far (counted before any delay).
  size_t Requests() const;
  // Waits up to timeout until n requests have been seen.
  bool WaitRequests(size_t n, base::Duration timeout) const;
  // Stops answering: later requests find no server.
  void Stop();

 private:
  FakeJWKS() = default;
  void answer(base::httpserver::ResponseWriter& w);

  std::unique_ptr<FakeServer> server_;
  std::string url_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int status_ = 200;
  std::string body_ = R"({"keys":[]})";
  std::string location_;
  base::Duration delay_{0};
  bool held_ = false;
  bool stopped_ = false;
  size_t requests_ = 0;
};

}  // namespace testsupport
