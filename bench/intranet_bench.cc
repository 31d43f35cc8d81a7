// The local model router's streaming cost. A fake gateway streams events
// that carry their send time; readers through the router (platform path, and
// device path with the usage tap) and straight from the fake record arrival
// times in the same run, giving the added latency per event. Then a 200 MB
// stream through the router against direct, and the usage tap against a
// plain memchr line split.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/net/http.h"
#include "base/net/httpserver.h"
#include "bench/compare.h"
#include "internal/intranet/router.h"
#include "internal/intranet/usage.h"

namespace {

namespace http = base::http;
namespace intranet = ostrel::intranet;
namespace hs = base::httpserver;
using Clock = std::chrono::steady_clock;

constexpr int Events = 10000;
constexpr size_t EventBytes = 200;
constexpr size_t BulkBytes = 200u << 20;
constexpr int BulkRounds = 5;
constexpr auto Pace = std::chrono::microseconds(100);

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// One event of EventBytes bytes: "data: {"t":<send ns>,"p":"xxx"}\n\n".
std::string event(int64_t t) {
  std::string head = "data: {\"t\":" + std::to_string(t) + ",\"p\":\"";
  std::string tail = "\"}\n\n";
  return head + std::string(EventBytes - head.size() - tail.size(), 'x') + tail;
}

struct FakeUpstream {
  std::unique_ptr<hs::Server> server;
  FakeUpstream() {
    hs::Options o;
    o.Routes.push_back({"POST", "/", [](hs::Request& req, hs::ResponseWriter& w) {
                          (void)req.ReadBody();
                          w.Header().Set("Content-Type", "text/event-stream");
                          if (w.WriteHeader(200)) return;
                          if (req.Path.ends_with("/bulk/chat/completions")) {
                            std::string chunk;
                            while (chunk.size() < 16384) chunk += event(0);
                            chunk.resize(16384);
                            for (size_t sent = 0; sent < BulkBytes; sent += chunk.size())
                              if (w.Write(chunk)) return;
                            return;
                          }
                          auto next = Clock::now();
                          for (int i = 0; i < Events; ++i) {
                            std::this_thread::sleep_until(next);
                            next += Pace;
                            if (w.Write(event(nowNs()))) return;
                          }
                        }});
    server = std::move(*hs::NewServer(std::move(o)));
  }
};

struct Reading {
  std::vector<int64_t> latencies;
  size_t bytes = 0;
  double seconds = 0;
};

Reading read(http::Transport& t, const std::string& url, intranet::Router* r, bool device, bool bulk = false) {
  http::Request q;
  q.Method = "POST";
  q.URL = url;
  if (r) r->Header(base::Context::Background(), q.Header);
  q.Header.Set("Content-Type", "application/json");
  q.SetBody(device ? R"({"model":"device-m","stream":true})" : R"({"model":"platform-m","stream":true})");
  Reading out;
  auto start = Clock::now();
  auto resp = t.Do(base::Context::Background(), std::move(q));
  if (!resp) {
    std::fprintf(stderr, "request failed: %s\n", resp.error().message().c_str());
    return out;
  }
  std::string carry;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = resp->Body->Read(buf);
    if (!n || *n == 0) break;
    int64_t arrived = nowNs();
    out.bytes += *n;
    if (bulk) continue;
    carry.append(buf.data(), *n);
    size_t pos;
    while ((pos = carry.find("\n\n")) != std::string::npos) {
      auto t0 = carry.find("\"t\":");
      if (t0 != std::string::npos && t0 < pos) out.latencies.push_back(arrived - std::stoll(carry.substr(t0 + 4)));
      carry.erase(0, pos + 2);
    }
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

int64_t pct(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void routerFigures() {
  FakeUpstream up;
  std::string base = up.server->URL();
  std::string bulk;
  intranet::RouterOptions o;
  o.Lookup = [&](std::string_view model, std::string_view) -> std::pair<intranet::Route, intranet::Kind> {
    std::string prefix = bulk.empty() ? "" : "/bulk";
    if (model == "device-m")
      return {intranet::Route{.SourceID = "bench", .RequestURL = base + prefix + "/chat/completions",
                              .UpstreamModel = "u"},
              intranet::Kind::Device};
    return {intranet::Route{}, intranet::Kind::Platform};
  };
  o.Gateway = [&](const base::Context&) -> base::Result<intranet::Gateway> {
    return intranet::Gateway{base + bulk, "k"};
  };
  auto router = std::move(*intranet::NewRouter(std::move(o)));
  auto client = *http::NewCurlTransport();

  auto direct = read(*client, base + "/chat/completions", nullptr, false);
  auto device = read(*client, router->URL() + "/chat/completions", router.get(), true);
  auto platform = read(*client, router->URL() + "/chat/completions", router.get(), false);
  std::printf("\nlatency per event (%d events of %zu bytes, one every %lld us)\n", Events, EventBytes,
              static_cast<long long>(Pace.count()));
  std::printf("%-28s %12s %12s %10s\n", "path", "median us", "p99 us", "events");
  auto row = [&](const char* name, const Reading& r) {
    std::printf("%-28s %12.1f %12.1f %10zu\n", name, pct(r.latencies, 0.5) / 1e3, pct(r.latencies, 0.99) / 1e3,
                r.latencies.size());
  };
  row("direct", direct);
  row("router, platform", platform);
  row("router, device with tap", device);
  std::printf("added by the router (platform): median %.1f us, p99 %.1f us\n",
              (pct(platform.latencies, 0.5) - pct(direct.latencies, 0.5)) / 1e3,
              (pct(platform.latencies, 0.99) - pct(direct.latencies, 0.99)) / 1e3);
  std::printf("added by the router (device):   median %.1f us, p99 %.1f us\n",
              (pct(device.latencies, 0.5) - pct(direct.latencies, 0.5)) / 1e3,
              (pct(device.latencies, 0.99) - pct(direct.latencies, 0.99)) / 1e3);

  // Rounds interleave the three paths, so a change in the machine's load
  // hits each; the medians are compared.
  bulk = "/bulk";
  auto mbs = [](const Reading& r) { return static_cast<double>(r.bytes) / 1e6 / r.seconds; };
  std::vector<double> d, p, v;
  for (int round = 0; round < BulkRounds; ++round) {
    d.push_back(mbs(read(*client, base + "/bulk/chat/completions", nullptr, false, true)));
    p.push_back(mbs(read(*client, router->URL() + "/chat/completions", router.get(), false, true)));
    v.push_back(mbs(read(*client, router->URL() + "/chat/completions", router.get(), true, true)));
  }
  const double md = bench::RatioReporter::Median(d), mp = bench::RatioReporter::Median(p),
               mv = bench::RatioReporter::Median(v);
  std::printf("\n200 MB stream, median of %d rounds\n%-28s %10s %8s\n", BulkRounds, "path", "MB/s", "ratio");
  std::printf("%-28s %10.0f %8s\n", "direct", md, "1.00x");
  std::printf("%-28s %10.0f %7.2fx\n", "router, platform", mp, md / mp);
  std::printf("%-28s %10.0f %7.2fx\n\n", "router, device with tap", mv, md / mv);
  router->Close();
}

// ---- the tap against a plain line split ----

const std::string& streamData() {
  static const std::string data = [] {
    std::string s;
    while (s.size() < (64u << 20)) s += event(123456789);
    return s;
  }();
  return data;
}

void BM_Tap(benchmark::State& st) {
  const std::string& data = streamData();
  for (auto _ : st) {
    intranet::UsageTap tap("text/event-stream");
    for (size_t off = 0; off < data.size(); off += 16384)
      tap.Write(std::string_view(data).substr(off, 16384));
    benchmark::DoNotOptimize(tap.Finish());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * data.size()));
}

void BM_Memchr(benchmark::State& st) {
  const std::string& data = streamData();
  for (auto _ : st) {
    size_t lines = 0;
    std::string carry;
    for (size_t off = 0; off < data.size(); off += 16384) {
      std::string_view p = std::string_view(data).substr(off, 16384);
      while (const void* nl = std::memchr(p.data(), '\n', p.size())) {
        size_t n = static_cast<const char*>(nl) - p.data();
        carry.clear();
        ++lines;
        p.remove_prefix(n + 1);
      }
      carry.append(p);
    }
    benchmark::DoNotOptimize(lines);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * data.size()));
}

BENCHMARK(BM_Tap)->Name("system/tap_64MB_events")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memchr)->Name("reference/tap_64MB_events")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  routerFigures();
  return bench::Main(argc, argv);
}
