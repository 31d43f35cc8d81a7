#include "base/rpc_codes.h"
#include "internal/ipc/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "internal/ipc/ipc_testing.h"
#include "internal/ipc/server.h"
#include "testsupport/temp_dir.h"

namespace ostrel::ipc {
namespace {

namespace json = base::json;
namespace rpc = base::rpc;
namespace unixsock = base::unixsock;
using namespace std::chrono_literals;

const Error* ipcErr(const base::Error& e) { return base::As<Error>(e); }

// A scripted server in this process (so the client's server check passes):
// it accepts one connection and runs the script on it.
class FakeServer {
 public:
  using Script = std::function<void(unixsock::Conn&)>;
  FakeServer(const std::string& path, Script script) {
    listener_ = unixsock::Listener::Listen(path).value();
    thread_ = std::thread([this, script = std::move(script)] {
      auto c = listener_->Accept(base::Context::Background());
      if (!c) return;
      unixsock::Conn* conn = c->get();
      {
        std::lock_guard lk(mu_);
        conn_ = std::move(*c);
      }
      script(*conn);
    });
  }
  ~FakeServer() {
    listener_->Close();
    {
      std::lock_guard lk(mu_);
      if (conn_) conn_->Close();
    }
    thread_.join();
  }

  // Helpers for scripts.
  static std::string Read(unixsock::Conn& c) { return c.ReadLine(base::Context::Background(), 64 << 20).value_or(""); }
  static uint64_t ID(const std::string& line) {
    return json::Parse(line, 64 << 20).value_or(nullptr).value("id", uint64_t{0});
  }
  static void Write(unixsock::Conn& c, const std::string& line) { (void)c.Write(base::Context::Background(), line); }
  static void AnswerHello(unixsock::Conn& c) {
    auto id = ID(Read(c));
    Write(c, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                 R"(,"result":{"protocol":"ostrel.ipc.v1","class":"ui","methods":[],"events":[]}})"
                 "\n");
  }

 private:
  std::unique_ptr<unixsock::Listener> listener_;
  base::Mutex mu_;
  std::unique_ptr<unixsock::Conn> conn_ GUARDED_BY(mu_);
  std::thread thread_;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeRunDir(tmp_.path());
    path_ = dir_ + "/service.sock";
  }

  // A real server whose peers are all class terminal.
  void StartServer() {
    srv_ = NewServer({.SocketPath = path_,
                      .Identify = [](auto&) -> base::Result<Peer> { return Peer{.Class = Class::Terminal}; }})
               .value();
    srv_->Handle("echo", GroupRead, [](auto&, auto&, const json::RawValue& p) {
      return p.empty() ? base::Result<json::Value>(nullptr) : p.Parse();
    });
    srv_->Handle("refuse", GroupRead, [](auto&, auto&, auto&) -> base::Result<json::Value> {
      Error e;
      e.Code = rpc::ipc::Conflict;
      e.Message = "exists";
      e.Data = {.Code = "folder_exists", .Retryable = true, .Ref = "lfd_b"};
      return MakeError(e);
    });
    // Answers after 20 ms, later than the short calls below wait.
    srv_->Handle("slow", GroupRead, [](const base::Context& ctx, auto&, auto&) -> base::Result<json::Value> {
      (void)ctx.Sleep(20ms);
      return "late";
    });
    srv_->DeclareEvent("a", GroupRead);
    serving_ = std::thread([this] { (void)srv_->Serve(base::Context::Background()); });
  }

  void TearDown() override {
    if (srv_) srv_->Close();
    if (serving_.joinable()) serving_.join();
  }

