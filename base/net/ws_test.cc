#include "base/net/ws.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <openssl/sha.h>

#include "base/encoding.h"
#include "base/net/httpserver.h"
#include "testsupport/temp_dir.h"
#include "testsupport/threads.h"

namespace base::ws {
namespace {

using namespace std::chrono_literals;

// A loopback server whose /ws route upgrades and hands the connection to script.
class WSServer {
 public:
  using Script = std::function<void(httpserver::Request&, Conn&)>;

  explicit WSServer(Script script, AcceptOptions opts = {}, std::string addr = "127.0.0.1:0") {
    httpserver::Options o;
    o.Addr = std::move(addr);
    o.Routes.push_back({"GET", "/ws", [this, script, opts](httpserver::Request& req, httpserver::ResponseWriter& w) {
                          auto c = w.Upgrade(opts);
                          if (!c) {
                            ADD_FAILURE() << "upgrade: " << c.error().message();
                            return;
                          }
                          script(req, **c);
                        }});
    o.Routes.push_back({"GET", "/busy", [](httpserver::Request&, httpserver::ResponseWriter& w) {
                          w.Header().Set("Retry-After", "7");
                          (void)httpserver::Reply(w, 503, "try later");
                        }});
    auto s = httpserver::NewServer(std::move(o));
    EXPECT_TRUE(s.has_value()) << s.error().message();
    server = std::move(*s);
  }
  ~WSServer() { server->Close(); }
  std::string url(std::string_view path = "/ws") const { return "ws://" + server->Addr() + std::string(path); }

  std::unique_ptr<httpserver::Server> server;
};

// Echoes every message with its type until the client closes.
void echo(httpserver::Request& req, Conn& c) {
  for (;;) {
    auto m = c.Read(req.Ctx);
    if (!m) return;
    if (c.Write(req.Ctx, m->Type, m->Data)) return;
  }
}

TEST(WebSocket, EchoesTextAndBinaryAndSelectsOfferedSubprotocol) {
  std::promise<std::string> target;
  WSServer srv(
      [&](httpserver::Request& req, Conn& c) {
        target.set_value(c.Target());
        echo(req, c);
      },
      AcceptOptions{.Subprotocols = {"qev.executor.v1.1"}});
  auto ctx = Context::Background();
  auto c = Conn::Dial(ctx, srv.url("/ws?v=2"), {.Subprotocols = {"other.v0", "qev.executor.v1.1"}});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Subprotocol(), "qev.executor.v1.1");
  EXPECT_EQ(target.get_future().get(), "/ws?v=2");

  ASSERT_FALSE((*c)->WriteText(ctx, "hello"));
  std::string binary("\x00\x01\xff", 3);
  ASSERT_FALSE((*c)->Write(ctx, MessageType::Binary, binary));
  auto m1 = (*c)->Read(ctx);
  ASSERT_TRUE(m1) << m1.error().message();
  EXPECT_EQ(m1->Type, MessageType::Text);
  EXPECT_EQ(m1->Data, "hello");
  auto m2 = (*c)->Read(ctx);
  ASSERT_TRUE(m2) << m2.error().message();
  EXPECT_EQ(m2->Type, MessageType::Binary);
  EXPECT_EQ(m2->Data, binary);
  EXPECT_FALSE((*c)->Close(CloseNormal, ""));
}

TEST(WebSocket, ReadLimitDeliversExactSizeAndRefusesOneByteMore) {
  constexpr size_t limit = 4096;
  std::promise<Error> serverSaw;
  WSServer srv([&](httpserver::Request& req, Conn& c) {
    (void)c.Write(req.Ctx, MessageType::Binary, std::string(limit, 'a'));
    (void)c.Write(req.Ctx, MessageType::Binary, std::string(limit + 1, 'b'));
    auto m = c.Read(req.Ctx);
    serverSaw.set_value(m ? Error() : m.error());
  });
  auto ctx = Context::Background();
  auto c = Conn::Dial(ctx, srv.url(), {.ReadLimit = limit});
  ASSERT_TRUE(c) << c.error().message();
  auto m = (*c)->Read(ctx);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Data.size(), limit);
  auto over = (*c)->Read(ctx);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrMessageTooBig)) << over.error().message();

  Error err = serverSaw.get_future().get();
  auto* ce = As<CloseError>(err);
  ASSERT_NE(ce, nullptr) << err.message();
  EXPECT_EQ(ce->Code, CloseTooBig);
}

