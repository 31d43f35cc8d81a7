#include "internal/ostrelapi/client.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "internal/identity/keys.h"
#include "testsupport/fake_product_api.h"

namespace ostrel::ostrelapi {
namespace {
namespace crypto = base::crypto;
using base::json::Value;
using testsupport::FakeProductAPI;

crypto::SecretBytes newKey() {
  auto kp = crypto::Ed25519Generate().value();
  crypto::Bytes b(kp.Seed.bytes().begin(), kp.Seed.bytes().end());
  b.insert(b.end(), kp.PublicKey.begin(), kp.PublicKey.end());
  return crypto::SecretBytes(std::move(b));
}

std::string pubB64(const crypto::SecretBytes& k) { return B64Pub(k.bytes()); }

std::string sha256Hex(std::string_view s) { return base::HexEncode(crypto::ByteView(crypto::Sha256(s))); }

class APITest : public ::testing::Test {
 protected:
  void SetUp() override { start(""); }

  void start(std::string basePath, base::Duration timeout = std::chrono::seconds(30)) {
    api = FakeProductAPI::Start({.BasePath = std::move(basePath)}).value();
    transport = base::http::NewCurlTransport().value();
    client = Client::New({.BaseURL = api->BaseURL() + "/", .Transport = transport, .Timeout = timeout,
                          .Clock = &clock})
                 .value();
    api->AddDevice("dev_1", pubB64(device));
  }

  size_t sent() const { return api->Server().Requests().size(); }
  testsupport::RecordedRequest last() const { return api->Server().Requests().back(); }

  base::FakeClock clock;
  crypto::SecretBytes device = newKey();
  std::unique_ptr<FakeProductAPI> api;
  std::shared_ptr<base::http::Transport> transport;
  std::unique_ptr<Client> client;
  base::Context ctx;
};

// ---- identifiers and base addresses ----

TEST(SegmentTest, Pattern) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"dev_01-AZ", true},     {std::string(160, 'a'), true}, {"", false},      {std::string(161, 'a'), false},
      {"a.b", false},          {"a/b", false},                {"a%2F", false},  {"caf\xc3\xa9", false},
      {"a b", false},          {"..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = Segment(c.id);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(r.error(), ErrBadID));
    }
  }
}

TEST_F(APITest, MalformedIdentifiersSendNothing) {
  auto k = device.bytes();
  EXPECT_TRUE(base::Is(client->GetFolder(ctx, k, "dev_1", "a/b").error(), ErrBadID));
  EXPECT_EQ(client->GetFolder(ctx, k, "dev_1", "a/b").error().message(), "ostrelapi: malformed identifier");
  EXPECT_TRUE(base::Is(client->DeleteDevice(ctx, k, "dev.1"), ErrBadID));
  EXPECT_TRUE(base::Is(client->ClaimToken(ctx, "dev_1", "p%1", k), ErrBadID));
  EXPECT_TRUE(base::Is(client->GetPairing(ctx, "", "s").error(), ErrBadID));
  EXPECT_TRUE(base::Is(client->RenewModelCredential(ctx, std::string(161, 'd'), k).error(), ErrBadID));
  EXPECT_TRUE(base::Is(client->ReplyViewerMessage(ctx, k, "dev_1", "m/1", "{}"), ErrBadID));
  // The idempotency key is checked before the identifiers.
  EXPECT_TRUE(base::Is(client->CreateFolder(ctx, k, "bad/id", "", {}).error(), ErrIdemKey));
  EXPECT_EQ(client->CreateFolder(ctx, k, "bad/id", "", {}).error().message(),
            "ostrelapi: idempotency key is required");
  EXPECT_EQ(sent(), 0u);
}

