// 10,000 outgoing executor-channel calls in flight at once: the loopback fake
// executor waits until all have arrived, then answers them in reverse order.
// The system is the SDK client (one waiting caller per call, answers matched
// through its pending table); the reference is a raw Beast WebSocket client
// that writes the same frames and matches the answers in a plain map on one
// thread. Both talk to the same fake in the same run.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/json.h"
#include "bench/compare.h"
#include "bench/raw_peers.h"
#include "qev-executor-sdk/channel/client.h"
#include "testsupport/fake_executor.h"

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr int Calls = 10000;

// The fake's side: take all Calls requests, answer them last to first.
void answerReversed(testsupport::FakeChannel& ch) {
  auto frames = ch.TakeN(Calls, 120s);
  if (!frames) return;
  for (auto it = frames->rbegin(); it != frames->rend(); ++it) {
    auto v = base::json::Parse(*it, 1 << 20);
    if (!v) continue;
    std::string id = v->value("id", "");
    (void)ch.Send(R"({"jsonrpc":"2.0","id":")" + id + R"(","result":{"n":)" + v->at("params").at("n").dump() + "}}");
  }
}

struct Setup {
  std::unique_ptr<testsupport::FakeExecutor> fx = testsupport::FakeExecutor::Start({}).value();
};

// A thread with a small stack, so that 10,000 waiting callers fit.
struct SmallThread {
  pthread_t t{};
  std::function<void()> fn;
  static void* trampoline(void* p) {
    static_cast<SmallThread*>(p)->fn();
    return nullptr;
  }
  bool start(std::function<void()> f) {
    fn = std::move(f);
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setstacksize(&a, 256 << 10);
    bool ok = pthread_create(&t, &a, trampoline, this) == 0;
    pthread_attr_destroy(&a);
    return ok;
  }
  void join() { pthread_join(t, nullptr); }
};

void systemCalls(benchmark::State& state) {
  Setup s;
  auto client = qevexecutor::NewClient({.EnvironmentKey = "env-key",
                                        .Executor = {.Name = "bench"},
                                        .BaseURL = s.fx->BaseURL(),
                                        .RequestTimeout = 120s})
                    .value();
  // Registered as in service; the fake answers the registration, heartbeats
  // and token renewals itself, so only the calls reach its inbox.
  if (auto reg = client->Start(base::Context::Background()); !reg) {
    state.SkipWithError(("start: " + reg.error().message()).c_str());
    return;
  }
  auto ch = s.fx->WaitChannel(5s);
  for (auto _ : state) {
    std::vector<SmallThread> threads(Calls);
    std::atomic<int> wrong{0};
    std::latch go(1), finished(Calls);
    for (int i = 0; i < Calls; i++) {
      threads[i].start([&, i] {
        go.wait();
        base::json::Value r;
        base::Error err = client->CallInto(base::Context::Background(), "bench.echo", base::json::Value{{"n", i}}, &r);
        if (err || r != base::json::Value{{"n", i}}) wrong++;
        finished.count_down();
      });
    }
    auto start = std::chrono::steady_clock::now();
    go.count_down();
    std::thread fake([&] { answerReversed(*ch); });
    // Timed until every caller holds its answer; tearing the callers' threads
    // down is the harness's cost, not the client's.
    finished.wait();
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& t : threads) t.join();
    fake.join();
    state.SetIterationTime(elapsed);
    if (wrong) state.SkipWithError("a caller got another caller's answer");
    std::printf("system: %d calls in %.1f ms, %.2f us per call\n", Calls, elapsed * 1e3, elapsed * 1e6 / Calls);
  }
}

void referenceCalls(benchmark::State& state) {
  Setup s;
  net::io_context ioc;
  auto wsp = bench::DialRawExecutor(ioc, *s.fx);
  auto& ws = *wsp;
  auto ch = s.fx->WaitChannel(5s);
  uint64_t next = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::thread fake([&] { answerReversed(*ch); });
    std::map<std::string, int> pending;
    for (int i = 0; i < Calls; i++) {
      std::string id = "req_" + std::to_string(++next);
      std::string frame = R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"bench.echo","params":{"n":)" +
                          std::to_string(i) + "}}";
      pending.emplace(id, i);
      ws.write(net::buffer(frame));
    }
    int wrong = 0;
    beast::flat_buffer buf;
    for (int i = 0; i < Calls; i++) {
      buf.clear();
      ws.read(buf);
      auto v = base::json::Parse(beast::buffers_to_string(buf.data()), 1 << 20).value();
      auto it = pending.find(v.value("id", ""));
      if (it == pending.end() || v.at("result").at("n").get<int>() != it->second) wrong++;
      if (it != pending.end()) pending.erase(it);
    }
    fake.join();
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    if (wrong) state.SkipWithError("an answer did not match");
    std::printf("reference: %d calls in %.1f ms, %.2f us per call\n", Calls, elapsed * 1e3, elapsed * 1e6 / Calls);
  }
  beast::error_code ec;
  ws.close(websocket::close_code::normal, ec);
}

BENCHMARK(systemCalls)->Name("system/executor_calls_10000_in_flight")->UseManualTime()->Iterations(5);
BENCHMARK(referenceCalls)->Name("reference/executor_calls_10000_in_flight")->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv); }