TEST(WebSocket, CloseCodesAndReasonsReachTheOtherSide) {
  struct Case {
    int code;
    std::string reason;
    bool serverCloses;
  };
  for (const Case& tc : {Case{4002, "registration refused", true}, Case{4004, "replaced", true},
                         Case{4002, "registration refused", false}, Case{4004, "replaced", false}}) {
    SCOPED_TRACE(fmt::format("{} {} server={}", tc.code, tc.reason, tc.serverCloses));
    std::promise<Error> serverRead;
    WSServer srv([&](httpserver::Request& req, Conn& c) {
      if (tc.serverCloses) {
        (void)c.Close(tc.code, tc.reason);
        serverRead.set_value(Error());
        return;
      }
      auto m = c.Read(req.Ctx);
      serverRead.set_value(m ? Error() : m.error());
    });
    auto ctx = Context::Background();
    auto c = Conn::Dial(ctx, srv.url());
    ASSERT_TRUE(c) << c.error().message();
    if (tc.serverCloses) {
      auto m = (*c)->Read(ctx);
      ASSERT_FALSE(m);
      auto* ce = As<CloseError>(m.error());
      ASSERT_NE(ce, nullptr) << m.error().message();
      EXPECT_EQ(ce->Code, tc.code);
      EXPECT_EQ(ce->Reason, tc.reason);
      EXPECT_THAT(m.error().message(), testing::HasSubstr(tc.reason));
      auto pc = (*c)->PeerClose();
      ASSERT_TRUE(pc);
      EXPECT_EQ(pc->Code, tc.code);
      EXPECT_FALSE(serverRead.get_future().get());
    } else {
      EXPECT_FALSE((*c)->Close(tc.code, tc.reason));
      Error err = serverRead.get_future().get();
      auto* ce = As<CloseError>(err);
      ASSERT_NE(ce, nullptr) << err.message();
      EXPECT_EQ(ce->Code, tc.code);
      EXPECT_EQ(ce->Reason, tc.reason);
    }
  }
}

TEST(WebSocket, RefusedHandshakeReportsStatusAndHeaders) {
  WSServer srv([](httpserver::Request&, Conn&) {});
  auto c = Conn::Dial(Context::Background(), srv.url("/busy"));
  ASSERT_FALSE(c);
  auto* he = As<HandshakeError>(c.error());
  ASSERT_NE(he, nullptr) << c.error().message();
  EXPECT_EQ(he->Status, 503);
  EXPECT_EQ(he->Header.Get("retry-after"), "7");
  EXPECT_EQ(he->Body, "try later");
  EXPECT_THAT(c.error().message(), testing::HasSubstr("503"));
  // The server answered: a refusal, not a network failure.
  EXPECT_FALSE(Is(c.error(), http::ErrNetwork));
}