TEST_F(APITest, BaseAddressCheckedOnEveryCall) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {api->BaseURL(), true},
      {"http://localhost:1", true},
      {"http://[::1]:1", true},
      {"http://10.0.0.1:" + api->BaseURL().substr(api->BaseURL().rfind(':') + 1), false},
      {"http://example.com", false},
      {"https://user@example.com", false},
      {"http://user:pw@127.0.0.1:1", false},
      {"ftp://127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto cl = Client::New({.BaseURL = c.url, .Transport = transport}).value();
    size_t before = sent();
    auto err = cl->DeleteDevice(ctx, device.bytes(), "dev_1");
    if (c.ok) {
      EXPECT_FALSE(base::Is(err, ErrBaseURL));
    } else {
      EXPECT_TRUE(base::Is(err, ErrBaseURL)) << err.message();
      EXPECT_EQ(err.message(), "ostrelapi: base url must be https");
      EXPECT_EQ(sent(), before);
    }
  }
}

// A name that only starts like a loopback address is another host, even
// when it resolves to this computer: the poll secret never reaches it.
TEST_F(APITest, NoSecretForANonLoopbackNameOverPlainHTTP) {
  std::string port = api->BaseURL().substr(api->BaseURL().rfind(':') + 1);
  for (std::string name : {"127.0.0.1.x.example", "127.0.0.1x", "localhost.x.example"}) {
    SCOPED_TRACE(name);
    auto t = base::http::NewCurlTransport({.Resolve = {name + ":" + port + ":127.0.0.1"}}).value();
    auto cl = Client::New({.BaseURL = "http://" + name + ":" + port, .Transport = t}).value();
    auto got = cl->GetPairing(ctx, "req_1", "poll-secret");
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrBaseURL)) << got.error().message();
  }
  EXPECT_EQ(sent(), 0u);
}

// ---- pipeline ----

