// The keepers inside the service graph: the model credential renewed from a
// product API on TLS, the intranet sources synced from it, and the graph's
// local model router sending each model its way.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/net/http.h"
#include "base/task_group.h"
#include "internal/executor/brain_testing.h"
#include "internal/identity/keys.h"
#include "internal/ipc/client.h"
#include "internal/ipc/ipc_testing.h"
#include "internal/service/account/private_file.h"
#include "internal/service/service_testing.h"
#include "internal/service/wiring.h"
#include "internal/store/db.h"
#include "internal/store/grants.h"
#include "testsupport/fake_agent_platform.h"
#include "testsupport/fake_model.h"
#include "testsupport/fake_product_api.h"
#include "testsupport/fake_server.h"

namespace ostrel::service::model_routing_test {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using testing::ServiceWorld;

// A runtime folder the brain check accepts: a program and its digest.
std::string runtimeDir(const std::string& dir) {
  ::mkdir(dir.c_str(), 0700);
  const std::string program = "#!/bin/sh\nexit 0\n";
  std::ofstream(dir + "/qev-korvi-acp") << program;
  ::chmod((dir + "/qev-korvi-acp").c_str(), 0755);
  auto sum = base::crypto::Sha256(std::string_view(program));
  std::ofstream(dir + "/manifest.json")
      << R"({"files":{"qev-korvi-acp":{"sha256":")"
      << base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size())) << R"("}}})";
  return dir;
}

// The intranet answer: one personal source whose list is read at probeURL.
std::string corpAnswer(const std::string& probeURL, const std::string& requestURL) {
  json::Value model{{"id", "corp-model"}, {"upstream_model", "corp-upstream"}, {"name", "Corp"}};
  json::Value source{{"id", "corp"},
                     {"scope", "user"},
                     {"version", 1},
                     {"base_url", probeURL + "/v1"},
                     {"request_url", requestURL},
                     {"api_key", "corp-key-0123"},
                     {"models", json::Value::array({model})}};
  return json::Value{{"sources", json::Value::array({source})}, {"next_sync_seconds", 300}}.dump();
}