// A peer that answers the upgrade request with the given bytes, then closes.
class RawPeer {
 public:
  explicit RawPeer(std::string answer) {
    ls_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    EXPECT_EQ(::bind(ls_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(ls_, 1), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(ls_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([ls = ls_, answer = std::move(answer)] {
      int conn = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      for (size_t off = 0; off < answer.size();) {
        ssize_t n = ::send(conn, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
      }
      ::close(conn);
    });
  }
  ~RawPeer() {
    thread_.join();
    ::close(ls_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int ls_ = -1;
  uint16_t port_ = 0;
  std::jthread thread_;
};

TEST(WebSocket, RefusedUpgradeReportsTheParsedStatusOrTheReadingError) {
  const std::string big(1 << 20, 'x');
  struct Case {
    std::string name;
    std::string answer;
    int status;  // 0: no answer could be parsed
  } cases[] = {
      {"403 with a large body", "HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, 403},
      {"403 with a body past the body limit",
       "HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(3 * DefaultReadLimit) + "\r\n\r\n" + big, 0},
      {"an upgrade header of 1 MiB", "HTTP/1.1 101 Switching Protocols\r\nX-Pad: " + big + "\r\n\r\n", 0},
      {"a 403 header of 1 MiB", "HTTP/1.1 403 Forbidden\r\nX-Pad: " + big + "\r\n\r\n", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawPeer peer(tc.answer);
    auto c = Conn::Dial(Context::Background(), peer.url());
    ASSERT_FALSE(c);
    std::string msg = c.error().message();
    EXPECT_THAT(msg, testing::Not(testing::HasSubstr("HTTP 500"))) << msg;
    auto* he = As<HandshakeError>(c.error());
    if (tc.status != 0) {
      ASSERT_NE(he, nullptr) << msg;
      EXPECT_EQ(he->Status, tc.status);
      EXPECT_THAT(msg, testing::HasSubstr(std::to_string(tc.status)));
    } else {
      EXPECT_EQ(he, nullptr) << msg;
    }
  }
}

TEST(WebSocket, ConnectionFailuresAreNetworkFailures) {
  // A port that was free a moment ago refuses the connection.
  uint16_t port = 0;
  {
    auto s = httpserver::NewServer({});
    ASSERT_TRUE(s);
    port = (*s)->Port();
    (*s)->Close();
  }
  auto c = Conn::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), http::ErrNetwork)) << c.error().message();
  EXPECT_EQ(ErrnoOf(c.error()), ECONNREFUSED);

  // A peer that closes the connection instead of answering the upgrade.
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::jthread closer([ls] {
    int conn = ::accept(ls, nullptr, nullptr);
    if (conn >= 0) ::close(conn);
  });
  c = Conn::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
  closer.join();
  ::close(ls);
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), http::ErrNetwork)) << c.error().message();
}

TEST(WebSocket, SubprotocolTheServerDoesNotSelectLeavesItEmpty) {
  WSServer srv([](httpserver::Request& req, Conn& c) { echo(req, c); }, AcceptOptions{.Subprotocols = {"x.v9"}});
  auto c = Conn::Dial(Context::Background(), srv.url(), {.Subprotocols = {"qev.executor.v1.1"}});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Subprotocol(), "");
  EXPECT_FALSE((*c)->Close(ClosePolicyViolation, "qev.executor.v1.1 required"));
}

TEST(WebSocket, HandshakeCarriesHeaders) {
  std::promise<std::string> auth;
  httpserver::Options o;
  o.Routes.push_back({"GET", "/ws", [&](httpserver::Request& req, httpserver::ResponseWriter& w) {
                        auth.set_value(req.Header.Get("Authorization"));
                        (void)w.Upgrade({});
                      }});
  auto srv = httpserver::NewServer(std::move(o));
  ASSERT_TRUE(srv);
  http::Headers h;
  h.Set("Authorization", "Bearer t0k");
  auto c = Conn::Dial(Context::Background(), "ws://" + (*srv)->Addr() + "/ws", {.Header = h});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(auth.get_future().get(), "Bearer t0k");
}

TEST(WebSocket, OneReaderAndOneWriterAtOnce) {
  WSServer srv([](httpserver::Request& req, Conn& c) { echo(req, c); });
  auto ctx = Context::Background();
  auto c = Conn::Dial(ctx, srv.url());
  ASSERT_TRUE(c) << c.error().message();
  constexpr int n = 300;
  std::thread writer([&] {
    for (int i = 0; i < n; ++i) ASSERT_FALSE((*c)->WriteText(ctx, std::to_string(i) + std::string(i * 7, 'x')));
  });
  for (int i = 0; i < n; ++i) {
    auto m = (*c)->Read(ctx);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(m->Data, std::to_string(i) + std::string(i * 7, 'x'));
  }
  writer.join();
  EXPECT_FALSE((*c)->Close(CloseNormal, "done"));
}

// Several messages in one write go out whole and in order, whatever their
// sizes (one larger than the write buffer, one empty), while the reader
// takes the echoes.
TEST(WebSocket, WriteAllSendsEachMessageInOrder) {
  WSServer srv([](httpserver::Request& req, Conn& c) { echo(req, c); });
  auto ctx = Context::Background();
  auto c = Conn::Dial(ctx, srv.url());
  ASSERT_TRUE(c) << c.error().message();
  const std::vector<std::string> group = {"first", "", std::string(200 * 1024, 'b'), "last"};
  const std::vector<std::string_view> views(group.begin(), group.end());
  constexpr int rounds = 20;
  std::thread writer([&] {
    for (int i = 0; i < rounds; ++i) ASSERT_FALSE((*c)->WriteAll(ctx, MessageType::Text, views));
  });
  for (int i = 0; i < rounds; ++i) {
    for (const std::string& want : group) {
      auto m = (*c)->Read(ctx);
      ASSERT_TRUE(m) << m.error().message();
      ASSERT_EQ(m->Data, want) << "round " << i;
    }
  }
  writer.join();
  EXPECT_FALSE((*c)->WriteAll(ctx, MessageType::Text, {}));
  EXPECT_FALSE((*c)->Close(CloseNormal, "done"));
  EXPECT_TRUE(base::Is((*c)->WriteAll(ctx, MessageType::Text, views), ErrClosed));
}

TEST(WebSocket, EndedContextStopsReadAtOnce) {
  std::promise<void> release;
  auto released = release.get_future().share();
  WSServer srv([released](httpserver::Request& req, Conn&) {
    (void)released.wait_for(2s);
    (void)req;
  });
  auto c = Conn::Dial(Context::Background(), srv.url());
  ASSERT_TRUE(c) << c.error().message();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto m = (*c)->Read(ctx);
  canceller.join();
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), Canceled)) << m.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The connection is gone.
  EXPECT_TRUE((*c)->WriteText(Context::Background(), "late"));
  release.set_value();
}

