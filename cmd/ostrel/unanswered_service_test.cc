// Commands against a socket that takes connections and does not serve them:
// every command ends within its bound, as a service that is not running.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/cmd_testing.h"
#include "cmd/ostrel/tree.h"
#include "internal/ipc/protocol.h"
#include "testsupport/temp_dir.h"

namespace ostrel::cmd {
namespace {

namespace json = base::json;
using Clock = std::chrono::steady_clock;

// How the socket treats a connection: after the first Served ones (which get
// a hello answer and a status answer), each connection gets Mode.
enum class Mode { Silent, Garbled, HelloThenSilent };

// A socket of this test process (so the client's check that the same
// program serves it holds) that accepts and then misbehaves as told. Stop
// shuts every connection down, which frees a command still waiting.
class HostileSocket {
 public:
  HostileSocket(std::string path, Mode mode, int served) : path_(std::move(path)), mode_(mode), served_(served) {
    lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 64) != 0) {
      ADD_FAILURE() << "cannot listen on " << path_;
      return;
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~HostileSocket() { Stop(); }
  void Stop() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(lfd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : peers_) t.join();
    for (int fd : conns_) ::close(fd);
    ::close(lfd_);
  }

 private:
  void acceptLoop() {
    for (int n = 0;; ++n) {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lk(mu_);
      if (stopped_) {
        ::close(fd);
        return;
      }
      conns_.push_back(fd);
      peers_.emplace_back([this, fd, n] { serve(fd, n < served_ ? std::optional<Mode>() : mode_); });
    }
  }
  // The next request line; empty once the connection ends.
  static std::string readLine(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return {};
  }
  static void answer(int fd, std::string_view method, uint64_t id) {
    json::Value result;
    if (method == ipc::MethodHello) {
      result = ipc::ToJSON(ipc::HelloResult{.Protocol = std::string(ipc::ProtocolName), .Class = "terminal"});
    } else {
      result = json::Value{{"version", "1.0.0"}, {"pid", 4242}, {"paired", true}, {"connection", "registered"},
                           {"credential", "ok"}, {"processes", 0}, {"folders", 0}, {"full_access_allowed", false}};
    }
    auto line = ipc::EncodeResult(*json::RawValue::Of(json::Value(id)), result);
    if (line) (void)!::write(fd, line->data(), line->size());
  }
  // mode absent: served honestly (hello, then every request answered with a status).
  void serve(int fd, std::optional<Mode> mode) {
    if (mode == Mode::Silent) return;  // held open, never read
    for (uint64_t id = 1;; ++id) {
      std::string line = readLine(fd);
      if (line.empty()) return;
      if (mode == Mode::Garbled) {
        (void)!::write(fd, "this is not json\n", 17);
        continue;
      }
      auto req = json::Parse(line, 1 << 20);
      std::string method = req && req->is_object() ? req->value("method", std::string()) : std::string();
      answer(fd, method, id);
      if (mode == Mode::HelloThenSilent) return;
    }
  }

  std::string path_;
  Mode mode_;
  int served_;
  int lfd_ = -1;
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> peers_;
  std::thread acceptor_;
};

struct Outcome {
  bool Ended = false;
  int Status = -1;
  Clock::duration Took{};
  std::string Err;
};

// Runs a command of the tree in a task of its own, waits up to limit for it
// to end, then frees it by stopping the socket.
Outcome runAgainst(HostileSocket& sock, AppEnv app, const std::vector<std::string>& args, Clock::duration limit) {
  auto out = std::make_shared<StringOutput>();
  auto err = std::make_shared<StringOutput>();
  auto tree = BuildTree(std::move(app), out, err);
  std::mutex mu;
  std::condition_variable cv;
  Outcome o;
  const auto start = Clock::now();
  std::thread t([&] {
    const int status = tree->Execute(args);
    std::lock_guard lk(mu);
    o.Ended = true;
    o.Status = status;
    o.Took = Clock::now() - start;
    cv.notify_all();
  });
  bool ended;
  {
    std::unique_lock lk(mu);
    ended = cv.wait_until(lk, start + limit, [&] { return o.Ended; });
  }
  sock.Stop();
  t.join();
  o.Ended = ended;
  o.Err = err->text;
  return o;
}

AppEnv appOn(const testsupport::TempDir& tmp) {
  AppEnv app = DefaultApp();
  app.LoadConfig = [data = tmp.Join("data"), run = tmp.Join("run")]() -> base::Result<config::Config> {
    return config::Config{.DataDir = data, .RunDir = run};
  };
  return app;
}

TEST(UnansweredService, EveryCommandEndsWithinItsBound) {
  struct Case {
    std::string Name;
    Mode How;
    std::vector<std::string> Args;
    // The first line of standard error; "" where the command shows its
    // offline state, as for a service that is not running.
    std::string Err;
  };
  const std::vector<Case> cases = {
      {"silent, status", Mode::Silent, {"service", "status"}, ""},
      {"garbled, status", Mode::Garbled, {"service", "status"}, ""},
      {"hello then silent, status", Mode::HelloThenSilent, {"service", "status"}, "error: the service did not answer"},
      {"silent, computer-use", Mode::Silent, {"computer-use", "status"}, ""},
      {"garbled, computer-use", Mode::Garbled, {"computer-use", "status"}, ""},
      {"hello then silent, computer-use", Mode::HelloThenSilent, {"computer-use", "status"},
       "error: the service did not answer"},
  };
  const auto bound = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testsupport::TempDir tmp;
    ASSERT_EQ(::mkdir(tmp.Join("run").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp.Join("data").c_str(), 0700), 0);
    HostileSocket sock(tmp.Join("run/service.sock"), c.How, 0);
    AppEnv app = appOn(tmp);
    app.DialWait = bound;
    app.CallWait = bound;
    // Generous for a loaded machine, and far below "for good".
    auto o = runAgainst(sock, std::move(app), c.Args, std::chrono::seconds(10));
    EXPECT_TRUE(o.Ended) << "still waiting";
    EXPECT_EQ(o.Status, 6) << o.Err;
    EXPECT_GE(o.Took, bound);
    if (!c.Err.empty()) {
      EXPECT_EQ(o.Err.substr(0, o.Err.find('\n')), c.Err);
    }
  }
}

TEST(UnansweredService, StopEndsAtItsDeadlineWhileProbesHang) {
  testsupport::TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("run").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.Join("data").c_str(), 0700), 0);
  // The status connection is served; every liveness probe after it hangs.
  HostileSocket sock(tmp.Join("run/service.sock"), Mode::Silent, 1);
  AppEnv app = appOn(tmp);
  app.Kill = [](pid_t) { return base::Error{}; };
  app.Alive = [](pid_t) { return true; };
  app.StopWait = std::chrono::milliseconds(500);
  auto o = runAgainst(sock, std::move(app), {"--json", "service", "stop", "--yes"}, std::chrono::seconds(10));
  EXPECT_TRUE(o.Ended) << "still waiting";
  EXPECT_EQ(o.Status, 5);
  EXPECT_GE(o.Took, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace ostrel::cmd