  std::unique_ptr<Client> dial() {
    auto c = Client::Dial(base::Context::Background(), path_, ClientCLI);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  testsupport::TempDir tmp_;
  std::string dir_;
  std::string path_;
  std::unique_ptr<Server> srv_;
  std::thread serving_;
};

TEST_F(ClientTest, DialFailures) {
  // A socket file left by a dead service: nobody listens.
  std::string stale = dir_ + "/stale.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::strcpy(sun.sun_path, stale.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
  ::close(fd);

  struct Case {
    std::string name;
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"no socket file", dir_ + "/none.sock", "the service is not running"},
      {"stale socket", stale, "the service is not running"},
      {"unusable path", dir_ + "/" + std::string(200, 'p'), "cannot connect to the service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Client::Dial(base::Context::Background(), c.path, ClientCLI);
    ASSERT_FALSE(r);
    const Error* e = ipcErr(r.error());
    ASSERT_NE(e, nullptr) << r.error().message();
    EXPECT_EQ(e->Code, rpc::ipc::Unavailable);
    EXPECT_EQ(e->Data.Code, "service_not_running");
    EXPECT_EQ(e->Message, c.message);
    EXPECT_FALSE(e->Data.Retryable);
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = Client::Dial(ctx, dir_ + "/x.sock", ClientCLI);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled)) << r.error().message();
}

TEST_F(ClientTest, CallsAgainstTheServer) {
  StartServer();
  auto c = dial();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Class(), "terminal");

  EXPECT_EQ(c->Call(base::Context::Background(), "echo", json::Value{{"k", "v"}}).value()["k"], "v");
  EXPECT_EQ(c->Call(base::Context::Background(), "echo").value(), nullptr);
  std::vector<int> typed;
  ASSERT_FALSE(c->Call(base::Context::Background(), "echo", json::Value{1, 2}, typed));
  EXPECT_EQ(typed, (std::vector<int>{1, 2}));

  auto refused = c->Call(base::Context::Background(), "refuse");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ipc error -32004 folder_exists: exists");
  const Error* e = ipcErr(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->Data.Retryable);
  EXPECT_EQ(e->Data.Ref, "lfd_b");