// A peer on a Unix socket that answers the upgrade by hand and then speaks
// raw frames, so that it can send frames a WebSocket library would never
// write. A client's write larger than the socket's buffers stays under way
// until the peer reads (a Unix socket has no window that opens by itself).
// The peer's reads give up after 20 s, so that a client that never sends
// fails the test instead of hanging it.
class FramePeer {
 public:
  FramePeer() : path_(dir_.Join("peer.sock")) {
    ls_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{.sun_family = AF_UNIX, .sun_path = {}};
    EXPECT_LT(path_.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path_.c_str(), std::min(path_.size(), sizeof addr.sun_path - 1));
    EXPECT_EQ(::bind(ls_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(ls_, 1), 0);
  }
  ~FramePeer() {
    if (fd_ >= 0) ::close(fd_);
    ::close(ls_);
  }
  FramePeer(const FramePeer&) = delete;
  FramePeer& operator=(const FramePeer&) = delete;

  // A client connected to this peer, or nothing.
  std::unique_ptr<Conn> dial() {
    std::jthread upgrader([this] { upgraded_ = upgrade(); });
    auto c = Conn::Dial(Context::Background(), "unix://" + path_);
    upgrader.join();
    EXPECT_TRUE(c) << c.error().message();
    EXPECT_TRUE(upgraded_);
    return c && upgraded_ ? std::move(*c) : nullptr;
  }

  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void hangUp() { ::shutdown(fd_, SHUT_WR); }

  // Reads the client's frames, passing over others, up to its close frame;
  // its status code, or -1 when none came.
  int closeCode() {
    for (;;) {
      unsigned char h[2];
      if (!readFull(h, 2)) return -1;
      uint64_t len = h[1] & 0x7f;
      const int extra = len == 126 ? 2 : len == 127 ? 8 : 0;
      unsigned char b[8];
      if (extra && !readFull(b, static_cast<size_t>(extra))) return -1;
      if (extra) len = 0;
      for (int i = 0; i < extra; ++i) len = len << 8 | b[i];
      unsigned char mask[4] = {0, 0, 0, 0};
      if ((h[1] & 0x80) && !readFull(mask, 4)) return -1;
      std::string payload;
      while (len > 0) {
        char chunk[65536];
        const size_t n = std::min<uint64_t>(len, sizeof chunk);
        if (!readFull(chunk, n)) return -1;
        if (payload.size() < 2) payload.append(chunk, std::min<size_t>(n, 2));
        len -= n;
      }
      if ((h[0] & 0x0f) != 8) continue;
      if (payload.size() < 2) return 0;
      return (static_cast<unsigned char>(payload[0] ^ mask[0]) << 8) | static_cast<unsigned char>(payload[1] ^ mask[1]);
    }
  }

 private:
  bool readFull(void* p, size_t n) {
    auto* at = static_cast<char*>(p);
    while (n > 0) {
      ssize_t r = ::read(fd_, at, n);
      if (r <= 0) return false;
      at += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  bool upgrade() {
    fd_ = ::accept4(ls_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0) return false;
    timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string lower = req;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string field = "\r\nsec-websocket-key:";
    size_t at = lower.find(field);
    if (at == std::string::npos) return false;
    at += field.size();
    std::string key = req.substr(at, req.find("\r\n", at) - at);
    key.erase(0, key.find_first_not_of(' '));
    key.erase(key.find_last_not_of(' ') + 1);
    const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest);
    return send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "\r\n\r\n");
  }

  testsupport::TempDir dir_;
  std::string path_;
  int ls_ = -1;
  int fd_ = -1;
  bool upgraded_ = false;
};

// Frames the client refuses, each met by a Close at the moment of refusal,
// in every order, from a peer that never answers the close: Close returns
// before its limit, and a pending read ends with it. A run that hangs is
// reported and left behind (its threads keep what they use alive), so the
// table goes on.
TEST(WebSocket, CloseAtARefusedFrameReturnsBeforeItsLimit) {
  constexpr auto closeLimit = 5s;  // Close's own limit on the peer's answer
  struct Frame {
    std::string name, bytes;
    int refusalCode;  // the close code the client refuses it with
  } frames[] = {
      {"invalid UTF-8", std::string("\x81\x02\xc3\x28", 4), 1007},
      {"a masked frame", std::string("\x81\x82\x01\x02\x03\x04\x60\x60", 8), 1002},
      {"a reserved opcode", std::string("\x83\x00", 2), 1002},
      {"a fragmented ping", std::string("\x09\x00", 2), 1002},
  };
  enum class Order {
    // The refusal's close frame reached the peer; then Close.
    RefusalThenClose,
    // Close, then the frame as the peer's answer (the peer then hangs up, as
    // the client's teardown waits for it to).
    CloseThenFrame,
    // Close as the frame is sent (the peer hangs up after the first close
    // frame it gets).
    Together,
    // A large write holds the socket; Close waits behind it, and the read
    // refuses the frame and waits behind it too. As the peer takes the
    // write, the closing handshake goes first at its next frame and waits
    // for the read, and the rest of the write waits behind the handshake.
    BehindAWrite,
  };
  const std::pair<Order, std::string> orders[] = {
      {Order::RefusalThenClose, "Close after the refusal"},
      {Order::CloseThenFrame, "the frame answers Close"},
      {Order::Together, "Close as the frame is sent"},
      {Order::BehindAWrite, "Close and the refusal behind a write"},
  };
  // What one run's threads share; a run that hangs keeps it alive.
  struct Run {
    FramePeer peer;
    std::unique_ptr<Conn> conn;
    std::atomic<pid_t> readerTid{0}, writerTid{0}, closerTid{0};
    std::promise<Error> readEnd;
    std::promise<std::pair<Error, std::chrono::steady_clock::duration>> closed;
    std::promise<Error> written;
  };
  for (const auto& f : frames) {
    for (const auto& [order, orderName] : orders) {
      for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(f.name + ", " + orderName + ", run " + std::to_string(i));
        auto run = std::make_shared<Run>();
        run->conn = run->peer.dial();
        ASSERT_NE(run->conn, nullptr);
        auto readEnd = run->readEnd.get_future();
        auto closed = run->closed.get_future();
        auto written = run->written.get_future();
        auto startRead = [run] {
          std::thread([run] {
            run->readerTid = static_cast<pid_t>(::gettid());
            auto m = run->conn->Read(Context::Background());
            run->readEnd.set_value(m ? Error() : m.error());
          }).detach();
        };
        auto startClose = [run] {
          std::thread([run] {
            run->closerTid = static_cast<pid_t>(::gettid());
            auto start = std::chrono::steady_clock::now();
            Error err = run->conn->Close(CloseNormal, "stop");
            run->closed.set_value({err, std::chrono::steady_clock::now() - start});
          }).detach();
        };

        switch (order) {
          case Order::RefusalThenClose:
            startRead();
            ASSERT_TRUE(run->peer.send(f.bytes));
            ASSERT_EQ(run->peer.closeCode(), f.refusalCode) << "the client refuses the frame with its close frame";
            startClose();
            break;
          case Order::CloseThenFrame:
            startRead();
            startClose();
            ASSERT_EQ(run->peer.closeCode(), CloseNormal);
            ASSERT_TRUE(run->peer.send(f.bytes));
            run->peer.hangUp();
            break;
          case Order::Together:
            startRead();
            ASSERT_TRUE(run->peer.send(f.bytes));
            startClose();
            ASSERT_NE(run->peer.closeCode(), -1);
            run->peer.hangUp();
            break;
          case Order::BehindAWrite: {
            // The frame waits in the client's socket until the read starts.
            ASSERT_TRUE(run->peer.send(f.bytes));
            std::thread([run] {
              run->writerTid = static_cast<pid_t>(::gettid());
              run->written.set_value(run->conn->Write(Context::Background(), MessageType::Binary, std::string(512 << 10, 'w')));
            }).detach();
            ASSERT_TRUE(testsupport::WaitBlockedIn(run->writerTid, {SYS_poll, SYS_ppoll})) << "the write never waited";
            startClose();
            ASSERT_TRUE(testsupport::WaitBlockedIn(run->closerTid, {SYS_poll, SYS_ppoll})) << "Close never waited";
            // The read takes the waiting frame as it starts and refuses it.
            startRead();
            ASSERT_TRUE(testsupport::WaitBlockedIn(run->readerTid, {SYS_poll, SYS_ppoll})) << "the read never waited";
            // The peer takes what is written, up to Close's frame.
            ASSERT_EQ(run->peer.closeCode(), CloseNormal);
            break;
          }
        }

        if (closed.wait_for(closeLimit + 5s) != std::future_status::ready) {
          ADD_FAILURE() << "Close hangs";
          continue;
        }
        auto [err, took] = closed.get();
        EXPECT_LT(took, closeLimit) << "Close waited out its limit";
        EXPECT_FALSE(err && IsTimeout(err)) << err.message();
        ASSERT_EQ(readEnd.wait_for(5s), std::future_status::ready) << "the read outlives Close";
        EXPECT_TRUE(readEnd.get()) << "the read fails";
        if (order == Order::BehindAWrite) {
          ASSERT_EQ(written.wait_for(5s), std::future_status::ready) << "the write outlives Close";
          EXPECT_TRUE(written.get()) << "the write, cut by the close, fails";
        }
      }
    }
  }
}

