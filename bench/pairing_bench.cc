// A whole pairing through the pairer with a 1 ms poll interval, from Begin
// to "bound" (offer, first poll authorized by the loopback fake, completion,
// seal opened, credential stored and read back, record written, folders
// forgotten, claim), against the same signed calls made directly through the
// client plus one secrets put and one private-file write.
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/net/http.h"
#include "base/sync.h"
#include "bench/compare.h"
#include "internal/identity/keys.h"
#include "internal/identity/pairing.h"
#include "internal/keychain/keychain.h"
#include "internal/ostrelapi/client.h"
#include "internal/service/account/pairing.h"
#include "internal/store/db.h"
#include "testsupport/fake_product_api.h"
#include "testsupport/temp_dir.h"

namespace {
namespace crypto = base::crypto;
namespace api = ostrel::ostrelapi;
using namespace std::chrono_literals;

const base::Context bg;

crypto::SecretBytes fullKey(const crypto::Ed25519KeyPair& k) {
  crypto::Bytes b(k.Seed.bytes().begin(), k.Seed.bytes().end());
  b.insert(b.end(), k.PublicKey.begin(), k.PublicKey.end());
  return crypto::SecretBytes(crypto::ByteView(b));
}

struct Setup {
  testsupport::TempDir tmp;
  std::string data;
  std::unique_ptr<testsupport::FakeProductAPI> fake;
  std::unique_ptr<api::Client> client;
  std::shared_ptr<ostrel::keychain::Files> secrets;
  std::shared_ptr<ostrel::store::DB> db;
  std::unique_ptr<ostrel::identity::Local> local;
  Setup() {
    data = tmp.Join("data");
    if (::mkdir(data.c_str(), 0700) != 0) std::abort();
    fake = testsupport::FakeProductAPI::Start().value();
    fake->SetAutoAuthorize(true);
    client = api::Client::New({.BaseURL = fake->BaseURL(), .Transport = base::http::NewCurlTransport().value()}).value();
    secrets = std::make_shared<ostrel::keychain::Files>(data + "/credentials");
    db = std::shared_ptr<ostrel::store::DB>(ostrel::store::DB::Open(bg, {.DataDir = data}).value().release());
    local = std::make_unique<ostrel::identity::Local>(data);
  }
  void unpair() {
    (void)local->Clear();
    (void)secrets->Delete(bg, "machine_token");
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void SystemPairing(benchmark::State& state) {
  auto& s = setup();
  auto changed = std::make_shared<base::Notify>();
  auto pairer = ostrel::service::NewPairer({.API = ostrel::service::ClientPairingAPI(s.client.get()),
                                            .Secrets = s.secrets,
                                            .Local = s.local.get(),
                                            .Store = ostrel::service::DBPairingStore(s.db),
                                            .Server = s.fake->BaseURL(),
                                            .OnChange = [changed] { changed->Signal(); },
                                            .PollInterval = 1ms});
  for (auto _ : state) {
    auto offer = pairer->Begin(bg, "bench");
    if (!offer) {
      state.SkipWithError("begin failed");
      break;
    }
    for (;;) {
      auto p = pairer->Status(bg, offer->ID);
      if (!p || p->State == "bound") break;
      if (p->State == "failed" || p->State == "expired" || p->State == "rejected") {
        state.SkipWithError("pairing did not bind");
        break;
      }
      (void)changed->Wait(bg);
    }
    state.PauseTiming();
    s.unpair();
    state.ResumeTiming();
  }
  pairer->Close();
}

void ReferencePairing(benchmark::State& state) {
  auto& s = setup();
  auto device = fullKey(crypto::Ed25519Generate().value());
  auto runtime = fullKey(crypto::Ed25519Generate().value());
  auto tokenKey = crypto::RandomBytes(32).value();
  auto tokenPub = crypto::X25519PublicFromPrivate(crypto::ByteView(tokenKey)).value();
  for (auto _ : state) {
    const std::string secret = base::Base64Encode(crypto::ByteView(crypto::RandomBytes(32).value()),
                                                  base::Base64Encoding::RawURL);
    auto offer = s.client->CreatePairing(bg, {.RequestID = "req_" + crypto::RandomHex(16).value(),
                                             .PollSecret = secret,
                                             .Hostname = "bench",
                                             .OS = "linux",
                                             .Device = device.bytes(),
                                             .Runtime = runtime.bytes(),
                                             .TokenKey = crypto::ByteView(tokenPub)});
    auto polled = offer ? s.client->GetPairing(bg, offer->ID, secret) : offer;
    auto bound = polled ? s.client->CompletePairing(bg, offer->ID, secret, polled->ClaimBody, runtime.bytes()) : polled;
    if (!bound || bound->State != "bound" ||
        s.client->ClaimToken(bg, bound->DeviceID, offer->ID, device.bytes()) ||
        s.secrets->Put(bg, "machine_token", crypto::AsBytes("mt_fake_machine_token")) ||
        s.local->Write({.DeviceID = bound->DeviceID, .MachineID = bound->Binding->MachineID,
                        .OwnerUserID = bound->OwnerUserID, .Server = s.fake->BaseURL(),
                        .PairedAt = std::chrono::system_clock::now()})) {
      state.SkipWithError("reference pairing failed");
      break;
    }
    state.PauseTiming();
    s.unpair();
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(SystemPairing)->Name("system/pairing")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReferencePairing)->Name("reference/pairing")->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int c, char** v) { return bench::Main(c, v); }