TEST_F(APITest, HeadersAndDigestOfEmptyBody) {
  ASSERT_FALSE(client->ReportVersion(ctx, device.bytes(), "dev_1", "1.2.3", std::nullopt));
  auto put = last();
  EXPECT_EQ(put.Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(put.Header.Get("Accept"), "application/json");
  EXPECT_EQ(put.Body, R"({"version":"1.2.3"})");

  ASSERT_FALSE(client->DeleteDevice(ctx, device.bytes(), "dev_1"));
  auto del = last();
  EXPECT_FALSE(del.Header.Has("Content-Type"));
  EXPECT_EQ(del.Header.Get("Accept"), "application/json");
  EXPECT_EQ(del.Body, "");
  EXPECT_EQ(api->Refusals(), 0);  // the fake verified both, the second over sha256("")
}

TEST_F(APITest, FailureMapping) {
  struct Case {
    std::string name;
    FakeProductAPI::Override ov;
    int status;  // 0: not an APIError
    std::string code;
    bool retryable;
    bool unknown;
    base::Error fixed;
  } cases[] = {
      {"500 not json", {.Status = 500, .Body = "oops"}, 500, "unknown", false, true, {}},
      {"409 not json", {.Status = 409, .Body = "oops"}, 409, "unknown", false, false, {}},
      {"503 coded", {.Status = 503, .Body = R"({"error":{"code":"busy","retryable":true},"x":1})"}, 503, "busy", true, true, {}},
      {"404 empty code", {.Status = 404, .Body = R"({"error":{}})"}, 404, "unknown", false, false, {}},
      {"redirect", {.Status = 302, .Location = "http://127.0.0.1:1/elsewhere"}, 302, "unknown", false, false, {}},
      {"2xx not json", {.Status = 200, .Body = "not json"}, 0, "", false, false, ErrUnreadable},
      {"2xx wrong shape", {.Status = 200, .Body = R"({"ref":5})"}, 0, "", false, false, ErrUnreadable},
      {"2xx over 1 MiB", {.Status = 200, .Body = R"({"ref":")" + std::string(MaxResponseBytes, 'r') + R"("})"}, 0, "", false, false, ErrUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api->SetOverride("/v1/devices/dev_1/local-folders/", c.ov);
    auto r = client->GetFolder(ctx, device.bytes(), "dev_1", "f1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(IsUnknownOutcome(r.error()), c.unknown);
    if (c.status) {
      // Found through wrapping.
      auto wrapped = base::Wrap(r.error(), "folder sync");
      const auto* e = base::As<APIError>(wrapped);
      ASSERT_NE(e, nullptr) << r.error().message();
      EXPECT_EQ(e->Status, c.status);
      EXPECT_EQ(e->Code, c.code);
      EXPECT_EQ(e->Retryable, c.retryable);
      EXPECT_EQ(r.error().message(), fmt::format("backend answered {} {}", c.status, c.code));
      EXPECT_EQ(IsUnknownOutcome(wrapped), c.unknown);
    } else {
      EXPECT_TRUE(base::Is(r.error(), c.fixed)) << r.error().message();
    }
  }
  // A 2xx answer with an empty body gives an empty record.
  api->SetOverride("/v1/devices/dev_1/local-folders/", {.Status = 200});
  auto empty = client->GetFolder(ctx, device.bytes(), "dev_1", "f1");
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(empty->Ref, "");
  EXPECT_FALSE(IsUnknownOutcome(base::Error{}));
}

TEST_F(APITest, TimeoutCancelAndUnreachable) {
  start("", std::chrono::milliseconds(300));
  api->SetOverride("/v1/devices/dev_1", {.Hang = true});
  auto r = client->DeleteDevice(ctx, device.bytes(), "dev_1");
  const auto* t = base::As<TransportError>(r);
  ASSERT_NE(t, nullptr) << r.message();
  EXPECT_TRUE(t->Timeout);
  EXPECT_EQ(r.message(), "backend request timed out");
  EXPECT_TRUE(IsUnknownOutcome(r));

  auto [cctx, cancel] = base::WithCancel(ctx);
  std::thread canceller([&, c = cancel] {
    api->Server().WaitRequests(2, std::chrono::seconds(5));
    c();
  });
  auto cr = client->DeleteDevice(cctx, device.bytes(), "dev_1");
  canceller.join();
  EXPECT_TRUE(base::Is(cr, base::Canceled)) << cr.message();
  EXPECT_FALSE(IsUnknownOutcome(cr));
  api->Release();

  std::string url = api->BaseURL();
  api->Close();
  auto gone = Client::New({.BaseURL = url, .Transport = transport}).value();
  auto ur = gone->DeleteDevice(ctx, device.bytes(), "dev_1");
  const auto* u = base::As<TransportError>(ur);
  ASSERT_NE(u, nullptr) << ur.message();
  EXPECT_FALSE(u->Timeout);
  EXPECT_EQ(ur.message(), "backend is unreachable");
}

// ---- signatures ----

TEST(SignDeviceTest, SignsMethodAndPathAsSent) {
  auto key = newKey();
  auto now = base::TimePoint(std::chrono::seconds(1700000000));
  base::http::Request req;
  req.Method = "PUT";
  req.URL = "https://api.example.com/base/v1/devices/dev_7/local-service";
  std::string body = R"({"version":"1"})";
  ASSERT_FALSE(SignDevice(req, body, key.bytes(), now));
  EXPECT_EQ(req.Header.Get("X-Host-Public-Key"), pubB64(key));
  EXPECT_EQ(req.Header.Get("X-Host-Public-Key").size(), 44u);
  EXPECT_EQ(req.Header.Get("X-Host-Signature").size(), 88u);
  EXPECT_EQ(req.Header.Get("X-Host-Timestamp"), "1700000000");
  std::string nonce = req.Header.Get("X-Host-Nonce");
  ASSERT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::vector<std::string> order;
  for (const auto& [k, v] : req.Header) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"X-Host-Public-Key", "X-Host-Signature", "X-Host-Timestamp",
                                             "X-Host-Nonce"}));
  std::string msg = "PUT|/base/v1/devices/dev_7/local-service||" + sha256Hex(body) + "|1700000000|" + nonce;
  auto sig = base::Base64Decode(req.Header.Get("X-Host-Signature")).value();
  EXPECT_FALSE(crypto::Ed25519Verify(key.bytes().subspan(32), crypto::AsBytes(msg), crypto::AsBytes(sig)));

  // Same request, same second: only nonce and signature differ.
  base::http::Request again;
  again.Method = "PUT";
  again.URL = req.URL;
  ASSERT_FALSE(SignDevice(again, body, key.bytes(), now));
  EXPECT_EQ(again.Header.Get("X-Host-Public-Key"), req.Header.Get("X-Host-Public-Key"));
  EXPECT_EQ(again.Header.Get("X-Host-Timestamp"), req.Header.Get("X-Host-Timestamp"));
  EXPECT_NE(again.Header.Get("X-Host-Nonce"), nonce);
  EXPECT_NE(again.Header.Get("X-Host-Signature"), req.Header.Get("X-Host-Signature"));

  base::http::Request query;
  query.Method = "GET";
  query.URL = "https://api.example.com/v1/devices/dev_7?x=1";
  auto err = SignDevice(query, "", key.bytes(), now);
  EXPECT_TRUE(base::Is(err, ErrQuery));
  EXPECT_EQ(err.message(), "ostrelapi: signed requests must not have a query string");
  EXPECT_TRUE(query.Header.empty());
}