TEST(WebSocket, PingIsAnsweredWhileReading) {
  WSServer srv([](httpserver::Request& req, Conn& c) { echo(req, c); });
  auto ctx = Context::Background();
  auto c = Conn::Dial(ctx, srv.url());
  ASSERT_TRUE(c) << c.error().message();
  std::promise<Error> readEnd;
  std::thread reader([&] {
    auto m = (*c)->Read(ctx);
    readEnd.set_value(m ? Error() : m.error());
  });
  auto [pctx, cancel] = WithTimeout(ctx, 2s);
  EXPECT_FALSE((*c)->Ping(pctx, "p1"));
  EXPECT_FALSE((*c)->Close(CloseNormal, ""));
  reader.join();
  cancel();
}

// Large messages both ways at once fill the socket in each direction, so the
// writer and the pinger wait for room while the reader waits for data.
TEST(WebSocket, LargeMessagesBothWaysWithPings) {
  WSServer srv([](httpserver::Request& req, Conn& c) { echo(req, c); });
  auto ctx = Context::Background();
  auto c = Conn::Dial(ctx, srv.url());
  ASSERT_TRUE(c) << c.error().message();
  constexpr int n = 8;
  auto body = [](int i) { return std::string(512 << 10, static_cast<char>('a' + i)); };
  std::thread writer([&] {
    for (int i = 0; i < n; ++i) ASSERT_FALSE((*c)->WriteText(ctx, body(i)));
  });
  std::thread pinger([&] {
    for (int i = 0; i < 10; ++i) {
      auto [pctx, cancel] = WithTimeout(ctx, 20s);
      EXPECT_FALSE((*c)->Ping(pctx, "p" + std::to_string(i)));
      cancel();
    }
  });
  for (int i = 0; i < n; ++i) {
    auto m = (*c)->Read(ctx);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(m->Data, body(i)) << i;
  }
  writer.join();
  // Pongs arrive only through a read: keep one pending until the pings end.
  std::thread reader([&] { (void)(*c)->Read(ctx); });
  pinger.join();
  EXPECT_FALSE((*c)->Close(CloseNormal, "done"));
  reader.join();
}

