#include "internal/service/account/pairing.h"

#include <cerrno>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/net/http.h"
#include "base/task_group.h"
#include "base/text.h"
#include "internal/identity/keys.h"
#include "internal/ipc/protocol.h"
#include "internal/keychain/keychain.h"
#include "internal/obs/log_capture.h"
#include "internal/ostrelapi/client.h"
#include "internal/store/db.h"
#include "internal/store/folders.h"
#include "internal/store/settings.h"
#include "testsupport/fake_product_api.h"
#include "testsupport/grant_minter.h"
#include "testsupport/temp_dir.h"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;
namespace crypto = base::crypto;
using testsupport::FakeProductAPI;

const base::Context bg;

// The real clock, its Now shifted by what the test adds: expiries pass
// without waiting for them.
class ShiftedClock final : public base::Clock {
 public:
  base::TimePoint Now() override { return base::RealClock().Now() + shift_.load(); }
  uint64_t Schedule(base::Duration d, std::function<void()> fn) override {
    return base::RealClock().Schedule(d, std::move(fn));
  }
  bool Cancel(uint64_t id) override { return base::RealClock().Cancel(id); }
  void Shift(base::Duration d) { shift_.store(shift_.load() + d); }

 private:
  std::atomic<base::Duration> shift_{base::Duration::zero()};
};

// What the hooks saw; shared with the pairer, so it outlives every call.
struct Seen {
  base::Mutex mu;
  base::CondVar cv;
  int changes GUARDED_BY(mu) = 0;
  std::vector<identity::PairingRecord> paired GUARDED_BY(mu);
  int models GUARDED_BY(mu) = 0;

  void changed() {
    std::lock_guard lk(mu);
    changes++;
    cv.Broadcast();
  }
  int pairedCount() {
    std::lock_guard lk(mu);
    return static_cast<int>(paired.size());
  }
};

// Wraps the client's calls so a case can bend an answer.
class BentAPI final : public PairingAPI {
 public:
  BentAPI(std::shared_ptr<PairingAPI> next, std::function<void(ostrelapi::PairingView&)> bend)
      : next_(std::move(next)), bend_(std::move(bend)) {}
  base::Result<ostrelapi::PairingView> CreatePairing(const base::Context& ctx,
                                                     const ostrelapi::CreatePairingRequest& in) override {
    return next_->CreatePairing(ctx, in);
  }
  base::Result<ostrelapi::PairingView> GetPairing(const base::Context& ctx, std::string_view id,
                                                  std::string_view secret) override {
    return next_->GetPairing(ctx, id, secret);
  }
  base::Result<ostrelapi::PairingView> CompletePairing(const base::Context& ctx, std::string_view id,
                                                       std::string_view secret, std::string_view body,
                                                       crypto::ByteView runtime) override {
    auto v = next_->CompletePairing(ctx, id, secret, body, runtime);
    if (v) bend_(*v);
    return v;
  }
  base::Error ClaimToken(const base::Context& ctx, std::string_view dev, std::string_view id,
                         crypto::ByteView key) override {
    return next_->ClaimToken(ctx, dev, id, key);
  }

 private:
  std::shared_ptr<PairingAPI> next_;
  std::function<void(ostrelapi::PairingView&)> bend_;
};

class PairerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = tmp.Join("data");
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    secrets = std::make_shared<keychain::Files>(data + "/credentials");
    db = std::shared_ptr<store::DB>(store::DB::Open(bg, {.DataDir = data}).value().release());
    local = std::make_unique<identity::Local>(data);
    fake = FakeProductAPI::Start().value();
    client = ostrelapi::Client::New({.BaseURL = fake->BaseURL(), .Transport = base::http::NewCurlTransport().value()})
                 .value();
    cap = std::make_shared<obs::testing::LogCapture>();
    log = cap->Logger();
  }
  void TearDown() override {
    if (pairer) pairer->Close();
    fake->Close();
  }

  PairerOptions options() {
    return {.API = ClientPairingAPI(client.get()),
            .Secrets = secrets,
            .Local = local.get(),
            .Store = DBPairingStore(db),
            .Server = fake->BaseURL(),
            .Log = &log,
            .Hostname = [] { return std::string("host-a"); },
            .OnPaired =
                [seen = seen](const identity::PairingRecord& r) {
                  std::lock_guard lk(seen->mu);
                  seen->paired.push_back(r);
                },
            .OnModel =
                [seen = seen](const base::Context&, const std::optional<ostrelapi::ModelConfig>&) {
                  std::lock_guard lk(seen->mu);
                  seen->models++;
                },
            .OnChange = [seen = seen] { seen->changed(); },
            .PollInterval = 1ms,
            .ClaimDelay = 1ms};
  }
  void start(PairerOptions o) { pairer = NewPairer(std::move(o)); }
  void start() { start(options()); }

  // Waits until the exchange shows a terminal state (or state) and returns it.
  Pairing waitFor(const std::string& id, std::function<bool(const Pairing&)> done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::lock_guard lk(seen->mu);
    for (;;) {
      Pairing p;
      {
        base::MutexUnlock un(seen->mu);
        p = pairer->Status(bg, id).value();
      }
      if (done(p) || !seen->cv.WaitUntil(seen->mu, deadline)) return p;
    }
  }
  Pairing waitEnd(const std::string& id) {
    return waitFor(id, [](const Pairing& p) {
      return p.State == "bound" || p.State == "failed" || p.State == "expired" || p.State == "rejected";
    });
  }
  Pairing waitState(const std::string& id, const std::string& state) {
    return waitFor(id, [state](const Pairing& p) { return p.State == state; });
  }

  bool hasToken() { return static_cast<bool>(secrets->Get(bg, MachineTokenItem)); }
  std::string token() {
    auto t = secrets->Get(bg, MachineTokenItem);
    return t ? std::string(t->Reveal()) : "";
  }
  void writeRecord(const std::string& device, const std::string& owner, const std::string& machine = "mach_old") {
    ASSERT_FALSE(local->Write({.DeviceID = device,
                               .MachineID = machine,
                               .OwnerUserID = owner,
                               .Server = fake->BaseURL(),
                               .PairedAt = base::TimePoint(std::chrono::seconds(1'600'000'000))}));
  }
  void addFolder() {
    ASSERT_FALSE(store::PutFolder(*db, bg,
                                  {.IdemKey = "idem-a", .Ref = "lfd_" + std::string(26, 'a'), .ProjectID = "prj_1",
                                   .Name = "Site", .Path = tmp.path(), .Scope = "project", .Mode = "rw",
                                   .Trust = "trusted", .State = "active", .OwnerUserID = "user_1"}));
  }
  // No line of the log holds any of these.
  void expectNotLogged(const std::vector<std::string>& secretsSeen) {
    for (const auto& line : cap->Lines()) {
      for (const auto& s : secretsSeen) {
        if (!s.empty()) {
          EXPECT_EQ(line.find(s), std::string::npos) << line;
        }
      }
    }
  }

  testsupport::TempDir tmp;
  std::string data;
  std::shared_ptr<keychain::Secrets> secrets;
  std::shared_ptr<store::DB> db;
  std::unique_ptr<identity::Local> local;
  std::unique_ptr<FakeProductAPI> fake;
  std::unique_ptr<ostrelapi::Client> client;
  std::shared_ptr<obs::testing::LogCapture> cap;
  obs::Logger log;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  // Declared before the pairer so it outlives the pairer's poller, which
  // still reads it while the pairer closes.
  std::shared_ptr<ShiftedClock> clock = std::make_shared<ShiftedClock>();
  std::shared_ptr<DevicePairer> pairer;
};

const ipc::Error* ipcErr(const base::Error& err) { return base::As<ipc::Error>(err); }

TEST(PairingHelpers, HostnameFor) {
  const std::string longName(150, 'n');
  struct Case {
    std::string name, host, want;
  } cases[] = {
      {longName, "h", std::string(100, 'n')},
      {" \n \t ", "", "Mac"},
      {" \n ", " host-b \n", "host-b"},
      {std::string("a\0b\nc\rd", 7), "h", "abcd"},
      {"", "", "Mac"},
      // Cut at code points, never inside one: 99 letters and 2 two-byte runes.
      {std::string(99, 'x') + "\xC3\xA9\xC3\xA9", "", std::string(99, 'x') + "\xC3\xA9"},
      // Trimmed again after the cut.
      {std::string(99, 'y') + " z", "", std::string(99, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hostnameFor(c.name, c.host), c.want);
  }
}

TEST(PairingHelpers, LinkToken) {
  const std::string t200(200, 't');
  struct Case {
    std::string link, want;
  } cases[] = {
      {"https://example.test/pair/1?token=abc", "abc"},
      {"https://example.test/pair/1?a=1&token=x%2By&token=second", "x+y"},
      {"https://example.test/pair/1?token=" + t200, t200},
      {"https://example.test/pair/1?token=" + t200 + "t", ""},
      {"https://example.test/pair/1?token=ab%0Acd", ""},
      {"https://example.test/pair/1?token=ab%0Dcd", ""},
      {"https://example.test/pair/1?token=", ""},
      {"https://example.test/pair/1?token=%zz", ""},
      {"https://example.test/pair/1", ""},
      {"not a link", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(linkToken(c.link), c.want);
  }
}

TEST(PairingHelpers, ErrorMapping) {
  struct Case {
    std::string what;
    base::Error in;
    std::function<base::Error(const base::Error&)> map;
    int code;
    std::string kind, message;
    bool retryable;
  } cases[] = {
      {"locked", keychain::ErrLocked, keychainError, -32005, "credential_locked",
       "the keychain is locked or access was denied", true},
      {"other store failure", keychain::ErrFileItem, keychainError, -32603, "internal", "cannot use the keychain",
       false},
      {"full disk", base::PathError("write", "/d/.keychain-1", base::Errno(ENOSPC)), keychainError, -32603, "internal",
       "cannot use the keychain: the disk is full", false},
      {"quota used up", base::Wrap(base::Errno(EDQUOT), "sync"), keychainError, -32603, "internal",
       "cannot use the keychain: the disk quota is used up", false},
      {"disabled", ostrelapi::MakeAPIError(403, "local_service_disabled", false), backendError, -32004, "disabled",
       "the local service is switched off on the server", false},
      {"429", ostrelapi::MakeAPIError(429, "rate_limited", true), backendError, -32005, "backend_unreachable",
       "the server is busy, try again", true},
      {"500", ostrelapi::MakeAPIError(500, "unknown", true), backendError, -32005, "backend_unreachable",
       "the server is busy, try again", true},
      {"401", ostrelapi::MakeAPIError(401, "bad_signature", false), backendError, -32603, "internal",
       "the server refused the pairing request (bad_signature)", false},
      {"transport", ostrelapi::MakeTransportError(true), backendError, -32005, "backend_unreachable",
       "cannot reach the server", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto err = c.map(c.in);
    const auto* e = ipcErr(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Data.Code, c.kind);
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(e->Data.Retryable, c.retryable);
  }
}

TEST_F(PairerTest, LoadDeviceKeyNeverCreates) {
  auto missing = identity::LoadDeviceKey(bg, *secrets);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), keychain::ErrNotFound));
  EXPECT_FALSE(secrets->Get(bg, identity::DeviceKeyItem)) << "a missing key stays missing";
  ASSERT_FALSE(secrets->Put(bg, identity::DeviceKeyItem, crypto::AsBytes("short")));
  auto bad = identity::LoadDeviceKey(bg, *secrets);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), identity::ErrKeyMalformed));
  auto made = identity::LoadOrCreateDeviceKey(bg, *secrets);
  ASSERT_FALSE(made) << "the malformed item is not replaced";
  ASSERT_FALSE(secrets->Delete(bg, identity::DeviceKeyItem));
  auto created = identity::LoadOrCreateDeviceKey(bg, *secrets).value();
  auto loaded = identity::LoadDeviceKey(bg, *secrets).value();
  EXPECT_EQ(loaded.PublicKey, created.PublicKey);
}

// A whole fresh pairing: one offer for two callers, the credential stored,
// the record written, the claim confirmed and the hooks called once.
TEST_F(PairerTest, FreshPairingBinds) {
  start();
  auto first = pairer->Begin(bg, "  Ada's laptop \n").value();
  EXPECT_EQ(first.State, "pending");
  EXPECT_EQ(first.PairingID, first.ID);
  EXPECT_EQ(first.ExpiresAt, "2030-01-01T00:00:00Z");
  EXPECT_EQ(pairer->LinkToken(first.ID), "lt_" + first.ID);
  EXPECT_EQ(pairer->LinkToken(""), "");
  EXPECT_EQ(pairer->LinkToken("pair_other"), "");
  auto second = pairer->Begin(bg, "another name").value();
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.VerificationCode, first.VerificationCode);
  auto offer = base::json::Parse(fake->LastBody("/v1/devices/pairings"), 1 << 20).value();
  EXPECT_EQ(offer["hostname"], "Ada's laptop");
  EXPECT_EQ(offer["os"], "linux");
  int offers = 0;
  for (const auto& r : fake->Server().Requests()) offers += r.Method == "POST" && r.Path == "/v1/devices/pairings";
  EXPECT_EQ(offers, 1) << "the second caller got the running offer";

  auto missing = pairer->Status(bg, "pair_nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ipcErr(missing.error())->Code, -32003);
  EXPECT_EQ(ipcErr(missing.error())->Data.Code, "pairing_not_found");

  ASSERT_FALSE(fake->Authorize(first.ID, "dev_9"));
  auto end = waitEnd(first.ID);
  EXPECT_EQ(end.State, "bound");
  EXPECT_EQ(end.DeviceID, "dev_9");
  EXPECT_EQ(end.ConfirmedBy, "Ada");
  EXPECT_EQ(end.Link, "") << "the link goes once the offer leaves pending";
  EXPECT_EQ(token(), "mt_fake_machine_token");
  auto rec = local->Record().value();
  EXPECT_EQ(rec.DeviceID, "dev_9");
  EXPECT_EQ(rec.MachineID, "mach_" + first.ID.substr(5));
  EXPECT_EQ(rec.OwnerUserID, "user_1");
  EXPECT_EQ(rec.Server, fake->BaseURL());
  EXPECT_EQ(rec.ClaimPairingID, "");
  EXPECT_TRUE(fake->GetPairingRecord(first.ID)->Claimed);
  pairer->Close();
  EXPECT_EQ(seen->pairedCount(), 1);
  {
    std::lock_guard lk(seen->mu);
    EXPECT_EQ(seen->models, 1);
    EXPECT_EQ(seen->paired[0], rec);
  }
  auto sum = pairer->Summary();
  ASSERT_TRUE(sum) << "a bound exchange is still summarised";
  EXPECT_EQ(sum->State, "bound");
  EXPECT_EQ(cap->With("pairing started").size(), 1u);

  // After Close: no new offer, the last one still shown.
  auto closed = pairer->Begin(bg, "");
  ASSERT_FALSE(closed);
  EXPECT_EQ(ipcErr(closed.error())->Data.Code, "shutting_down");
  EXPECT_EQ(ipcErr(closed.error())->Code, -32005);
  EXPECT_TRUE(pairer->Summary());

  auto p = fake->GetPairingRecord(first.ID).value();
  std::string pollSecret;
  for (const auto& r : fake->Server().Requests()) {
    auto auth = r.Header.Get("Authorization");
    if (auth.starts_with("Pairing ")) pollSecret = auth.substr(8);
  }
  ASSERT_EQ(pollSecret.size(), 43u);
  expectNotLogged({p.ClaimBody, p.Token, "lt_" + first.ID, pollSecret});
}

// Callers at the same moment wait for one another and share one offer.
TEST_F(PairerTest, ConcurrentBeginsShareOneOffer) {
  start();
  auto ids = std::make_shared<std::vector<std::string>>(4);
  {
    base::TaskGroup callers;
    for (size_t i = 0; i < ids->size(); i++) {
      ASSERT_FALSE(callers.Go([p = pairer, ids, i](const base::Context& c) {
        auto r = p->Begin(c, "caller " + std::to_string(i));
        (*ids)[i] = r ? r->ID : "error";
      }));
    }
    callers.Wait();
  }
  for (const auto& id : *ids) EXPECT_EQ(id, (*ids)[0]);
  int offers = 0;
  for (const auto& r : fake->Server().Requests()) offers += r.Method == "POST" && r.Path == "/v1/devices/pairings";
  EXPECT_EQ(offers, 1);
}

// What a present record does to an offer.
TEST_F(PairerTest, RecordAndCredentialDecideTheOffer) {
  start();
  writeRecord("dev_old", "user_1");
  ASSERT_FALSE(secrets->Put(bg, MachineTokenItem, crypto::AsBytes("mt_old")));
  auto paired = pairer->Begin(bg, "");
  ASSERT_FALSE(paired);
  EXPECT_EQ(ipcErr(paired.error())->Code, -32004);
  EXPECT_EQ(ipcErr(paired.error())->Data.Code, "already_paired");
  EXPECT_FALSE(pairer->Summary()) << "no exchange on an error";

  // Revoked: a fresh pairing, even with a record and a credential.
  ASSERT_FALSE(store::SetMarker(*db, bg, store::MarkerRevoked, "device_deleted", {}));
  auto fresh = pairer->Begin(bg, "");
  ASSERT_TRUE(fresh) << fresh.error().message();
}

// Failing offers leave no exchange and answer with the mapped error.
TEST_F(PairerTest, OfferRefusals) {
  start();
  struct Case {
    int status;
    std::string body;
    int code;
    std::string kind;
  } cases[] = {
      {403, R"({"error":{"code":"local_service_disabled"}})", -32004, "disabled"},
      {429, R"({"error":{"code":"rate_limited"}})", -32005, "backend_unreachable"},
      {500, "", -32005, "backend_unreachable"},
      {401, R"({"error":{"code":"bad_signature"}})", -32603, "internal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake->SetOverride("/v1/devices/pairings", {.Status = c.status, .Body = c.body});
    auto r = pairer->Begin(bg, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(ipcErr(r.error())->Code, c.code);
    EXPECT_EQ(ipcErr(r.error())->Data.Code, c.kind);
    EXPECT_FALSE(pairer->Summary());
  }
  EXPECT_EQ(cap->With("pairing create failed").size(), 4u);
}

// Server answers and poll failures and the state each leaves.
TEST_F(PairerTest, PollAnswers) {
  using Poll = FakeProductAPI::ScriptedPoll;
  struct Case {
    std::string what;
    std::vector<Poll> polls;
    std::string override_;  // a status for every poll
    std::string state, failure;
  } cases[] = {
      {"failed with a code", {{"failed", "device_limit"}}, "", "failed", "device_limit"},
      {"failed without one", {{"failed", ""}}, "", "failed", "failed"},
      {"expired", {{"expired", ""}}, "", "expired", ""},
      {"rejected", {{"rejected", ""}}, "", "rejected", ""},
      {"cancelled shows as rejected", {{"cancelled", ""}}, "", "rejected", ""},
      {"unknown words are passed over", {{"sideways", ""}, {"sideways", ""}, {"expired", ""}}, "", "expired", ""},
      {"provisioning without a claim body", {{"provisioning", ""}, {"rejected", ""}}, "", "rejected", ""},
      {"404 loses the pairing", {}, "404", "failed", "pairing_lost"},
      {"401 loses the pairing", {}, "401", "failed", "pairing_lost"},
      {"403 loses the pairing", {}, "403", "failed", "pairing_lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    fake->ClearOverrides();
    fake->QueuePlan({.Polls = c.polls});
    if (!c.override_.empty()) fake->SetOverride("/v1/devices/pairings/", {.Status = std::stoi(c.override_)});
    auto offer = pairer->Begin(bg, "").value();
    auto end = waitEnd(offer.ID);
    EXPECT_EQ(end.State, c.state);
    EXPECT_EQ(end.FailureCode, c.failure);
    EXPECT_FALSE(hasToken());
    EXPECT_FALSE(local->Record());
    pairer->Close();
  }
}

// A 500 is logged and polled again; a pending offer past its expiry ends
// without asking the server; a provisioning one is polled past it.
TEST_F(PairerTest, RetriesAndExpiry) {
  auto o = options();
  o.Clock = clock.get();
  start(o);
  fake->SetOverride("/v1/devices/pairings/", {.Status = 500});
  auto offer = pairer->Begin(bg, "").value();
  cap->WaitCount("pairing poll failed", 2, 30s);
  fake->ClearOverrides();
  ASSERT_FALSE(fake->Authorize(offer.ID, "dev_1"));
  EXPECT_EQ(waitEnd(offer.ID).State, "bound");
  auto warn = cap->With("pairing poll failed").at(0);
  EXPECT_NE(warn.Line.find("\"failure\":\"unknown\""), std::string::npos) << warn.Line;
  pairer->Close();
  ASSERT_FALSE(local->Clear());
  ASSERT_FALSE(secrets->Delete(bg, MachineTokenItem));

  // Past expiry while pending: expired, no poll sent.
  start(o);
  fake->QueuePlan({.ExpiresAt = "2020-01-01T00:00:00Z"});
  auto old = pairer->Begin(bg, "").value();
  EXPECT_EQ(waitEnd(old.ID).State, "expired");
  EXPECT_EQ(fake->GetPairingRecord(old.ID)->Polls, 0);
  auto again = pairer->Begin(bg, "").value();
  EXPECT_NE(again.ID, old.ID) << "an ended exchange is replaced";
  pairer->Close();

  // Provisioning is polled past expiry, until the server ends it.
  start(o);
  const auto expires = base::FormatRFC3339Nano(clock->Now() + 10min);
  fake->QueuePlan({.Polls = {{"provisioning", ""}}, .ExpiresAt = expires});
  auto prov = pairer->Begin(bg, "").value();
  waitState(prov.ID, "provisioning");
  clock->Shift(11min);
  const int before = fake->GetPairingRecord(prov.ID)->Polls;
  ASSERT_TRUE(fake->Server().WaitRequests(fake->Server().Requests().size() + 2, 30s));
  EXPECT_GT(fake->GetPairingRecord(prov.ID)->Polls, before);
  fake->SetPollScript(prov.ID, {{"expired", ""}});
  EXPECT_EQ(waitEnd(prov.ID).State, "expired");
}

// Bent completion answers end the exchange failed and leave nothing behind.
TEST_F(PairerTest, BadBindings) {
  auto otherKey = crypto::RandomBytes(32).value();
  auto otherPub = crypto::X25519PublicFromPrivate(crypto::ByteView(otherKey)).value();
  struct Case {
    std::string what;
    std::function<void(ostrelapi::PairingView&)> bend;
    std::string failure;
  } cases[] = {
      {"empty device id", [](ostrelapi::PairingView& v) { v.DeviceID.clear(); }, "binding_invalid"},
      {"no binding", [](ostrelapi::PairingView& v) { v.Binding.reset(); }, "binding_invalid"},
      {"empty machine id", [](ostrelapi::PairingView& v) { v.Binding->MachineID.clear(); }, "binding_invalid"},
      {"sealed to another key",
       [&](ostrelapi::PairingView& v) {
         (void)identity::DecodeJSON(testsupport::MakeTokenSeal(crypto::ByteView(otherPub), v.ID,
                                                               v.Binding->MachineID, "mt_other"),
                                    v.Binding->TokenSeal);
       },
       "seal_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = options();
    o.API = std::make_shared<BentAPI>(o.API, c.bend);
    start(o);
    auto offer = pairer->Begin(bg, "").value();
    ASSERT_FALSE(fake->Authorize(offer.ID, "dev_1"));
    auto end = waitEnd(offer.ID);
    EXPECT_EQ(end.State, "failed");
    EXPECT_EQ(end.FailureCode, c.failure);
    EXPECT_FALSE(hasToken());
    EXPECT_FALSE(local->Record());
    pairer->Close();
  }
  EXPECT_EQ(seen->pairedCount(), 0);
}

// A record without its credential is repaired in place; new ids forget the
// folders; one whose owner changed is left alone.
TEST_F(PairerTest, Repair) {
  struct Case {
    std::string what, owner, machine;
    std::string state, failure;
    size_t folders;
  } cases[] = {
      // The fake names the machine of pair_<n> mach_<n>.
      {"same ids", "user_1", "mach_1", "bound", "", 1},
      {"another machine id", "user_1", "mach_old", "bound", "", 0},
      {"another owner", "user_2", "mach_3", "failed", "binding_invalid", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(secrets->Delete(bg, MachineTokenItem));
    writeRecord("dev_1", c.owner, c.machine);
    addFolder();
    start();
    auto offer = pairer->Begin(bg, "").value();
    ASSERT_FALSE(fake->Authorize(offer.ID, "dev_1"));
    auto end = waitEnd(offer.ID);
    EXPECT_EQ(end.State, c.state);
    EXPECT_EQ(end.FailureCode, c.failure);
    auto rec = local->Record().value();
    EXPECT_EQ(rec.DeviceID, "dev_1");
    EXPECT_EQ(rec.OwnerUserID, c.owner);
    if (c.state == "bound") {
      EXPECT_EQ(rec.MachineID, "mach_" + offer.ID.substr(5));
      EXPECT_EQ(token(), "mt_fake_machine_token");
    } else {
      EXPECT_EQ(rec.MachineID, c.machine) << "the old record stays";
      EXPECT_FALSE(hasToken());
    }
    EXPECT_EQ(store::ListFolders(*db, bg).value().size(), c.folders);
    pairer->Close();
  }
}

// After "revoked" a new pairing forgets the folders and the marker.
TEST_F(PairerTest, FreshAfterRevoked) {
  writeRecord("dev_old", "user_1");
  ASSERT_FALSE(secrets->Put(bg, MachineTokenItem, crypto::AsBytes("mt_old")));
  addFolder();
  ASSERT_FALSE(store::SetMarker(*db, bg, store::MarkerRevoked, "device_deleted", {}));
  start();
  auto offer = pairer->Begin(bg, "").value();
  ASSERT_FALSE(fake->Authorize(offer.ID, "dev_new"));
  EXPECT_EQ(waitEnd(offer.ID).State, "bound");
  EXPECT_EQ(local->Record().value().DeviceID, "dev_new");
  EXPECT_EQ(token(), "mt_fake_machine_token");
  EXPECT_TRUE(store::ListFolders(*db, bg).value().empty());
  EXPECT_FALSE(store::ReadMarkers(*db, bg).value().Revoked);
}

// Three failed claims still bind, noted in the record; the next start's
// RetryClaim confirms it and clears the note.
TEST_F(PairerTest, ClaimRetriedLater) {
  fake->SetAutoAuthorize(true);
  fake->SetOverride("/v1/devices/dev_1/pairings/", {.Status = 500});
  start();
  auto offer = pairer->Begin(bg, "").value();
  EXPECT_EQ(waitEnd(offer.ID).State, "bound");
  pairer->Close();
  int claims = 0;
  for (const auto& r : fake->Server().Requests()) claims += r.Path.ends_with("/claim");
  EXPECT_EQ(claims, 3);
  EXPECT_EQ(local->Record().value().ClaimPairingID, offer.ID);
  EXPECT_EQ(cap->With("pairing claim not confirmed").size(), 1u);
  {
    std::lock_guard lk(seen->mu);
    ASSERT_EQ(seen->paired.size(), 1u);
    EXPECT_EQ(seen->paired[0].ClaimPairingID, offer.ID);
  }
  // Still failing: the note stays.
  start();
  pairer->RetryClaim(bg);
  EXPECT_EQ(local->Record().value().ClaimPairingID, offer.ID);
  fake->ClearOverrides();
  pairer->RetryClaim(bg);
  EXPECT_EQ(local->Record().value().ClaimPairingID, "");
  EXPECT_TRUE(fake->GetPairingRecord(offer.ID)->Claimed);
  EXPECT_EQ(token(), "mt_fake_machine_token");
}

// Drop while the finish waits in its claim: the finish removes what it
// wrote and OnPaired is never called.
TEST_F(PairerTest, DropDuringFinish) {
  fake->SetAutoAuthorize(true);
  fake->SetOverride("/v1/devices/dev_1/pairings/", {.Hang = true});
  start();
  auto offer = pairer->Begin(bg, "").value();
  // The claim request has arrived: the credential and record are written.
  for (;;) {
    bool claimSeen = false;
    for (const auto& r : fake->Server().Requests()) claimSeen |= r.Path.ends_with("/claim");
    if (claimSeen) break;
    ASSERT_TRUE(fake->Server().WaitRequests(fake->Server().Requests().size() + 1, 30s));
  }
  EXPECT_TRUE(hasToken());
  EXPECT_TRUE(local->Record());
  pairer->Drop();
  EXPECT_FALSE(pairer->Summary());
  auto dropped = pairer->Status(bg, offer.ID).value();
  EXPECT_EQ(dropped.State, "failed");
  EXPECT_EQ(dropped.FailureCode, "");
  EXPECT_EQ(dropped.VerificationCode, "");
  fake->Release();
  pairer->Close();
  EXPECT_FALSE(hasToken());
  EXPECT_FALSE(local->Record());
  EXPECT_EQ(seen->pairedCount(), 0);
  EXPECT_EQ(pairer->Status(bg, offer.ID).value().State, "failed");
}

// An old exchange still provisioning after its expiry and the new one that
// replaced it both bound at the same poll: one record, with its own
// credential.
TEST_F(PairerTest, ReplacedExchangeLeavesTheNewOne) {
  auto o = options();
  o.Clock = clock.get();
  start(o);
  fake->QueuePlan({.Polls = {{"provisioning", ""}},
                   .ExpiresAt = base::FormatRFC3339Nano(clock->Now() + 10min),
                   .MachineToken = "mt_old_exchange"});
  auto old = pairer->Begin(bg, "").value();
  waitState(old.ID, "provisioning");
  clock->Shift(11min);
  fake->QueuePlan({.Polls = {{"pending", ""}}, .MachineToken = "mt_new_exchange"});
  auto fresh = pairer->Begin(bg, "").value();
  ASSERT_NE(fresh.ID, old.ID);
  // Both are authorized and complete on their next polls.
  ASSERT_FALSE(fake->Authorize(old.ID, "dev_old"));
  ASSERT_FALSE(fake->Authorize(fresh.ID, "dev_new"));
  fake->SetPollScript(old.ID, {});
  fake->SetPollScript(fresh.ID, {});
  EXPECT_EQ(waitEnd(fresh.ID).State, "bound");
  for (;;) {
    auto p = fake->GetPairingRecord(old.ID).value();
    if (p.State == "bound") break;
    ASSERT_TRUE(fake->Server().WaitRequests(fake->Server().Requests().size() + 1, 30s));
  }
  pairer->Close();
  auto rec = local->Record().value();
  EXPECT_EQ(rec.DeviceID, "dev_new");
  EXPECT_EQ(token(), "mt_new_exchange");
  EXPECT_EQ(seen->pairedCount(), 1);
}

}  // namespace
}  // namespace ostrel::service