// ---- pairing ----

TEST_F(APITest, WholePairingUnderABasePath) {
  start("/api");
  auto runtime = newKey();
  crypto::SecretBytes tokenPriv(crypto::RandomBytes(32).value());
  auto tokenPub = crypto::X25519PublicFromPrivate(tokenPriv.bytes()).value();
  api->SetMachineToken("mt_secret_token");
  api->SetRuntimeConfig(Value::parse(R"({"schema_version":1,"device_id":"dev_9","VARNEL_API_KEY":"vk_secret",
      "VARNEL_BASE_URL":"https://gw.example.com","HALVEX_MODEL":"m1","models":[{"id":"m1","name":"M1"}]})"));

  std::string secret = "poll-secret-value";
  auto offer = client->CreatePairing(ctx, {.RequestID = "req_0123456789abcdef0123456789abcdef",
                                           .PollSecret = secret,
                                           .Hostname = "host",
                                           .OS = "linux",
                                           .Device = device.bytes(),
                                           .Runtime = runtime.bytes(),
                                           .TokenKey = tokenPub});
  ASSERT_TRUE(offer.has_value()) << offer.error().message();
  EXPECT_EQ(offer->State, "pending");
  EXPECT_EQ(api->Refusals(), 0);
  auto req = api->Server().Requests().back();
  EXPECT_EQ(req.Path, "/api/v1/devices/pairings");
  EXPECT_FALSE(req.Header.Has("X-Host-Public-Key"));
  EXPECT_EQ(req.Body, fmt::format(R"({{"pairing_version":2,"request_id":"req_0123456789abcdef0123456789abcdef",)"
                                  R"("host_public_key":"{}","runtime_public_key":"{}","poll_secret_hash":"{}",)"
                                  R"("hostname":"host","os":"linux","harness_type":"ostrel","token_public_key":"{}"}})",
                                  pubB64(device), pubB64(runtime), sha256Hex(secret),
                                  base::Base64Encode(crypto::ByteView(tokenPub))));
  EXPECT_EQ(req.Body.find(secret), std::string::npos);

  auto pending = client->GetPairing(ctx, offer->ID, secret);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->State, "pending");
  auto poll = api->Server().Requests().back();
  EXPECT_EQ(poll.Header.Get("Authorization"), "Pairing " + secret);
  for (const auto& [k, v] : poll.Header) {
    EXPECT_NE(k.rfind("X-Host-", 0), 0u) << k;
    EXPECT_NE(k.rfind("X-Agent-", 0), 0u) << k;
  }
  auto wrongSecret = client->GetPairing(ctx, offer->ID, "other");
  ASSERT_NE(base::As<APIError>(wrongSecret.error()), nullptr);
  EXPECT_EQ(base::As<APIError>(wrongSecret.error())->Status, 401);

  ASSERT_FALSE(api->Authorize(offer->ID, "dev_9"));
  auto authorized = client->GetPairing(ctx, offer->ID, secret);
  ASSERT_TRUE(authorized.has_value());
  EXPECT_EQ(authorized->State, "authorized");
  ASSERT_FALSE(authorized->ClaimBody.empty());

  auto bound = client->CompletePairing(ctx, offer->ID, secret, authorized->ClaimBody, runtime.bytes());
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  EXPECT_EQ(api->Refusals(), 1);  // only the wrong secret above
  auto complete = api->Server().Requests().back();
  EXPECT_EQ(complete.Path, "/api/v1/devices/pairings/" + offer->ID + "/complete");
  EXPECT_EQ(complete.Body, authorized->ClaimBody);
  EXPECT_FALSE(complete.Header.Has("X-Host-Public-Key"));
  EXPECT_EQ(bound->State, "bound");
  EXPECT_EQ(bound->DeviceID, "dev_9");
  ASSERT_TRUE(bound->Model.has_value());
  EXPECT_EQ(bound->Model->Key, "vk_secret");
  EXPECT_EQ(bound->ModelStatus, "");
  ASSERT_TRUE(bound->Binding.has_value());
  auto token = identity::OpenTokenSeal(tokenPriv.bytes(), bound->ID, bound->Binding->MachineID,
                                       bound->Binding->TokenSeal);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->Reveal(), "mt_secret_token");

  ASSERT_FALSE(client->ClaimToken(ctx, "dev_9", offer->ID, device.bytes()));
  EXPECT_TRUE(api->GetPairingRecord(offer->ID)->Claimed);
  auto claim = api->Server().Requests().back();
  EXPECT_EQ(claim.Path, "/api/v1/devices/dev_9/pairings/" + offer->ID + "/claim");
  EXPECT_EQ(claim.Body, "");
  EXPECT_FALSE(claim.Header.Has("Content-Type"));
  EXPECT_EQ(api->Refusals(), 1);

  // A claim signed by another runtime key is refused by the server.
  auto other = newKey();
  auto refused = client->CompletePairing(ctx, offer->ID, secret, authorized->ClaimBody, other.bytes());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(base::As<APIError>(refused.error())->Status, 401);
}

