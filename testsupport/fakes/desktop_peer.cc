// A stand-in for the desktop app on the service socket. Tests list this
// program as a trusted desktop executable, so the service classes it
// "desktop"; it writes and reads the socket's JSON lines itself.
//
//   desktop_peer <socket path>
//
// It dials, says rpc.hello and prints {"hello": <result>} (or {"error": …}
// and exits 1). Then it reads commands from standard input, one JSON object
// a line, and prints one line for each:
//   {"call": <method>, "params": <any>}  the answer object: {"result": …} or
//                                        {"error": …} ({"closed": true} when
//                                        the service hung up)
//   {"raw": <text>}                      sends text and a line feed as is;
//                                        prints the next line read, parsed
//   {"beat": <generation>, "every_ms": N}
//                                        heartbeats in the background every
//                                        N ms; prints {"beating": true}; a
//                                        refused heartbeat prints
//                                        {"beat_error": …} and ends them
//   {"quiet": true}                      ends the heartbeats
//   {"redial": true, "want": <method>}   a new connection and rpc.hello, again
//                                        until the hello lists the method
//                                        (the account's server, once the
//                                        waiting one has closed); prints
//                                        {"hello": …}, or {"error": …} after 60 s
//   {"hang": true}                       stops reading commands and sends
//                                        nothing more until killed
// End of input ends the program with 0. It ends by itself after 10 minutes.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "base/task_group.h"
#include "base/net/unix_socket.h"

namespace {

using namespace std::chrono_literals;
namespace json = base::json;

std::mutex outMu;
void print(const json::Value& v) {
  std::lock_guard lk(outMu);
  std::cout << v.dump() << std::endl;
}

class Peer {
 public:
  explicit Peer(std::unique_ptr<base::unixsock::Conn> c) : c_(std::move(c)) {}

  void replace(std::unique_ptr<base::unixsock::Conn> c) {
    std::lock_guard lk(mu_);
    c_ = std::move(c);
    next_ = 0;
  }

  // One request and its answer; other lines (events) are skipped.
  json::Value call(const std::string& method, const json::Value& params) {
    std::lock_guard lk(mu_);
    const int64_t id = ++next_;
    json::Value req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) req["params"] = params;
    auto ctx = base::Context::Background();
    if (c_->Write(ctx, req.dump() + "\n")) return json::Value{{"closed", true}};
    for (;;) {
      auto v = readLocked();
      if (v.contains("closed")) return v;
      if (v.contains("id") && v["id"] == id) {
        json::Value out = json::Value::object();
        if (v.contains("result")) out["result"] = v["result"];
        if (v.contains("error")) out["error"] = v["error"];
        return out;
      }
    }
  }

  json::Value raw(const std::string& text) {
    std::lock_guard lk(mu_);
    if (c_->Write(base::Context::Background(), text + "\n")) return json::Value{{"closed", true}};
    return readLocked();
  }

 private:
  json::Value readLocked() {
    auto line = c_->ReadLine(base::Context::Background(), 1 << 20);
    if (!line) return json::Value{{"closed", true}};
    auto v = json::Parse(*line, 1 << 20);
    if (!v) return json::Value{{"unparsed", *line}};
    return *v;
  }

  std::mutex mu_;
  int64_t next_ = 0;
  std::unique_ptr<base::unixsock::Conn> c_;
};

// The background heartbeats.
class Beats {
 public:
  explicit Beats(Peer& p) : p_(p) {}
  ~Beats() { stop(); }

  void start(int64_t generation, int everyMs) {
    stop();
    group_ = std::make_unique<base::TaskGroup>();
    (void)group_->Go([this, generation, everyMs](const base::Context& ctx) {
      while (ctx.Sleep(std::chrono::milliseconds(everyMs))) {
        auto r = p_.call("service.desktop.heartbeat", json::Value{{"generation", generation}});
        if (!r.contains("result")) {
          print(json::Value{{"beat_error", r}});
          return;
        }
      }
    });
  }
  void stop() {
    if (!group_) return;
    group_->Cancel();
    group_->Wait();
    group_.reset();
  }

 private:
  Peer& p_;
  std::unique_ptr<base::TaskGroup> group_;
};

json::Value hello(Peer& p) {
  return p.call("rpc.hello", json::Value{{"protocol", "ostrel.ipc.v1"}, {"client", "desktop_peer"}});
}

// Dials until a hello lists want; the hello, or an error after 60 s.
json::Value redial(Peer& peer, const char* path, const std::string& want) {
  json::Value last = json::Value{{"error", {{"message", "no server"}}}};
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    auto conn = base::unixsock::Conn::Dial(base::Context::Background(), path);
    if (!conn) continue;
    peer.replace(std::move(*conn));
    auto h = hello(peer);
    if (!h.contains("result")) {
      last = h;
      continue;
    }
    const auto& methods = h["result"].value("methods", json::Value::array());
    if (want.empty() || std::find(methods.begin(), methods.end(), want) != methods.end()) return h;
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: desktop_peer <socket path>\n");
    return 2;
  }
  ::alarm(600);
  auto conn = base::unixsock::Conn::Dial(base::Context::Background(), argv[1]);
  if (!conn) {
    print(json::Value{{"error", {{"message", conn.error().message()}}}});
    return 1;
  }
  Peer peer(std::move(*conn));
  auto first = hello(peer);
  print(json::Value{{"hello", first}});
  if (!first.contains("result")) return 1;

  Beats beats(peer);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto cmd = json::Parse(line, 1 << 20);
    if (!cmd || !cmd->is_object()) {
      print(json::Value{{"bad_command", line}});
      continue;
    }
    const auto& c = *cmd;
    if (c.contains("call")) {
      print(peer.call(c["call"].get<std::string>(), c.value("params", json::Value())));
    } else if (c.contains("raw")) {
      print(peer.raw(c["raw"].get<std::string>()));
    } else if (c.contains("beat")) {
      beats.start(c["beat"].get<int64_t>(), c.value("every_ms", 1000));
      print(json::Value{{"beating", true}});
    } else if (c.contains("quiet")) {
      beats.stop();
      print(json::Value{{"quiet", true}});
    } else if (c.contains("redial")) {
      beats.stop();
      print(json::Value{{"hello", redial(peer, argv[1], c.value("want", std::string()))}});
    } else if (c.contains("hang")) {
      beats.stop();
      print(json::Value{{"hanging", true}});
      for (;;) ::pause();
    } else {
      print(json::Value{{"bad_command", line}});
    }
  }
  return 0;
}
