// The local IPC socket against a raw Unix-socket line echo in the same run:
//   roundtrip        one trivial call on an open client / one echoed line
//   hello_then_call  dial, rpc.hello, one trivial call, close / connect,
//                    one echoed line, close
//   shared_client    8 tasks calling through one client / 8 tasks echoing,
//                    each on a raw connection of its own
//   publish_32       one Publish reaching 32 subscribed clients / one line
//                    written to and read back from 32 raw connections
// Times are per iteration (microseconds); the ratios follow the table.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/net/unix_socket.h"
#include "bench/compare.h"
#include "internal/ipc/client.h"
#include "internal/ipc/server.h"

namespace {

namespace ipc = ostrel::ipc;
namespace json = base::json;
namespace unixsock = base::unixsock;

std::string makeRunDir() {
  std::string tmpl = "/tmp/ostrel-ipc-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  ::chmod(tmpl.c_str(), 0700);
  return tmpl;
}

// The service side: a real peer checker, a trivial method and one event.
struct Service {
  std::string dir = makeRunDir();
  std::string path = dir + "/service.sock";
  std::unique_ptr<ipc::Server> srv;
  std::thread serving;

  Service() {
    auto checker = ipc::NewPeerChecker({}).value();
    srv = ipc::NewServer({.SocketPath = path,
                          .Identify = [checker](unixsock::Conn& c) { return checker->Identify(c); }})
              .value();
    srv->Handle("ping", ipc::GroupRead, [](auto&, auto&, auto&) -> base::Result<json::Value> { return "pong"; });
    srv->DeclareEvent("tick", ipc::GroupRead);
    serving = std::thread([this] { (void)srv->Serve(base::Context::Background()); });
  }
  ~Service() {
    srv->Close();
    serving.join();
    ::rmdir(dir.c_str());
  }
};

// The reference: a server that writes every line back.
struct Echo {
  std::string dir = makeRunDir();
  std::string path = dir + "/echo.sock";
  std::unique_ptr<unixsock::Listener> listener = unixsock::Listener::Listen(path).value();
  std::thread accepting;
  std::vector<std::thread> conns;

  Echo() {
    accepting = std::thread([this] {
      for (;;) {
        auto c = listener->Accept(base::Context::Background());
        if (!c) return;
        conns.emplace_back([c = std::shared_ptr<unixsock::Conn>(std::move(*c))] {
          for (;;) {
            auto line = c->ReadLine(base::Context::Background(), ipc::MaxLineBytes);
            if (!line || c->Write(base::Context::Background(), *line + "\n")) return;
          }
        });
      }
    });
  }
  ~Echo() {
    listener->Close();
    accepting.join();
    for (auto& t : conns) t.join();
    ::rmdir(dir.c_str());
  }
  std::unique_ptr<unixsock::Conn> Dial() const { return unixsock::Conn::Dial(base::Context::Background(), path).value(); }
};

const std::string kLine = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

bool echoOnce(unixsock::Conn& c) {
  if (c.Write(base::Context::Background(), kLine + "\n")) return false;
  return c.ReadLine(base::Context::Background(), ipc::MaxLineBytes).has_value();
}

void SystemRoundtrip(benchmark::State& state) {
  Service s;
  auto c = ipc::Client::Dial(base::Context::Background(), s.path, ipc::ClientCLI).value();
  for (auto _ : state) {
    auto r = c->Call(base::Context::Background(), "ping");
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  (void)c->Close();
}

void ReferenceRoundtrip(benchmark::State& state) {
  Echo e;
  auto c = e.Dial();
  for (auto _ : state) {
    if (!echoOnce(*c)) state.SkipWithError("echo failed");
  }
  c->Close();
}

void SystemHelloThenCall(benchmark::State& state) {
  Service s;
  for (auto _ : state) {
    auto c = ipc::Client::Dial(base::Context::Background(), s.path, ipc::ClientCLI);
    if (!c || !(*c)->Call(base::Context::Background(), "ping")) {
      state.SkipWithError("dial or call failed");
      break;
    }
    (void)(*c)->Close();
  }
}

void ReferenceHelloThenCall(benchmark::State& state) {
  Echo e;
  for (auto _ : state) {
    auto c = e.Dial();
    if (!echoOnce(*c)) state.SkipWithError("echo failed");
    c->Close();
  }
}

constexpr int kTasks = 8;
constexpr int kCallsPerTask = 200;

void SystemSharedClient(benchmark::State& state) {
  Service s;
  auto c = ipc::Client::Dial(base::Context::Background(), s.path, ipc::ClientCLI).value();
  std::atomic<int> failed{0};
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int t = 0; t < kTasks; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < kCallsPerTask; ++i) {
          if (!c->Call(base::Context::Background(), "ping")) ++failed;
        }
      });
    }
    for (auto& t : ts) t.join();
  }
  if (failed) state.SkipWithError("calls failed");
  state.SetItemsProcessed(state.iterations() * kTasks * kCallsPerTask);
  (void)c->Close();
}

void ReferenceSharedClient(benchmark::State& state) {
  Echo e;
  std::vector<std::unique_ptr<unixsock::Conn>> conns;
  for (int t = 0; t < kTasks; ++t) conns.push_back(e.Dial());
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int t = 0; t < kTasks; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kCallsPerTask; ++i) (void)echoOnce(*conns[t]);
      });
    }
    for (auto& t : ts) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kTasks * kCallsPerTask);
  for (auto& c : conns) c->Close();
}

constexpr int kSubscribers = 32;

void SystemPublish32(benchmark::State& state) {
  Service s;
  std::vector<std::unique_ptr<ipc::Client>> clients;
  std::vector<std::shared_ptr<ipc::Subscription>> subs;
  for (int i = 0; i < kSubscribers; ++i) {
    clients.push_back(ipc::Client::Dial(base::Context::Background(), s.path, ipc::ClientCLI).value());
    subs.push_back(clients.back()->Subscribe(base::Context::Background(), {"tick"}).value());
  }
  json::Value snapshot = {{"state", "connected"}, {"tasks", 3}};
  for (auto _ : state) {
    s.srv->Publish("tick", snapshot);
    for (auto& sub : subs) {
      if (!sub->Recv(base::Context::Background())) state.SkipWithError("event lost");
    }
  }
  for (auto& c : clients) (void)c->Close();
}

void ReferencePublish32(benchmark::State& state) {
  Echo e;
  std::vector<std::unique_ptr<unixsock::Conn>> conns;
  for (int i = 0; i < kSubscribers; ++i) conns.push_back(e.Dial());
  for (auto _ : state) {
    for (auto& c : conns) (void)c->Write(base::Context::Background(), kLine + "\n");
    for (auto& c : conns) (void)c->ReadLine(base::Context::Background(), ipc::MaxLineBytes);
  }
  for (auto& c : conns) c->Close();
}

BENCHMARK(SystemRoundtrip)->Name("system/roundtrip")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ReferenceRoundtrip)->Name("reference/roundtrip")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SystemHelloThenCall)->Name("system/hello_then_call")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ReferenceHelloThenCall)->Name("reference/hello_then_call")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SystemSharedClient)->Name("system/shared_client")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ReferenceSharedClient)->Name("reference/shared_client")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SystemPublish32)->Name("system/publish_32")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ReferencePublish32)->Name("reference/publish_32")->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int c, char** v) { return bench::Main(c, v); }
