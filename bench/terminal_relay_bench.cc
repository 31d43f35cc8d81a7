// A terminal child writing 256 MiB (`head -c 256M /dev/zero`) relayed to a
// loopback terminal host that acknowledges every output frame, against the
// same child on a raw PTY copied by a plain loop to a raw loopback WebSocket
// in the same 32 KiB base64 "output" frames. Reports MB/s of the child's
// output, the bytes the host received and those lost to gaps.
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/net/ws.h"
#include "bench/compare.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/core/unix_process.h"
#include "qev-executor-sdk/process/terminals.h"
#include "testsupport/fake_server.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t Total = 256 << 20;

// The host side: counts output bytes, acknowledges each frame when asked,
// and ends at "exit" or when the connection closes.
struct benchHost {
  std::unique_ptr<testsupport::FakeServer> server;
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> lost{0};
  base::Notify done;
  bool ack = true;

  static int64_t number(const std::string& text, std::string_view key) {
    auto at = text.find(key);
    if (at == std::string::npos) return 0;
    return std::strtoll(text.c_str() + at + key.size(), nullptr, 10);
  }

  void serve(base::ws::Conn& c) {
    const auto ctx = base::Context::Background();
    // The relay types the newline that lets the child start.
    if (ack) (void)c.WriteText(ctx, R"({"type":"input","data":"Cg=="})");
    int64_t lastEnd = 0;
    for (;;) {
      auto m = c.Read(ctx);
      if (!m) break;
      const std::string& t = m->Data;
      if (t.starts_with(R"({"type":"output")")) {
        int64_t from = number(t, "\"from_seq\":"), end = number(t, "\"end_seq\":");
        received += end - from;
        lastEnd = end;
        if (ack) (void)c.WriteText(ctx, R"({"type":"ack","ack_seq":)" + std::to_string(end) + "}");
      } else if (t.starts_with(R"({"type":"gap")")) {
        int64_t earliest = number(t, "\"earliest_seq\":");
        lost += earliest - lastEnd;
        lastEnd = earliest;
      } else if (t.starts_with(R"({"type":"exit")")) {
        break;
      }
    }
    done.Signal();
  }

  static std::unique_ptr<benchHost> Start(bool ack) {
    auto h = std::make_unique<benchHost>();
    h->ack = ack;
    h->server = testsupport::FakeServer::Start().value();
    benchHost* self = h.get();
    h->server->Handle("GET", "/relay", [self](const testsupport::RecordedRequest&, base::httpserver::ResponseWriter& w) {
      auto c = w.Upgrade({.Subprotocols = {"qev.terminal.v1"}});
      if (c) self->serve(**c);
    });
    return h;
  }
  std::string URL() const { return server->WSURL() + "/relay"; }
};

void report(benchmark::State& state, int64_t received, int64_t lost) {
  const double bytes = static_cast<double>(Total) * static_cast<double>(state.iterations());
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
  state.counters["received"] = static_cast<double>(received);
  state.counters["lost_to_gaps"] = static_cast<double>(lost);
}

qevexecutor::Request request(const std::string& method, const base::json::Value& params) {
  return qevexecutor::Request{.Brain = "cloud", .Method = method,
                              .Params = base::json::RawValue::Of(params).value()};
}

void relayed(benchmark::State& state) {
  int64_t received = 0, lost = 0;
  int n = 0;
  for (auto _ : state) {
    auto host = benchHost::Start(true);
    auto terms = qevexecutor::NewTerminals({.Env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}});
    auto cap = terms->Capability();
    const auto ctx = base::Context::Background();
    std::string id = "bench-" + std::to_string(++n);
    // The child waits for one typed line, so the whole output is relayed.
    auto opened = cap.UnscopedMethods["terminal.open"](
        ctx, request("terminal.open", {{"terminal_id", id},
                                       {"kind", "human"},
                                       {"argv", {"/bin/sh", "-c", "read x; exec head -c 256M /dev/zero"}}}));
    if (!opened) state.SkipWithError(opened.error().message().c_str());
    auto attached = cap.UnscopedMethods["terminal.attach"](
        ctx, request("terminal.attach", {{"terminal_id", id},
                                         {"epoch", 1},
                                         {"can_write", true},
                                         {"host", {{"url", host->URL()}, {"ticket", "bench"}}}}));
    if (!attached) state.SkipWithError(attached.error().message().c_str());
    (void)host->done.Wait(ctx);
    received = host->received;
    lost = host->lost;
    terms->Close();
  }
  report(state, received, lost);
}

void rawLoop(benchmark::State& state) {
  int64_t received = 0;
  for (auto _ : state) {
    auto host = benchHost::Start(false);
    auto conn = base::ws::Conn::Dial(base::Context::Background(), host->URL(),
                                     {.Subprotocols = {"qev.terminal.v1"}, .ReadLimit = 1 << 20})
                    .value();
    qevexecutor::Command cmd;
    cmd.Argv = {"head", "-c", "256M", "/dev/zero"};
    cmd.Env = {"PATH=/usr/bin:/bin"};
    auto master = qevexecutor::startPTY(cmd, std::nullopt).value();
    std::array<char, 32768> buf;
    int64_t seq = 0;
    for (;;) {
      ssize_t got = ::read(master.fd(), buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      std::string frame = R"({"type":"output")";
      if (seq) frame += ",\"from_seq\":" + std::to_string(seq);
      seq += got;
      frame += ",\"end_seq\":" + std::to_string(seq) + ",\"data\":\"";
      frame += base::Base64Encode(std::string_view(buf.data(), static_cast<size_t>(got)));
      frame += "\"}";
      if (conn->WriteText(base::Context::Background(), frame)) break;
    }
    (void)cmd.Wait();
    (void)conn->WriteText(base::Context::Background(), R"({"type":"exit","exited":true})");
    (void)host->done.Wait(base::Context::Background());
    received = host->received;
    (void)conn->Close(1000, "exit");
  }
  report(state, received, 0);
}

BENCHMARK(rawLoop)->Name("reference/terminal_256M")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(relayed)->Name("system/terminal_256M")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv); }