// A write beside a pending read needs nothing of the reading thread: with
// that thread held inside a signal handler while it waits for data, writes
// still complete, and the read goes on once the thread is let go.
int heldGate[2] = {-1, -1};
std::atomic<bool> threadHeld{false};
void holdThread(int) {
  threadHeld.store(true);
  char b;
  while (::read(heldGate[0], &b, 1) < 0 && errno == EINTR) {
  }
  threadHeld.store(false);
}

TEST(WebSocket, WriteBesideAPendingReadNeedsNotTheReadersThread) {
  ASSERT_EQ(::pipe2(heldGate, O_CLOEXEC), 0);
  struct sigaction sa{}, old{};
  sa.sa_handler = holdThread;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR2, &sa, &old), 0);

  WSServer srv([](httpserver::Request& req, Conn& c) { echo(req, c); });
  auto ctx = Context::Background();
  auto c = Conn::Dial(ctx, srv.url());
  ASSERT_TRUE(c) << c.error().message();
  std::atomic<pid_t> readerTid{0};
  std::promise<Result<Message>> got;
  std::thread reader([&] {
    // The test program may keep signals blocked for its signal task.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    readerTid = ::gettid();
    got.set_value((*c)->Read(ctx));
  });
  // Once the reader sleeps waiting for data, hold its thread.
  ASSERT_TRUE(testsupport::WaitBlockedIn(readerTid, {SYS_poll, SYS_ppoll})) << "the reader never waited for data";
  auto until = std::chrono::steady_clock::now() + 20s;
  ASSERT_EQ(::pthread_kill(reader.native_handle(), SIGUSR2), 0);
  while (!threadHeld.load()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the signal never reached the reader";
    std::this_thread::sleep_for(1ms);
  }

  auto [wctx, cancel] = WithTimeout(ctx, 20s);
  EXPECT_FALSE((*c)->WriteText(wctx, "first"));
  EXPECT_FALSE((*c)->WriteText(wctx, "second"));
  cancel();
  EXPECT_TRUE(threadHeld.load());

  ASSERT_EQ(::write(heldGate[1], "x", 1), 1);
  auto m = got.get_future().get();
  reader.join();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Data, "first");
  auto m2 = (*c)->Read(ctx);
  ASSERT_TRUE(m2) << m2.error().message();
  EXPECT_EQ(m2->Data, "second");
  EXPECT_FALSE((*c)->Close(CloseNormal, ""));
  ::sigaction(SIGUSR2, &old, nullptr);
  ::close(heldGate[0]);
  ::close(heldGate[1]);
}