TEST_F(APITest, PairingViewOfTheModelCredential) {
  struct Case {
    std::string name;
    std::string answer;
    bool model;
    std::string status;
  } cases[] = {
      {"usable", R"({"device_id":"d1","runtime_config":{"schema_version":1,"device_id":"d1","VARNEL_API_KEY":"k","VARNEL_BASE_URL":"u","HALVEX_MODEL":"m"}})", true, ""},
      {"other device", R"({"device_id":"d1","runtime_config":{"schema_version":1,"device_id":"d2","VARNEL_API_KEY":"k","VARNEL_BASE_URL":"u","HALVEX_MODEL":"m"}})", false, "model_config_invalid"},
      {"answer without device", R"({"runtime_config":{"schema_version":1,"device_id":"d2","VARNEL_API_KEY":"k","VARNEL_BASE_URL":"u","HALVEX_MODEL":"m"}})", true, ""},
      {"schema 2", R"({"device_id":"d1","runtime_config":{"schema_version":2,"device_id":"d1","VARNEL_API_KEY":"k","VARNEL_BASE_URL":"u","HALVEX_MODEL":"m"}})", false, "model_config_invalid"},
      {"no model", R"({"device_id":"d1","runtime_config":{"schema_version":1,"device_id":"d1","VARNEL_API_KEY":"k","VARNEL_BASE_URL":"u"}})", false, "model_config_invalid"},
      {"config and status", R"({"device_id":"d1","model_status":{"state":"x","code":"quota"},"runtime_config":{"schema_version":1,"device_id":"d1","VARNEL_API_KEY":"k","VARNEL_BASE_URL":"u","HALVEX_MODEL":"m"}})", true, ""},
      {"status only", R"({"device_id":"d1","model_status":{"state":"failed","code":"quota"}})", false, "quota"},
      {"neither", R"({"device_id":"d1","unknown":[1,2]})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api->SetOverride("/v1/devices/pairings/", {.Status = 200, .Body = c.answer});
    auto v = client->GetPairing(ctx, "p1", "s");
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->Model.has_value(), c.model);
    EXPECT_EQ(v->ModelStatus, c.status);
  }
}

