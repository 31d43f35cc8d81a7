// WebSocket round trips and throughput through base::ws (client and the
// loopback server's upgrade) against plain synchronous Beast on the same
// loopback, in the same run.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/net/httpserver.h"
#include "base/net/ws.h"
#include "bench/compare.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr size_t SmallMessage = 32;
constexpr size_t LargeMessage = 64 * 1024;
constexpr int Batch = 16;  // large messages per acknowledgement
// The frame size base::ws writes with; the reference uses the same so that
// the comparison is of the machinery, not of the framing.
constexpr size_t WriteBufferBytes = 64 * 1024;

// The server's behaviour, shared by both servers: a message "batch" ends a
// throughput batch and is answered "ack"; everything else is echoed.
bool isBatchEnd(std::string_view m) { return m == "batch"; }

// ---- base::ws on both ends ----

struct SystemPair {
  std::unique_ptr<base::httpserver::Server> server;
  std::unique_ptr<base::ws::Conn> client;

  SystemPair() {
    base::httpserver::Options o;
    o.Routes.push_back({"GET", "/ws", [](base::httpserver::Request& req, base::httpserver::ResponseWriter& w) {
                          auto c = w.Upgrade({.ReadLimit = 1 << 20});
                          if (!c) return;
                          auto& conn = **c;
                          for (;;) {
                            auto m = conn.Read(req.Ctx);
                            if (!m) return;
                            if (m->Type == base::ws::MessageType::Binary) continue;  // throughput payload
                            if (isBatchEnd(m->Data)) {
                              if (conn.WriteText(req.Ctx, "ack")) return;
                            } else if (conn.Write(req.Ctx, m->Type, m->Data)) {
                              return;
                            }
                          }
                        }});
    server = std::move(*base::httpserver::NewServer(std::move(o)));
    client = std::move(*base::ws::Conn::Dial(base::Context::Background(), "ws://" + server->Addr() + "/ws",
                                             {.ReadLimit = 1 << 20}));
  }
  ~SystemPair() {
    (void)client->Close(base::ws::CloseNormal, "");
    server->Close();
  }
};

// ---- plain Beast on both ends ----

struct ReferencePair {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc, {net::ip::make_address("127.0.0.1"), 0}};
  std::thread serverThread;
  std::unique_ptr<websocket::stream<tcp::socket>> client;

  ReferencePair() {
    serverThread = std::thread([this] {
      net::io_context sioc;
      tcp::socket s(sioc);
      acceptor.accept(s);
      s.set_option(tcp::no_delay(true));
      websocket::stream<tcp::socket> ws(std::move(s));
      ws.read_message_max(1 << 20);
      ws.write_buffer_bytes(WriteBufferBytes);
      beast::error_code ec;
      ws.accept(ec);
      if (ec) return;
      beast::flat_buffer b;
      for (;;) {
        b.clear();
        ws.read(b, ec);
        if (ec) return;
        if (!ws.got_text()) continue;
        std::string_view m(static_cast<const char*>(b.data().data()), b.size());
        ws.text(true);
        if (isBatchEnd(m)) {
          ws.write(net::buffer("ack", 3), ec);
        } else {
          ws.write(b.data(), ec);
        }
        if (ec) return;
      }
    });
    tcp::socket s(ioc);
    s.connect(acceptor.local_endpoint());
    s.set_option(tcp::no_delay(true));
    client = std::make_unique<websocket::stream<tcp::socket>>(std::move(s));
    client->read_message_max(1 << 20);
    client->write_buffer_bytes(WriteBufferBytes);
    client->handshake("127.0.0.1", "/ws");
  }
  ~ReferencePair() {
    beast::error_code ec;
    client->close(websocket::close_code::normal, ec);
    serverThread.join();
  }
};

void systemRoundTrip(benchmark::State& state) {
  SystemPair p;
  auto ctx = base::Context::Background();
  std::string msg(SmallMessage, 'r');
  for (auto _ : state) {
    if (p.client->WriteText(ctx, msg)) state.SkipWithError("write");
    auto m = p.client->Read(ctx);
    if (!m || m->Data.size() != msg.size()) state.SkipWithError("read");
  }
}

void referenceRoundTrip(benchmark::State& state) {
  ReferencePair p;
  std::string msg(SmallMessage, 'r');
  beast::flat_buffer b;
  for (auto _ : state) {
    p.client->text(true);
    p.client->write(net::buffer(msg));
    b.clear();
    p.client->read(b);
    if (b.size() != msg.size()) state.SkipWithError("read");
  }
}

void systemThroughput(benchmark::State& state) {
  SystemPair p;
  auto ctx = base::Context::Background();
  std::string payload(LargeMessage, 'T');
  for (auto _ : state) {
    for (int i = 0; i < Batch; ++i) {
      if (p.client->Write(ctx, base::ws::MessageType::Binary, payload)) state.SkipWithError("write");
    }
    if (p.client->WriteText(ctx, "batch")) state.SkipWithError("write");
    auto m = p.client->Read(ctx);
    if (!m || m->Data != "ack") state.SkipWithError("ack");
  }
  state.SetBytesProcessed(state.iterations() * Batch * static_cast<int64_t>(LargeMessage));
}

void referenceThroughput(benchmark::State& state) {
  ReferencePair p;
  std::string payload(LargeMessage, 'T');
  beast::flat_buffer b;
  for (auto _ : state) {
    p.client->binary(true);
    for (int i = 0; i < Batch; ++i) p.client->write(net::buffer(payload));
    p.client->text(true);
    p.client->write(net::buffer("batch", 5));
    b.clear();
    p.client->read(b);
    if (b.size() != 3) state.SkipWithError("ack");
  }
  state.SetBytesProcessed(state.iterations() * Batch * static_cast<int64_t>(LargeMessage));
}

BENCHMARK(systemRoundTrip)->Name("system/ws_round_trip_32B")->UseRealTime();
BENCHMARK(referenceRoundTrip)->Name("reference/ws_round_trip_32B")->UseRealTime();
BENCHMARK(systemThroughput)->Name("system/ws_throughput_64KiB")->UseRealTime();
BENCHMARK(referenceThroughput)->Name("reference/ws_throughput_64KiB")->UseRealTime();

}  // namespace

int main(int c, char** v) { return bench::Main(c, v); }