  auto missing = c->Call(base::Context::Background(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ipcErr(missing.error())->Code, rpc::MethodNotFound);

  // Parameters that cannot be encoded never reach the wire.
  EXPECT_FALSE(c->Call(base::Context::Background(), "echo", json::Value(std::nan(""))));

  // Many tasks share one client; each gets its own answer.
  std::vector<std::thread> ts;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        int n = t * 1000 + i;
        auto r = c->Call(base::Context::Background(), "echo", json::Value(n));
        if (!r || *r != n) ++wrong;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(base::Is(c->Call(base::Context::Background(), "echo").error(), ErrClosed));
}

TEST_F(ClientTest, HelloRefusedIsReturnedUnchanged) {
  FakeServer fake(path_, [](unixsock::Conn& c) {
    auto id = FakeServer::ID(FakeServer::Read(c));
    FakeServer::Write(c, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                             R"(,"error":{"code":-32010,"message":"unsupported protocol","data":{"code":"protocol_unsupported","retryable":false}}})"
                             "\n");
  });
  auto r = Client::Dial(base::Context::Background(), path_, ClientDoctor);
  ASSERT_FALSE(r);
  const Error* e = ipcErr(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, rpc::ipc::ProtocolUnsupported);
  EXPECT_EQ(e->Data.Code, "protocol_unsupported");
}

TEST_F(ClientTest, ServiceClosingAfterTheHello) {
  FakeServer fake(path_, [](unixsock::Conn& c) {
    FakeServer::AnswerHello(c);
    c.Close();
  });
  auto c = dial();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Class(), "ui");
  for (int i = 0; i < 2; ++i) {
    auto r = c->Call(base::Context::Background(), "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrClosed)) << r.error().message();
  }
}

TEST_F(ClientTest, AnswersFindTheirCallsInAnyOrder) {
  FakeServer fake(path_, [](unixsock::Conn& c) {
    FakeServer::AnswerHello(c);
    std::string a = FakeServer::Read(c), b = FakeServer::Read(c);
    auto answer = [&](const std::string& line) {
      auto v = json::Parse(line, 1 << 20).value();
      return R"({"jsonrpc":"2.0","id":)" + v["id"].dump() + R"(,"result":)" + v["method"].dump() + "}\n";
    };
    // Answers nobody asked for come first and are ignored.
    FakeServer::Write(c, R"({"jsonrpc":"2.0","id":"2","result":"string id"})"
                         "\n"
                         R"({"jsonrpc":"2.0","id":null,"result":"null id"})"
                         "\n"
                         R"({"jsonrpc":"2.0","id":99,"result":"never asked"})"
                         "\n"
                         "garbage\n");
    FakeServer::Write(c, answer(b) + answer(a));
    // Keep the connection until the client ends it.
    (void)c.ReadLine(base::Context::Background(), 1 << 20);
  });
  auto c = dial();
  ASSERT_TRUE(c);
  base::Result<json::Value> r1 = base::New("not called"), r2 = base::New("not called");
  std::thread t1([&] { r1 = c->Call(base::Context::Background(), "one"); });
  std::thread t2([&] { r2 = c->Call(base::Context::Background(), "two"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(*r1, "one");
  EXPECT_EQ(*r2, "two");
}

// Calls sharing a client take turns at reading the socket: each answer
// reaches its own call, also while calls give up their turn (or a turn just
// handed to them) because their context ended.
TEST_F(ClientTest, TasksSharingAClientTakeTurnsReading) {
  StartServer();
  auto c = dial();
  ASSERT_TRUE(c);
  constexpr int kTasks = 8, kCalls = 40;
  std::atomic<int> wrong{0}, timedOut{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kTasks; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        if (i % 10 == 3) {
          auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2ms);
          auto r = c->Call(ctx, "slow");
          cancel();
          if (!r && base::Is(r.error(), base::DeadlineExceeded)) ++timedOut;
          else if (!r || *r != "late") ++wrong;
          continue;
        }
        json::Value want = {{"t", t}, {"i", i}};
        auto r = c->Call(base::Context::Background(), "echo", want);
        if (!r || *r != want) ++wrong;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(timedOut, 0);
  EXPECT_EQ(c->Call(base::Context::Background(), "echo", json::Value("after")).value(), "after");
  EXPECT_FALSE(c->Close());
  auto closed = c->Call(base::Context::Background(), "echo");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), ErrClosed)) << closed.error().message();
}

// Eight tasks calling without pause on one client: an answer read by another
// task before its caller looks for the read turn must still reach it. Each
// call has a generous deadline, so a lost answer fails the test instead of
// hanging it.
TEST_F(ClientTest, SharedClientLosesNoAnswerUnderSteadyCalls) {
  StartServer();
  auto c = dial();
  ASSERT_TRUE(c);
  constexpr int kTasks = 8, kCalls = 400;
  std::atomic<int> lost{0}, wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kTasks; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kCalls && lost == 0; ++i) {
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
        const int n = t * 100000 + i;
        auto r = c->Call(ctx, "echo", json::Value(n));
        cancel();
        if (!r && base::Is(r.error(), base::DeadlineExceeded)) ++lost;
        else if (!r || *r != n) ++wrong;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(c->Close());
}

TEST_F(ClientTest, ContextEndingFirstDropsTheLateAnswer) {
  base::Notify release;
  FakeServer fake(path_, [&](unixsock::Conn& c) {
    FakeServer::AnswerHello(c);
    auto first = FakeServer::ID(FakeServer::Read(c));
    (void)release.Wait(base::Context::Background());
    FakeServer::Write(c, R"({"jsonrpc":"2.0","id":)" + std::to_string(first) + R"(,"result":"late"})" "\n");
    auto second = FakeServer::ID(FakeServer::Read(c));
    FakeServer::Write(c, R"({"jsonrpc":"2.0","id":)" + std::to_string(second) + R"(,"result":"fresh"})" "\n");
    (void)c.ReadLine(base::Context::Background(), 1 << 20);
  });
  auto c = dial();
  ASSERT_TRUE(c);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto r = c->Call(ctx, "slow");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded)) << r.error().message();
  release.Signal();
  EXPECT_EQ(c->Call(base::Context::Background(), "next").value(), "fresh");
}