TEST_F(APITest, OfferRefusedWhenSignedByOtherKeys) {
  // The fake checks both offer signatures; a runtime key whose public half was
  // swapped for another's fails the proof.
  auto runtime = newKey();
  auto tokenPub = crypto::X25519PublicFromPrivate(crypto::RandomBytes(32).value()).value();
  crypto::Bytes forged(runtime.bytes().begin(), runtime.bytes().begin() + 32);
  auto other = newKey();
  forged.insert(forged.end(), other.bytes().begin() + 32, other.bytes().end());
  auto r = client->CreatePairing(ctx, {.RequestID = "req_1", .PollSecret = "s", .Device = device.bytes(),
                                       .Runtime = forged, .TokenKey = tokenPub});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(base::As<APIError>(r.error())->Status, 401);
}

// ---- device records ----

TEST_F(APITest, DeviceRecords) {
  auto k = device.bytes();
  ASSERT_FALSE(client->ReportVersion(ctx, k, "dev_1", "2.0", false));
  EXPECT_EQ(last().Body, R"({"version":"2.0","computer_brain":false})");
  EXPECT_EQ(last().Path, "/v1/devices/dev_1/local-service");

  auto none = client->ListFolders(ctx, k, "dev_1");
  ASSERT_TRUE(none.has_value());
  ASSERT_TRUE(none->has_value());
  EXPECT_TRUE((*none)->empty());

  FolderRequest in{.Scope = "project", .ProjectID = "p1", .Mode = "rw", .Name = "docs"};
  auto f = client->CreateFolder(ctx, k, "dev_1", "idem-1", in);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(last().Body, R"({"scope":"project","project_id":"p1","mode":"rw","name":"docs"})");
  EXPECT_EQ(last().Header.Get("Idempotency-Key"), "idem-1");
  auto again = client->CreateFolder(ctx, k, "dev_1", "idem-1", in);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Ref, f->Ref);

  auto got = client->GetFolder(ctx, k, "dev_1", f->Ref);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Name, "docs");
  EXPECT_EQ(got->ProjectID, "p1");
  ASSERT_FALSE(client->SetFolderPresence(ctx, k, "dev_1", f->Ref, true));
  EXPECT_EQ(last().Body, R"({"present":true})");
  EXPECT_TRUE(api->Folders().at(f->Ref).Present);
  auto list = client->ListFolders(ctx, k, "dev_1");
  ASSERT_TRUE(list.has_value() && list->has_value());
  EXPECT_EQ((*list)->size(), 1u);
  ASSERT_FALSE(client->DeleteFolder(ctx, k, "dev_1", f->Ref));
  EXPECT_FALSE(last().Header.Has("Content-Type"));
  EXPECT_TRUE(api->Folders().empty());

  api->SetOverride("/v1/devices/dev_1/local-folders", {.Status = 200, .Body = R"({"other":1})"});
  auto missing = client->ListFolders(ctx, k, "dev_1");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  api->ClearOverrides();

  // A device the server does not know is refused by signature.
  auto stranger = newKey();
  auto refused = client->DeleteDevice(ctx, stranger.bytes(), "dev_1");
  EXPECT_EQ(base::As<APIError>(refused)->Status, 401);
  EXPECT_EQ(api->Refusals(), 1);
}