TEST(ModelRouting, KeepersFeedTheRouterAndARefusalEmptiesTheCredential) {
  auto api = testsupport::FakeProductAPI::Start({.TLS = true, .GatewayPath = "/model-gateway"}).value();
  auto corp = testsupport::FakeIntranetModel::Start().value();
  auto probe = testsupport::FakeServer::Start().value();
  probe->Handle("GET", "/v1/models", [](const testsupport::RecordedRequest&, base::httpserver::ResponseWriter& w) {
    (void)base::httpserver::Reply(w, 200, R"({"data":[{"id":"corp-upstream"}]})", "application/json");
  });

  ServiceWorld w;
  w.Pair();
  auto device = identity::LoadOrCreateDeviceKey(base::Context::Background(), *w.keys).value();
  api->AddDevice("dev_1", base::Base64Encode(base::crypto::ByteView(device.PublicKey)));
  api->SetRuntimeConfig(json::Value{
      {"schema_version", 1},
      {"device_id", "dev_1"},
      {"VARNEL_API_KEY", "gw-key-0123"},
      {"VARNEL_BASE_URL", api->Gateway()->URL()},
      {"HALVEX_MODEL", "m-plat"},
      {"models", json::Value::array({json::Value{{"id", "m-plat"}, {"name", "Platform"}},
                                     json::Value{{"id", "corp-model"}, {"name", "Corp"}, {"reach", "device"}},
                                     json::Value{{"id", "dev-only"}, {"name", "Elsewhere"}, {"reach", "device"}}})}});
  api->SetIntranetAnswer(corpAnswer(probe->URL(), corp->ChatURL()));

  auto db = std::shared_ptr<store::DB>(
      store::DB::Open(base::Context::Background(), {.DataDir = w.tmp.Join("data")}).value());
  auto o = w.Opts();
  o.ProductAPI = api->BaseURL();
  o.HTTP = base::http::NewCurlTransport({.ExtraCAPEM = api->CAPEM()}).value();
  o.LocalBrain = true;
  o.BrainRuntimeDir = runtimeDir(w.tmp.Join("runtime"));
  auto g = Wiring::New(db, o).value();
  EXPECT_EQ(g->state().brainStatus().State, "missing_model");

  base::TaskGroup workers;
  g->startAccountWorkers(workers.Ctx(), workers);
  ASSERT_TRUE(w.cap->WaitFor("model key renewed", 30s));
  ASSERT_TRUE(w.cap->WaitFor("intranet models changed", 30s));
  // The stored credential is checked again at once.
  EXPECT_EQ(g->state().brainStatus().State, "starting");

  auto hc = base::http::NewCurlTransport().value();
  auto post = [&](const std::string& model) {
    base::http::Request req;
    req.Method = "POST";
    req.URL = g->router()->URL() + "/chat/completions";
    req.Header.Set("Content-Type", "application/json");
    g->router()->Header(base::Context::Background(), req.Header);
    req.SetBody(json::Value{{"model", model}, {"messages", json::Value::array()}}.dump());
    req.Timeout = 20s;
    auto resp = hc->Do(base::Context::Background(), std::move(req));
    EXPECT_TRUE(resp) << resp.error().message();
    std::pair<int, std::string> out{0, ""};
    if (!resp) return out;
    out.first = resp->Status;
    char buf[4096];
    for (;;) {
      auto n = resp->Body->Read(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) break;
      out.second.append(buf, *n);
    }
    return out;
  };

  // An intranet source's model: its address, key and upstream name.
  auto [status, body] = post("corp-model");
  EXPECT_EQ(status, 200) << body;
  auto corpReqs = corp->Requests();
  ASSERT_EQ(corpReqs.size(), 1u);
  EXPECT_EQ(corpReqs[0].Header.Get("Authorization"), "Bearer corp-key-0123");
  EXPECT_EQ(json::Value::parse(corpReqs[0].Body)["model"], "corp-upstream");
  EXPECT_TRUE(api->Gateway()->ChatRequests().empty());

  // A device model no source here serves.
  std::tie(status, body) = post("dev-only");
  EXPECT_EQ(status, 502);
  EXPECT_NE(body.find("device_model_unavailable"), std::string::npos) << body;

  // Anything else: the gateway, on the product API's own address.
  std::tie(status, body) = post("m-plat");
  EXPECT_EQ(status, 200) << body;
  auto gw = api->Gateway()->ChatRequests();
  ASSERT_EQ(gw.size(), 1u);
  EXPECT_EQ(gw[0].Header.Get("Authorization"), "Bearer gw-key-0123");

  // A renewal answered 404 empties the credential; the brain shows it.
  api->SetOverride("/v1/devices/dev_1/model-credential",
                   {.Status = 404, .Body = R"({"error":{"code":"device_not_found"}})"});
  (void)g->state().Changed().TryTake();
  g->modelKeeper()->wake();
  ASSERT_TRUE(w.cap->WaitFor("model key refused", 30s));
  // The cleared credential's check changes the run state.
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    while (g->state().brainStatus().State != "missing_model" && !g->state().Changed().Wait(ctx)) {
    }
    cancel();
  }
  auto st = g->state().brainStatus();
  EXPECT_EQ(st.State, "missing_model");
  EXPECT_EQ(st.Reason, "device_not_found");
  std::tie(status, body) = post("m-plat");
  EXPECT_EQ(status, 503) << body;

  workers.Cancel();
  workers.Wait();
  g->close();
  for (const auto& line : w.cap->Lines()) {
    EXPECT_EQ(line.find("gw-key-0123"), std::string::npos) << line;
    EXPECT_EQ(line.find("corp-key-0123"), std::string::npos) << line;
  }
}