TEST_F(ClientTest, WriteThatCannotFinishEndsTheConnection) {
  base::Notify gotFirst, done;
  FakeServer fake(path_, [&](unixsock::Conn& c) {
    FakeServer::AnswerHello(c);
    (void)FakeServer::Read(c);  // the waiting call, never answered
    gotFirst.Signal();
    // Reads nothing more until the test is over.
    (void)done.Wait(base::Context::Background());
  });
  auto c = dial();
  ASSERT_TRUE(c);
  // A call that waits for its answer meanwhile (bounded, so that a broken
  // client fails the test instead of hanging it).
  base::Result<json::Value> waiting = json::Value();
  std::thread waiter([&] {
    auto [wctx, wcancel] = base::WithTimeout(base::Context::Background(), 10s);
    waiting = c->Call(wctx, "waits");
    wcancel();
  });
  ASSERT_FALSE(gotFirst.Wait(base::Context::Background()));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = c->Call(ctx, "big", json::Value(std::string(4 << 20, 'x')));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded)) << r.error().message();
  // Half a line is on the socket: the waiting call ends at once, and the next
  // one is refused rather than glued to it.
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(base::Is(waiting.error(), ErrClosed)) << waiting.error().message();
  auto next = c->Call(base::Context::Background(), "next");
  ASSERT_FALSE(next);
  EXPECT_TRUE(base::Is(next.error(), ErrClosed)) << next.error().message();
  EXPECT_FALSE(c->Close());
  done.Signal();
}

TEST_F(ClientTest, EventsReachSubscriptions) {
  StartServer();
  auto c = dial();
  ASSERT_TRUE(c);
  auto unknown = c->Subscribe(base::Context::Background(), {"a", "zz"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(ipcErr(unknown.error())->Data.Code, "unknown_event");

  auto sub = c->Subscribe(base::Context::Background(), {"a"}).value();
  srv_->Publish("a", json::Value{{"n", 1}});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto ev = sub->Recv(ctx);
  cancel();
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(ev->Name, "a");
  EXPECT_GE(ev->Seq, 1u);
  EXPECT_EQ(ev->Params.bytes(), R"({"n":1})");

  srv_->Close();
  auto end = sub->Recv(base::Context::Background());
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), ErrClosed));
}

TEST_F(ClientTest, SlowEventReaderLosesTheOldest) {
  FakeServer fake(path_, [](unixsock::Conn& c) {
    FakeServer::AnswerHello(c);
    auto sub = FakeServer::ID(FakeServer::Read(c));
    FakeServer::Write(c, R"({"jsonrpc":"2.0","id":)" + std::to_string(sub) + R"(,"result":{"events":["e"]}})" "\n");
    auto ping = FakeServer::ID(FakeServer::Read(c));
    std::string out;
    for (int i = 1; i <= 3; ++i) {
      out += R"({"jsonrpc":"2.0","method":"rpc.event","params":{"event":"e","seq":)" + std::to_string(i) +
             R"(,"params":)" + std::to_string(i) + "}}\n";
    }
    out += R"({"jsonrpc":"2.0","method":"rpc.event","params":{"event":"other","seq":4,"params":4}})" "\n";
    out += R"({"jsonrpc":"2.0","method":"rpc.event","params":"broken"})" "\n";
    out += R"({"jsonrpc":"2.0","id":)" + std::to_string(ping) + R"(,"result":null})" "\n";
    FakeServer::Write(c, out);
    (void)c.ReadLine(base::Context::Background(), 1 << 20);
  });
  auto c = dial();
  ASSERT_TRUE(c);
  auto sub = c->Subscribe(base::Context::Background(), {"e"}, 2).value();
  // The answer comes after the three events, so all of them were delivered.
  ASSERT_TRUE(c->Call(base::Context::Background(), "ping"));
  EXPECT_EQ(sub->Recv(base::Context::Background()).value().Seq, 2u);
  EXPECT_EQ(sub->Recv(base::Context::Background()).value().Seq, 3u);
  (void)c->Close();
  EXPECT_TRUE(base::Is(sub->Recv(base::Context::Background()).error(), ErrClosed));
}

}  // namespace
}  // namespace ostrel::ipc
