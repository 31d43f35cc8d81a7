// Streaming through the local agent's model proxy against the same fake
// upstream read directly over loopback, in the same run:
// - added latency per event: 1,000 events of 200 bytes, 1 ms apart, each
//   carrying its send time; p50 and p99 of (proxy - direct) receive delays;
// - a 64 MiB streamed answer: MB/s both ways and their ratio.
//   model_proxy_bench [--benchmark_repetitions=3]
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/net/http.h"
#include "bench/compare.h"
#include "qev-executor-sdk/brain/agent_acp_proxy.h"
#include "testsupport/fake_upstream.h"

namespace {

constexpr char kPlaceholder[] = "qev-local-00000000000000000000000000000000";

struct Rig {
  std::unique_ptr<testsupport::FakeUpstream> upstream;
  std::unique_ptr<qevexecutor::AcpModelProxy> proxy;
  std::shared_ptr<base::http::Transport> http;

  Rig() {
    upstream = std::move(*testsupport::FakeUpstream::Start());
    auto route = std::make_shared<qevexecutor::AcpRoute>();
    route->baseURL = upstream->URL();
    route->header = [](const base::Context&, base::http::Headers& h) { h.Set("Authorization", "Bearer upstream-key"); };
    proxy = std::move(*qevexecutor::startACPModelProxy({.Lookup = [route](std::string_view key) {
      qevexecutor::AcpProxyLookup l;
      l.known = l.running = key == kPlaceholder;
      l.sessionID = "bench";
      l.route = route;
      return l;
    }}));
    http = *base::http::NewCurlTransport();
  }

  // Streams one answer, calling onEvent with each complete event's payload
  // as soon as it arrives; returns the bytes read.
  template <class F>
  size_t stream(bool viaProxy, F onEvent) {
    base::http::Request r;
    r.Method = "POST";
    if (viaProxy) {
      r.URL = proxy->url() + "/v1/chat/completions";
      r.Header.Set("Authorization", std::string("Bearer ") + kPlaceholder);
    } else {
      r.URL = upstream->URL() + "/chat/completions";
      r.Header.Set("Authorization", "Bearer upstream-key");
    }
    r.Header.Set("Content-Type", "application/json");
    r.Header.Set("Accept", "text/event-stream");
    r.SetBody(R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})");
    auto resp = http->Do(base::Context::Background(), std::move(r));
    if (!resp || resp->Status != 200) std::abort();
    std::string pending;
    std::vector<char> buf(64 << 10);
    size_t total = 0;
    for (;;) {
      auto n = resp->Body->Read(std::span<char>(buf.data(), buf.size()));
      if (!n) std::abort();
      if (*n == 0) break;
      total += *n;
      pending.append(buf.data(), *n);
      size_t start = 0, end;
      while ((end = pending.find("\n\n", start)) != std::string::npos) {
        onEvent(std::string_view(pending).substr(start, end - start));
        start = end + 2;
      }
      pending.erase(0, start);
    }
    return total;
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::vector<double> delays(bool viaProxy) {
  rig().upstream->SetScript({.Count = 1000, .EventBytes = 200, .Interval = std::chrono::milliseconds(1)});
  std::vector<double> out;
  rig().stream(viaProxy, [&](std::string_view event) {
    int64_t sent = testsupport::FakeUpstream::StampOf(event);
    if (sent > 0) out.push_back(static_cast<double>(nowNanos() - sent) / 1e3);
  });
  return out;
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void latency() {
  std::vector<double> direct, proxied;
  for (int round = 0; round < 3; ++round) {  // interleaved, so load changes hit both
    auto d = delays(false), p = delays(true);
    direct.insert(direct.end(), d.begin(), d.end());
    proxied.insert(proxied.end(), p.begin(), p.end());
  }
  std::printf("per-event delay over %zu events: direct p50 %.1f us p99 %.1f us; proxy p50 %.1f us p99 %.1f us\n",
              direct.size(), pct(direct, 0.5), pct(direct, 0.99), pct(proxied, 0.5), pct(proxied, 0.99));
  std::printf("added by the proxy: p50 %.1f us, p99 %.1f us (target <= 1000 us)\n\n",
              pct(proxied, 0.5) - pct(direct, 0.5), pct(proxied, 0.99) - pct(direct, 0.99));
}

void stream64(benchmark::State& state, bool viaProxy) {
  constexpr size_t total = size_t{64} << 20;
  rig().upstream->SetScript({.TotalBytes = total, .PieceBytes = 16 << 10});
  size_t bytes = 0;
  for (auto _ : state) bytes += rig().stream(viaProxy, [](std::string_view) {});
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

}  // namespace

int main(int argc, char** argv) {
  latency();
  for (bool viaProxy : {true, false}) {
    benchmark::RegisterBenchmark(viaProxy ? "system/stream_64MiB" : "reference/stream_64MiB",
                                 [viaProxy](benchmark::State& st) { stream64(st, viaProxy); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
  }
  return bench::Main(argc, argv);
}