// The service as a real process (this program in the service role): its
// transports trust the test CA; the pairing and a model credential are
// seeded, and the product API refuses the renewal.
TEST(ModelRouting, TheServiceProcessSyncsSourcesAndShowsARefusedCredential) {
  auto api = testsupport::FakeProductAPI::Start({.TLS = true, .GatewayPath = "/model-gateway"}).value();
  auto probe = testsupport::FakeServer::Start().value();
  probe->Handle("GET", "/v1/models", [](const testsupport::RecordedRequest&, base::httpserver::ResponseWriter& w) {
    (void)base::httpserver::Reply(w, 200, R"({"data":[{"id":"corp-upstream"}]})", "application/json");
  });
  ServiceWorld w;
  w.Pair();
  w.PutToken(testing::TestToken);
  ::mkdir(w.tmp.Join("sessions").c_str(), 0700);
  auto device = identity::LoadOrCreateDeviceKey(base::Context::Background(), *w.keys).value();
  api->AddDevice("dev_1", base::Base64Encode(base::crypto::ByteView(device.PublicKey)));
  const std::string data = w.tmp.Join("data");
  ASSERT_FALSE(writePrivateFile(
      data, "model.json",
      json::Value{{"device_id", "dev_1"}, {"base_url", api->Gateway()->URL()}, {"model", "m-plat"}}.dump()));
  ASSERT_FALSE(w.keys->Put(base::Context::Background(), "model_key",
                           base::crypto::AsBytes(std::string_view("gw-key-0123"))));
  api->SetOverride("/v1/devices/dev_1/model-credential",
                   {.Status = 404, .Body = R"({"error":{"code":"device_not_found"}})"});
  api->SetIntranetAnswer(corpAnswer(probe->URL(), probe->URL() + "/v1/chat/completions"));
  ASSERT_FALSE(base::fs::WriteFileAtomic(w.tmp.Join("ca.pem"), api->CAPEM()));
  ::setenv("OSTREL_TEST_CA_FILE", w.tmp.Join("ca.pem").c_str(), 1);
  ::setenv("OSTREL_TEST_BRAIN_RUNTIME", runtimeDir(w.tmp.Join("runtime")).c_str(), 1);
  auto svc = ipc::testing::SpawnRole("service", {w.tmp.path(), w.fx->BaseURL(), api->BaseURL()});
  ::unsetenv("OSTREL_TEST_CA_FILE");
  ::unsetenv("OSTREL_TEST_BRAIN_RUNTIME");
  ASSERT_TRUE(svc);
  struct Stop {
    base::Process& p;
    ~Stop() {
      (void)p.Signal(SIGTERM);
      (void)ipc::testing::WaitChild(p);
    }
  } stop{*svc};
  const std::string sock = w.tmp.Join("run/service.sock");
  ASSERT_TRUE(ipc::testing::WaitForFile(sock, 30s));

  // The intranet source was taken and its model list read with its key.
  ASSERT_TRUE(probe->WaitRequests(1, 30s));
  EXPECT_EQ(probe->Requests()[0].Header.Get("Authorization"), "Bearer corp-key-0123");

  // The refused renewal empties the credential; the status shows it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto c = ipc::Client::Dial(ctx, sock, "test").value();
  auto sub = c->Subscribe(ctx, {"service.changed"});
  ASSERT_TRUE(sub) << sub.error().message();
  json::Value brainStatus;
  for (;;) {
    auto st = c->Call(ctx, "service.status", std::nullopt);
    ASSERT_TRUE(st) << st.error().message();
    brainStatus = (*st)["brain"];
    if (brainStatus.value("reason", "") == "device_not_found") break;
    auto e = (*sub)->Recv(ctx);
    ASSERT_TRUE(e) << "no change came: " << brainStatus.dump();
  }
  EXPECT_EQ(brainStatus["state"], "missing_model");
  EXPECT_FALSE(base::fs::Lstat(data + "/model.json"));
  EXPECT_FALSE(w.keys->Get(base::Context::Background(), "model_key"));
  auto personal = json::Value::parse(testing::FileText(data + "/intranet.json"));
  ASSERT_EQ(personal["sources"].size(), 1u);
  EXPECT_EQ(personal["sources"][0]["api_key"], "");
  (void)c->Close();
  cancel();
}