TEST_F(APITest, ViewerMessages) {
  auto k = device.bytes();
  auto empty = client->PollViewerMessages(ctx, k, "dev_1", 0);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(last().Body, R"({"wait_seconds":0})");

  std::thread pusher([&] {
    api->Server().WaitRequests(2, std::chrono::seconds(5));
    api->PushViewerMessage(R"({"id":"m1","kind":"offer","body":{ "sdp" : "v=0\n", "n":1.50 },"expires_at":"2030-01-01T00:00:00.5Z"})");
  });
  auto msgs = client->PollViewerMessages(ctx, k, "dev_1", ViewerPollWait);
  pusher.join();
  ASSERT_TRUE(msgs.has_value()) << msgs.error().message();
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0].ID, "m1");
  EXPECT_EQ((*msgs)[0].Body.bytes(), R"({ "sdp" : "v=0\n", "n":1.50 })");
  ASSERT_TRUE((*msgs)[0].ExpiresAt.has_value());

  ASSERT_FALSE(client->ReplyViewerMessage(ctx, k, "dev_1", "m1", R"({"answer": 1.50})"));
  ASSERT_FALSE(client->ReplyViewerMessage(ctx, k, "dev_1", "m1", ""));
  auto replies = api->Replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], R"({"answer":1.50})");
  EXPECT_EQ(replies[1], "null");
  size_t before = sent();
  EXPECT_TRUE(client->ReplyViewerMessage(ctx, k, "dev_1", "m1", "{not json"));
  EXPECT_EQ(sent(), before);
}

// ---- model credential and intranet models ----

TEST_F(APITest, RenewModelCredential) {
  Value usable = Value::parse(R"({"schema_version":1,"device_id":"dev_1","VARNEL_API_KEY":"vk_1",
      "VARNEL_BASE_URL":"https://gw","HALVEX_MODEL":"m"})");
  api->SetRuntimeConfig(usable);
  auto m = client->RenewModelCredential(ctx, "dev_1", device.bytes());
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Key, "vk_1");
  EXPECT_EQ(last().Method, "POST");
  EXPECT_FALSE(last().Header.Has("Content-Type"));

  struct Case {
    std::string name;
    std::string answer;
  } cases[] = {
      {"answer for another device", R"({"device_id":"dev_2","runtime_config":{"schema_version":1,"device_id":"dev_1","VARNEL_API_KEY":"k","VARNEL_BASE_URL":"u","HALVEX_MODEL":"m"}})"},
      {"record for another device", R"({"device_id":"dev_1","runtime_config":{"schema_version":1,"device_id":"dev_2","VARNEL_API_KEY":"k","VARNEL_BASE_URL":"u","HALVEX_MODEL":"m"}})"},
      {"schema 2", R"({"device_id":"dev_1","runtime_config":{"schema_version":2,"device_id":"dev_1","VARNEL_API_KEY":"k","VARNEL_BASE_URL":"u","HALVEX_MODEL":"m"}})"},
      {"no key", R"({"device_id":"dev_1","runtime_config":{"schema_version":1,"device_id":"dev_1","VARNEL_BASE_URL":"u","HALVEX_MODEL":"m"}})"},
      {"no record", R"({"device_id":"dev_1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api->SetOverride("/v1/devices/dev_1/model-credential", {.Status = 200, .Body = c.answer});
    auto r = client->RenewModelCredential(ctx, "dev_1", device.bytes());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrModelConfig));
    EXPECT_EQ(r.error().message(), "ostrelapi: model config unusable");
  }
}

