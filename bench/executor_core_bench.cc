// One session's life on the executor core, as the cloud drives it: the
// loopback fake executor sends session.assign and, once it is answered,
// session.stop (the core makes the workspace, sends session.ready and, after
// the stop, session.ended, which the fake answers by script). The reference
// is the same two requests answered by a raw Beast WebSocket client that
// writes a prebuilt answer per request, over the same fake in the same run:
// the cost of the channel alone.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/json.h"
#include "bench/compare.h"
#include "bench/raw_peers.h"
#include "qev-executor-sdk/core/core.h"
#include "testsupport/fake_executor.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr int Cycles = 500;

// Sends one request from the fake and waits for the frame answering it.
bool roundTrip(testsupport::FakeChannel& ch, const std::string& id, const std::string& frame) {
  if (ch.Send(frame)) return false;
  for (;;) {
    auto f = ch.Next(10s);
    if (!f) return false;
    if (f->find("\"id\":\"" + id + "\"") != std::string::npos && f->find("\"method\"") == std::string::npos) return true;
  }
}

std::string assignFrame(int n) {
  std::string id = "s" + std::to_string(n);
  return R"({"jsonrpc":"2.0","id":"a)" + std::to_string(n) + R"(","method":"session.assign","params":{"session_id":")" +
         id + R"(","work_id":"w","lease":{"token":"lease"}}})";
}
std::string stopFrame(int n) {
  return R"({"jsonrpc":"2.0","id":"b)" + std::to_string(n) + R"(","method":"session.stop","params":{"session_id":"s)" +
         std::to_string(n) + R"(","reason":"done"}})";
}

void report(const char* who, double elapsed) {
  std::printf("%s: %d cycles in %.1f ms, %.0f cycles/s\n", who, Cycles, elapsed * 1e3, Cycles / elapsed);
}

void systemCycles(benchmark::State& state) {
  testsupport::TempDir dir;
  auto fx = testsupport::FakeExecutor::Start({}).value();
  fx->Answer("session.ready", R"({"accepted":true})");
  fx->Answer("session.ended", R"({"accepted":true})");
  auto core = qevexecutor::NewCore({.WorkRoot = dir.Join("work")}).value();
  auto client = qevexecutor::NewClient({.EnvironmentKey = "env-key",
                                        .Executor = {.Name = "bench"},
                                        .BaseURL = fx->BaseURL(),
                                        .RequestTimeout = 30s})
                    .value();
  if (auto err = core->Attach("cloud", client)) return state.SkipWithError(err.message().c_str());
  if (auto r = client->Start(base::Context::Background()); !r) return state.SkipWithError(r.error().message().c_str());
  auto ch = fx->WaitChannel(5s);
  int n = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (int i = 0; i < Cycles && ok; ++i, ++n) {
      ok = roundTrip(*ch, "a" + std::to_string(n), assignFrame(n)) &&
           roundTrip(*ch, "b" + std::to_string(n), stopFrame(n));
    }
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    if (!ok) state.SkipWithError("a request went unanswered");
    report("system", elapsed);
  }
  (void)client->Stop(base::Context::Background(), "bench over");
  core->Close();
}

void referenceCycles(benchmark::State& state) {
  auto fx = testsupport::FakeExecutor::Start({}).value();
  net::io_context ioc;
  auto wsp = bench::DialRawExecutor(ioc, *fx);
  auto& ws = *wsp;
  auto ch = fx->WaitChannel(5s);
  // The raw peer: every request gets the prebuilt answer with its id.
  std::thread peer([&] {
    beast::flat_buffer buf;
    for (;;) {
      buf.clear();
      beast::error_code ec;
      ws.read(buf, ec);
      if (ec) return;
      auto frame = beast::buffers_to_string(buf.data());
      auto at = frame.find("\"id\":\"");
      auto id = frame.substr(at + 6, frame.find('"', at + 6) - at - 6);
      std::string answer = id[0] == 'a' ? R"({"jsonrpc":"2.0","id":")" + id + R"(","result":{"accepted":true,"session_id":"s"}})"
                                        : R"({"jsonrpc":"2.0","id":")" + id + R"(","result":{"stopped":true}})";
      ws.write(net::buffer(answer), ec);
      if (ec) return;
    }
  });
  int n = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (int i = 0; i < Cycles && ok; ++i, ++n) {
      ok = roundTrip(*ch, "a" + std::to_string(n), assignFrame(n)) &&
           roundTrip(*ch, "b" + std::to_string(n), stopFrame(n));
    }
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    if (!ok) state.SkipWithError("a request went unanswered");
    report("reference", elapsed);
  }
  ch->Drop();
  peer.join();
}

BENCHMARK(systemCycles)->Name("system/session_assign_stop_cycle")->UseManualTime()->Iterations(3);
BENCHMARK(referenceCycles)->Name("reference/session_assign_stop_cycle")->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv); }
