// The product API client's costs:
//   - a device-signed ReportVersion round trip to the loopback fake against a
//     raw base::http PUT of the same prebuilt bytes and headers;
//   - SignDevice against one raw OpenSSL Ed25519 signature of the same message.
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/net/http.h"
#include "bench/compare.h"
#include "internal/ostrelapi/client.h"
#include "testsupport/fake_product_api.h"

namespace {
namespace crypto = base::crypto;
namespace api = ostrel::ostrelapi;

struct Setup {
  crypto::SecretBytes key;
  std::unique_ptr<testsupport::FakeProductAPI> fake;
  std::shared_ptr<base::http::Transport> transport;
  std::unique_ptr<api::Client> client;
  Setup() {
    auto kp = crypto::Ed25519Generate().value();
    crypto::Bytes b(kp.Seed.bytes().begin(), kp.Seed.bytes().end());
    b.insert(b.end(), kp.PublicKey.begin(), kp.PublicKey.end());
    key = crypto::SecretBytes(std::move(b));
    fake = testsupport::FakeProductAPI::Start().value();
    fake->AddDevice("dev_1", api::B64Pub(key.bytes()));
    transport = base::http::NewCurlTransport().value();
    client = api::Client::New({.BaseURL = fake->BaseURL(), .Transport = transport}).value();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void SystemReportVersion(benchmark::State& state) {
  auto& s = setup();
  base::Context ctx;
  for (auto _ : state) {
    if (s.client->ReportVersion(ctx, s.key.bytes(), "dev_1", "1.4.0", true)) state.SkipWithError("report failed");
  }
}

void ReferenceReportVersion(benchmark::State& state) {
  auto& s = setup();
  base::Context ctx;
  // One signed request, prebuilt; the fake accepts it again and again.
  base::http::Request proto;
  proto.Method = "PUT";
  proto.URL = s.fake->BaseURL() + "/v1/devices/dev_1/local-service";
  std::string body = R"({"version":"1.4.0","computer_brain":true})";
  proto.Header.Set("Content-Type", "application/json");
  proto.Header.Set("Accept", "application/json");
  if (api::SignDevice(proto, body, s.key.bytes(), std::chrono::system_clock::now())) std::abort();
  for (auto _ : state) {
    base::http::Request req;
    req.Method = proto.Method;
    req.URL = proto.URL;
    req.Header = proto.Header;
    req.SetBody(body);
    auto resp = s.transport->Do(ctx, std::move(req));
    if (!resp || resp->Status != 204) {
      state.SkipWithError("put failed");
      break;
    }
    auto rest = base::http::ReadAll(*resp->Body, api::MaxResponseBytes);
    benchmark::DoNotOptimize(rest);
  }
}

const std::string& message() {
  static const std::string m = "PUT|/v1/devices/dev_1/local-service||"
                               "5f2b7b1c0e6a4d3f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f|1700000000|"
                               "0123456789abcdef0123456789abcdef";
  return m;
}

void SystemSignDevice(benchmark::State& state) {
  auto& s = setup();
  auto now = std::chrono::system_clock::now();
  std::string body = R"({"version":"1.4.0","computer_brain":true})";
  for (auto _ : state) {
    base::http::Request req;
    req.Method = "PUT";
    req.URL = "https://api.example.com/v1/devices/dev_1/local-service";
    if (api::SignDevice(req, body, s.key.bytes(), now)) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(req);
  }
}

void ReferenceSignDevice(benchmark::State& state) {
  auto& s = setup();
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, s.key.data(), 32);
  unsigned char sig[64];
  for (auto _ : state) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t len = sizeof sig;
    if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey) != 1 ||
        EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(message().data()), message().size()) != 1) {
      state.SkipWithError("sign failed");
    }
    EVP_MD_CTX_free(md);
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_free(pkey);
}

}  // namespace

BENCHMARK(SystemReportVersion)->Name("system/report_version")->Unit(benchmark::kMicrosecond);
BENCHMARK(ReferenceReportVersion)->Name("reference/report_version")->Unit(benchmark::kMicrosecond);
BENCHMARK(SystemSignDevice)->Name("system/sign_device")->Unit(benchmark::kMicrosecond);
BENCHMARK(ReferenceSignDevice)->Name("reference/sign_device")->Unit(benchmark::kMicrosecond);

int main(int c, char** v) { return bench::Main(c, v); }
