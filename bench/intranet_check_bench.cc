// The intranet model service check and list probe against a loopback fake.
//
// check_8_models: `Check` of 8 models against a fake that answers every
// request after a fixed 50 ms, against the same 17 requests (the list, then a
// greeting and a tool request per model) sent one after another through a
// raw base::http client. The ratio shows what running four models at a time
// buys.
//
// probe_500_ids: `Probe` of a 500-id list (guarded client, status mapping,
// distinct sorted ids) against a raw GET of the same list plus a JSON parse
// that collects the ids.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/net/http.h"
#include "base/net/httpserver.h"
#include "base/json.h"
#include "base/task_group.h"
#include "bench/compare.h"
#include "internal/intranet/check.h"
#include "internal/intranet/probe.h"

namespace {

namespace http = base::http;
namespace hs = base::httpserver;
namespace intranet = ostrel::intranet;

constexpr auto AnswerDelay = std::chrono::milliseconds(50);
constexpr int CheckModels = 8;
constexpr int ProbeIDs = 500;

std::string modelName(int i) { return "model-" + std::to_string(i); }

std::string listBody(int n) {
  base::json::Value data = base::json::Value::array();
  for (int i = n - 1; i >= 0; i--) data.push_back({{"id", modelName(i)}, {"object", "model"}});
  return base::json::Value{{"object", "list"}, {"data", data}}.dump();
}

const std::string TextStream =
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hello there.\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
const std::string ToolStream =
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"type\":\"function\","
    "\"function\":{\"name\":\"get_current_time\",\"arguments\":\"{}\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\ndata: [DONE]\n\n";

// "/slow/v1/..." answers after AnswerDelay with 8 models; "/fast/v1/models"
// lists ProbeIDs ids at once.
struct FakeService {
  std::unique_ptr<hs::Server> server;
  std::string checkList = listBody(CheckModels);
  std::string probeList = listBody(ProbeIDs);

  FakeService() {
    hs::Options o;
    o.Routes.push_back({"", "/", [this](hs::Request& req, hs::ResponseWriter& w) {
                          auto body = req.ReadBody();
                          if (req.Path == "/fast/v1/models") {
                            (void)hs::Reply(w, 200, probeList, "application/json");
                            return;
                          }
                          std::this_thread::sleep_for(AnswerDelay);
                          if (req.Path == "/slow/v1/models") {
                            (void)hs::Reply(w, 200, checkList, "application/json");
                          } else if (req.Path == "/slow/v1/chat/completions") {
                            bool tools = body && body->find("\"tools\"") != std::string::npos;
                            (void)hs::Reply(w, 200, tools ? ToolStream : TextStream, "text/event-stream");
                          } else {
                            (void)hs::Reply(w, 404, "{}", "application/json");
                          }
                        }});
    server = std::move(*hs::NewServer(std::move(o)));
  }
};

FakeService& fake() {
  static FakeService f;
  return f;
}

std::vector<std::string> checkModelNames() {
  std::vector<std::string> v;
  for (int i = 0; i < CheckModels; i++) v.push_back(modelName(i));
  return v;
}

void BM_Check(benchmark::State& st) {
  std::string base = fake().server->URL() + "/slow/v1";
  base::TaskGroup tasks;
  intranet::CheckInput in{.BaseURL = base, .APIKey = "bench-key", .Models = checkModelNames()};
  for (auto _ : st) {
    intranet::CheckResult r = intranet::Check(base::Context::Background(), in, {.Tasks = &tasks});
    if (r.result != "ok" || r.checks.size() != CheckModels) {
      st.SkipWithError(("check: " + r.result).c_str());
      break;
    }
  }
  tasks.Cancel();
  tasks.Wait();
}

http::Request post(const std::string& url, const base::json::Value& body) {
  http::Request q;
  q.Method = "POST";
  q.URL = url;
  q.Header.Set("Content-Type", "application/json");
  q.Header.Set("Accept", "text/event-stream");
  q.Header.Set("Authorization", "Bearer bench-key");
  q.SetBody(body.dump());
  return q;
}

// What the check sends, one request after another; like the check, a fresh
// client per round.
void BM_Sequential(benchmark::State& st) {
  std::string base = fake().server->URL() + "/slow/v1";
  std::vector<std::string> models = checkModelNames();
  auto send = [](http::Transport& t, http::Request q) -> bool {
    auto resp = t.Do(base::Context::Background(), std::move(q));
    return resp && resp->Status == 200 && http::ReadAll(*resp->Body, 4 << 20).has_value();
  };
  for (auto _ : st) {
    auto client = *http::NewCurlTransport();
    http::Request list;
    list.URL = base + "/models";
    list.Header.Set("Authorization", "Bearer bench-key");
    bool ok = send(*client, std::move(list));
    for (const auto& m : models) {
      base::json::Value hello = {{"model", m}, {"stream", true}, {"messages", base::json::Value::array()}};
      base::json::Value tool = hello;
      tool["tools"] = base::json::Value::array({{{"type", "function"}}});
      ok = send(*client, post(base + "/chat/completions", hello)) && ok;
      ok = send(*client, post(base + "/chat/completions", tool)) && ok;
    }
    if (!ok) {
      st.SkipWithError("sequential requests failed");
      break;
    }
  }
}

void BM_Probe(benchmark::State& st) {
  std::string base = fake().server->URL() + "/fast/v1";
  for (auto _ : st) {
    intranet::ProbeResult r = intranet::Probe(base::Context::Background(), base, "bench-key");
    if (!r.OK) {
      st.SkipWithError(("probe: " + r.Code).c_str());
      break;
    }
  }
}

void BM_RawList(benchmark::State& st) {
  std::string url = fake().server->URL() + "/fast/v1/models";
  auto client = *http::NewCurlTransport();
  for (auto _ : st) {
    http::Request q;
    q.URL = url;
    q.Header.Set("Authorization", "Bearer bench-key");
    auto resp = client->Do(base::Context::Background(), std::move(q));
    auto body = resp ? http::ReadAll(*resp->Body, intranet::maxModelsBody) : base::Result<std::string>(resp.error());
    auto v = body ? base::json::Parse(*body, intranet::maxModelsBody) : base::Result<base::json::Value>(body.error());
    std::vector<std::string> ids;
    if (v && v->is_object() && v->contains("data"))
      for (const auto& m : (*v)["data"]) ids.push_back(m["id"].get<std::string>());
    if (ids.size() != ProbeIDs) {
      st.SkipWithError("raw list failed");
      break;
    }
    benchmark::DoNotOptimize(ids);
  }
}

BENCHMARK(BM_Check)->Name("system/check_8_models")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Sequential)
    ->Name("reference/check_8_models")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK(BM_Probe)->Name("system/probe_500_ids")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawList)->Name("reference/probe_500_ids")->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv); }