TEST(WebSocket, UnixAddressNamesSocketAndAsksForRoot) {
  testsupport::TempDir dir;
  std::promise<std::pair<std::string, std::string>> seen;
  httpserver::Options o;
  o.Addr = "unix:" + dir.Join("s.sock");
  o.Routes.push_back({"GET", "/", [&](httpserver::Request& req, httpserver::ResponseWriter& w) {
                        auto c = w.Upgrade({});
                        ASSERT_TRUE(c);
                        seen.set_value({(*c)->Target(), req.Header.Get("Host")});
                        echo(req, **c);
                      }});
  auto srv = httpserver::NewServer(std::move(o));
  ASSERT_TRUE(srv) << srv.error().message();
  auto ctx = Context::Background();
  auto c = Conn::Dial(ctx, "unix://" + dir.Join("s.sock") + "?v=2");
  ASSERT_TRUE(c) << c.error().message();
  auto [target, host] = seen.get_future().get();
  EXPECT_EQ(target, "/?v=2");
  EXPECT_EQ(host, "local");
  ASSERT_FALSE((*c)->WriteText(ctx, "over unix"));
  auto m = (*c)->Read(ctx);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Data, "over unix");
  EXPECT_FALSE((*c)->Close(CloseNormal, ""));
}

TEST(WebSocket, BadAddresses) {
  auto ctx = Context::Background();
  for (const char* url : {"http://127.0.0.1/", "npipe:////./pipe/x", "not a url", "ws:///nohost"}) {
    SCOPED_TRACE(url);
    auto c = Conn::Dial(ctx, url);
    ASSERT_FALSE(c);
    EXPECT_FALSE(Is(c.error(), http::ErrNetwork)) << c.error().message();
  }
  EXPECT_TRUE(Is(Conn::Dial(ctx, "http://127.0.0.1/").error(), ErrBadAddress));
}

}  // namespace
}  // namespace base::ws