TEST_F(APITest, SyncIntranetModels) {
  auto empty = client->SyncIntranetModels(ctx, "dev_1", device.bytes(), {});
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(last().Body, R"({"reachability":[]})");
  EXPECT_TRUE(empty->Spaces.empty());
  EXPECT_EQ(empty->NextSyncSeconds, 300);

  api->SetIntranetAnswer(R"({"sources":[{"id":"s1","scope":"org","version":7,"base_url":"https://in/",
      "request_url":"https://in/v1","api_key":"ik_secret","models":[{"id":"a","context_window":8}],
      "credential":{"type":"bearer"},"extra":true}],"spaces":[{"id":"sp","kind":"team","name":"T"}]})");
  auto t0 = base::TimePoint(std::chrono::seconds(1700000000));
  std::vector<IntranetReach> reach{
      {.SourceID = "s1", .OK = true, .Code = "", .CheckedAt = t0, .Version = 7},
      {.SourceID = "s2", .OK = false, .Code = "unreachable", .CheckedAt = t0 + std::chrono::milliseconds(250),
       .Version = 3},
  };
  auto got = client->SyncIntranetModels(ctx, "dev_1", device.bytes(), reach);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(last().Body,
            R"({"reachability":[{"source_id":"s1","ok":true,"code":"","checked_at":"2023-11-14T22:13:20Z","version":7},)"
            R"({"source_id":"s2","ok":false,"code":"unreachable","checked_at":"2023-11-14T22:13:20.25Z","version":3}]})");
  ASSERT_EQ(got->Sources.size(), 1u);
  EXPECT_EQ(got->Sources[0].APIKey, "ik_secret");
  EXPECT_EQ(got->Sources[0].Models[0].ContextWindow, 8);
  ASSERT_EQ(got->Spaces.size(), 1u);
  EXPECT_EQ(got->NextSyncSeconds, 0);
}

// ---- printed forms ----

std::string logForm(const obs::Value& v) {
  std::string out;
  for (const auto& a : v.group()) {
    out += a.Key + "=";
    if (a.Val.kind() == obs::Value::Kind::String) out += a.Val.str();
    else if (a.Val.kind() == obs::Value::Kind::Uint) out += std::to_string(a.Val.u64());
    else if (a.Val.kind() == obs::Value::Kind::Int) out += std::to_string(a.Val.i64());
    out += ";";
  }
  return out;
}

TEST(PrintedFormsTest, SecretsNeverShow) {
  ModelConfig m{.DeviceID = "dev_1", .BaseURL = "https://gw.secret", .Model = "m1", .Models = {{}, {}},
                .Key = "vk_secret"};
  std::ostringstream os;
  os << m;
  EXPECT_EQ(m.String(), "model config device=dev_1 model=m1 models=2");
  EXPECT_EQ(m.GoString(), m.String());
  EXPECT_EQ(os.str(), m.String());
  EXPECT_EQ(logForm(m.LogValue()), "device_id=dev_1;model=m1;models=2;");

  IntranetSource s{.ID = "s1", .Scope = "org", .SpaceID = "sp", .Version = 9, .BaseURL = "https://in.secret",
                   .RequestURL = "https://in.secret/v1", .APIKey = "ik_secret", .Models = {{}},
                   .Credential = IntranetCredential{.Type = "bearer"}};
  std::ostringstream os2;
  os2 << s;
  EXPECT_EQ(s.String(), "intranet source id=s1 scope=org version=9 models=1");
  EXPECT_EQ(s.GoString(), s.String());
  EXPECT_EQ(os2.str(), s.String());
  EXPECT_EQ(logForm(s.LogValue()), "source_id=s1;scope=org;space_id=sp;models=1;");

  // JSON forms follow the records' "left out when empty" rules.
  EXPECT_EQ(base::json::Encode(ToJSON(IntranetModel{.ID = "a", .UpstreamModel = "u", .Name = "n"})).value(),
            R"({"id":"a","upstream_model":"u","name":"n"})");
  IntranetSource bare{.ID = "s", .Scope = "o", .Version = 1};
  EXPECT_EQ(base::json::Encode(ToJSON(bare)).value(),
            R"({"id":"s","scope":"o","version":1,"base_url":"","request_url":"","api_key":"","models":[]})");
  EXPECT_EQ(base::json::Encode(ToJSON(ModelChoice{.ID = "a", .Name = "b"})).value(), R"({"id":"a","name":"b"})");
}

}  // namespace
}  // namespace ostrel::ostrelapi