// The local agent in the service process: its model calls pass the model
// proxy and the graph's router, and each goes its way.
TEST(ModelRouting, TheLocalAgentsModelCallsGoTheirWaysInTheServiceProcess) {
  auto api = testsupport::FakeProductAPI::Start({.TLS = true, .GatewayPath = "/model-gateway"}).value();
  api->Gateway()->SetChat(
      testsupport::ChatAnswer::Stream({R"({"choices":[{"delta":{"content":"hi from the gateway"}}]})"}));
  auto corp = testsupport::FakeIntranetModel::Start().value();
  auto probe = testsupport::FakeServer::Start().value();
  probe->Handle("GET", "/v1/models", [](const testsupport::RecordedRequest&, base::httpserver::ResponseWriter& w) {
    (void)base::httpserver::Reply(w, 200, R"({"data":[{"id":"corp-upstream"}]})", "application/json");
  });
  ServiceWorld w;
  w.Pair();
  w.PutToken(testing::TestToken);
  ::mkdir(w.tmp.Join("sessions").c_str(), 0700);
  ::mkdir(w.tmp.Join("work/proj").c_str(), 0700);
  auto device = identity::LoadOrCreateDeviceKey(base::Context::Background(), *w.keys).value();
  api->AddDevice("dev_1", base::Base64Encode(base::crypto::ByteView(device.PublicKey)));
  json::Value models = json::Value::array({json::Value{{"id", "m-plat"}, {"name", "Platform"}},
                                           json::Value{{"id", "corp-model"}, {"name", "Corp"}, {"reach", "device"}},
                                           json::Value{{"id", "dev-only"}, {"name", "Else"}, {"reach", "device"}}});
  api->SetRuntimeConfig(json::Value{{"schema_version", 1},
                                    {"device_id", "dev_1"},
                                    {"VARNEL_API_KEY", "gw-key-0123"},
                                    {"VARNEL_BASE_URL", api->Gateway()->URL()},
                                    {"HALVEX_MODEL", "m-plat"},
                                    {"models", models}});
  // The credential is there at the first build, as after a pairing.
  const std::string data = w.tmp.Join("data");
  ASSERT_FALSE(writePrivateFile(data, "model.json",
                                json::Value{{"device_id", "dev_1"},
                                            {"base_url", api->Gateway()->URL()},
                                            {"model", "m-plat"},
                                            {"models", models}}
                                    .dump()));
  ASSERT_FALSE(w.keys->Put(base::Context::Background(), "model_key",
                           base::crypto::AsBytes(std::string_view("gw-key-0123"))));
  api->SetIntranetAnswer(corpAnswer(probe->URL(), corp->ChatURL()));
  // The sessions' rows, personal (no space): a session without a row may
  // use only sources of an unknown space.
  {
    auto db = store::DB::Open(base::Context::Background(), {.DataDir = data}).value();
    for (const char* id : {"s1", "s2", "s3"}) {
      ASSERT_FALSE(store::BindGrantInSpace(*db, base::Context::Background(), std::string("jti-") + id, id,
                                           "lfd_" + std::string(26, 'a'), "",
                                           std::chrono::system_clock::now() + std::chrono::hours(1)));
    }
    ASSERT_FALSE(db->Close());
  }
  const std::string script = w.tmp.Join("agent-script.json");
  ASSERT_FALSE(base::fs::WriteFileAtomic(
      script, R"({"prompts":{"ask the model":[{"model":{"text":"hi"}}]}})"));
  ASSERT_FALSE(base::fs::WriteFileAtomic(w.tmp.Join("ca.pem"), api->CAPEM()));

  testsupport::FakeAgentPlatform pf(*w.fx);
  pf.SetRequestScript([](const testsupport::FakeAgentPlatform::RecordedRequest& r, int) {
    testsupport::FakeAgentPlatform::RequestAnswer a;
    if (r.Method == "session.history") {
      a.Kind = testsupport::FakeAgentPlatform::RequestAnswer::Reply;
      a.Value = json::Value{{"events", json::Value::array()}, {"has_more", false}};
    }
    return a;
  });
  ::setenv("OSTREL_TEST_CA_FILE", w.tmp.Join("ca.pem").c_str(), 1);
  ::setenv("OSTREL_TEST_BRAIN_RUNTIME", executor::testing::KorviRuntime(w.tmp.Join("runtime")).c_str(), 1);
  ::setenv("OSTREL_TEST_TURN_FOLDER", w.tmp.Join("work/proj").c_str(), 1);
  ::setenv("OSTREL_TEST_AGENT_SCRIPT", script.c_str(), 1);
  auto svc = ipc::testing::SpawnRole("service", {w.tmp.path(), w.fx->BaseURL(), api->BaseURL()});
  for (const char* v : {"OSTREL_TEST_CA_FILE", "OSTREL_TEST_BRAIN_RUNTIME", "OSTREL_TEST_TURN_FOLDER",
                        "OSTREL_TEST_AGENT_SCRIPT"})
    ::unsetenv(v);
  ASSERT_TRUE(svc);
  struct Stop {
    base::Process& p;
    ~Stop() {
      (void)p.Signal(SIGTERM);
      (void)ipc::testing::WaitChild(p);
    }
  } stop{*svc};
  const std::string sock = w.tmp.Join("run/service.sock");
  ASSERT_TRUE(ipc::testing::WaitForFile(sock, 30s));
  // The intranet source is in (it is probed after it was applied).
  ASSERT_TRUE(probe->WaitRequests(1, 30s));

  // Registered, with the local agent ready.
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto c = ipc::Client::Dial(ctx, sock, "test").value();
    auto sub = c->Subscribe(ctx, {"service.changed"}).value();
    json::Value st;
    for (;;) {
      auto got = c->Call(ctx, "service.status", std::nullopt);
      ASSERT_TRUE(got) << got.error().message();
      st = *got;
      if (st["connection"] == "registered" && st["brain"]["state"] == "ready") break;
      ASSERT_TRUE(sub->Recv(ctx)) << st.dump();
    }
    (void)c->Close();
    cancel();
  }

  auto turn = [&](const std::string& session, const std::string& model) {
    json::Value p{{"session_id", session},
                  {"turn_id", "t-" + session},
                  {"input_id", "in-" + session},
                  {"input", json::Value::array({{{"type", "text"}, {"text", "ask the model"}}})},
                  {"config", {{"model", model}}}};
    auto r = pf.Call("turn.start", p, 60s);
    ASSERT_TRUE(r && r->Result) << (r && r->Error ? r->Error->dump() : "no answer");
    ASSERT_TRUE(pf.WaitAcked(
        [&](const std::vector<testsupport::RecordedEvent>& evs) {
          for (const auto& e : evs)
            if (e.TurnID == "t-" + session && e.Type == "session.status_idle") return true;
          return false;
        },
        60s));
  };
  auto said = [&] {
    std::string all;
    for (const auto& e : pf.Acked()) all += e.Event.dump() + "\n";
    for (const auto& e : pf.Deltas()) all += e.Event.dump() + "\n";
    return all;
  };

  // A model of an intranet source: there, with its key and upstream name.
  turn("s1", "corp-model");
  auto corpReqs = corp->Requests();
  ASSERT_EQ(corpReqs.size(), 1u) << said();
  EXPECT_EQ(corpReqs[0].Header.Get("Authorization"), "Bearer corp-key-0123");
  EXPECT_EQ(json::Value::parse(corpReqs[0].Body)["model"], "corp-upstream");
  EXPECT_TRUE(api->Gateway()->ChatRequests().empty());

  // A device model with no source here: 502 "device_model_unavailable".
  turn("s2", "dev-only");
  std::string text = said();
  EXPECT_NE(text.find("model status 502"), std::string::npos) << text;
  EXPECT_NE(text.find("device_model_unavailable"), std::string::npos) << text;

  // Any other model: the gateway on the product API's own address.
  turn("s3", "m-plat");
  auto gw = api->Gateway()->ChatRequests();
  ASSERT_EQ(gw.size(), 1u) << said();
  EXPECT_EQ(gw[0].Header.Get("Authorization"), "Bearer gw-key-0123");
  EXPECT_NE(said().find("hi from the gateway"), std::string::npos);
  EXPECT_EQ(corp->Requests().size(), 1u);
}

}  // namespace
}  // namespace ostrel::service::model_routing_test
