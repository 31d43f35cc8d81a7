// Helpers shared by the command tests: an Env whose writers are strings, a
// terminal stand-in, and a service of the test process on a real socket.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/signals.h"
#include "base/task_group.h"
#include "cmd/ostrel/cli.h"
#include "internal/ipc/client.h"
#include "internal/ipc/protocol.h"
#include "internal/ipc/server.h"
#include "testsupport/temp_dir.h"

namespace ostrel::cmd::cmdtest {

// Local times in the expected texts are in UTC.
inline const bool localTimeIsUTC = (::setenv("TZ", "UTC", 1), ::tzset(), true);

// The typed confirmation watches SIGINT and SIGTERM through the signal task.
inline const bool signalTaskReady = !base::InitSignals();

// An Env whose standard output and error are strings; nothing outside is
// reachable unless the test fills the operations.
struct Captured {
  AppEnv app;
  std::shared_ptr<StringOutput> out = std::make_shared<StringOutput>();
  std::shared_ptr<StringOutput> err = std::make_shared<StringOutput>();
  Env env;
  explicit Captured(bool json = false) : env{.App = app, .JSON = json, .Out = out, .Err = err} {}
  const std::string& Out() const { return out->text; }
  const std::string& Err() const { return err->text; }
};

// The kind word of an ipc error, or "" for success or another error.
inline std::string kindOf(const base::Error& err) {
  const auto* e = base::As<ipc::Error>(err);
  return e ? e->Data.Code : std::string();
}
inline std::string messageOf(const base::Error& err) {
  const auto* e = base::As<ipc::Error>(err);
  return e ? e->Message : err.message();
}

// The built program, for the cases that run it as a real process.
inline std::string ProgramPath() { return OSTREL_BIN; }

// A terminal stand-in: one end of a socket pair is the command's terminal,
// the test holds the other. The answer is typed before the command runs.
struct FakeTTY {
  // Shared with the operation handed to the app, which may outlive this.
  struct State {
    int peer = -1;
    int opens = 0;
    bool present = true;
    ~State() {
      if (peer >= 0) ::close(peer);
    }
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  int& opens = state->opens;
  bool& present = state->present;

  void Install(AppEnv& app, std::string answer) {
    app.OpenTTY = [st = state, answer]() -> base::Result<base::fs::File> {
      ++st->opens;
      if (!st->present) return base::New("no terminal");
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return base::Errno(errno);
      if (st->peer >= 0) ::close(st->peer);
      st->peer = sv[1];
      if (!answer.empty() && ::write(st->peer, answer.data(), answer.size()) < 0) return base::Errno(errno);
      return base::fs::File(sv[0], "tty");
    };
  }
  // What the command wrote to the terminal (it has closed its end).
  std::string Written() {
    std::string out;
    if (state->peer < 0) return out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(state->peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

// A service of this test process on a real socket, whose handlers the test
// writes; the peer class is the test's choice. The client's check that the
// socket is served by the same executable holds.
class FakeService {
 public:
  FakeService() {
    run_ = dir_.Join("run");
    data_ = dir_.Join("data");
    ::mkdir(run_.c_str(), 0700);
    ::mkdir(data_.c_str(), 0700);
  }
  ~FakeService() { Stop(); }

  void Handle(const std::string& method, ipc::Group g,
              std::function<base::Result<base::json::Value>(const base::json::Value& params)> fn) {
    handlers_.emplace_back(method, g, std::move(fn));
  }
  void Start() {
    auto srv = ipc::NewServer({.SocketPath = Socket(), .Identify = [this](auto&) -> base::Result<ipc::Peer> {
                                 return ipc::Peer{.Class = cls.load()};
                               }});
    ASSERT_TRUE(srv) << srv.error().message();
    srv_ = std::move(*srv);
    for (auto& [method, g, fn] : handlers_) {
      srv_->Handle(method, g, [this, method, fn](auto&, auto&, const base::json::RawValue& raw) -> base::Result<base::json::Value> {
        base::json::Value params = raw.empty() ? base::json::Value() : TRY(raw.Parse());
        {
          std::lock_guard lk(mu_);
          calls_.emplace_back(method, params);
        }
        return fn(params);
      });
    }
    ASSERT_FALSE(serving_.Go([srv = srv_.get()](const base::Context& ctx) { (void)srv->Serve(ctx); }));
  }
  void Stop() {
    if (srv_) srv_->Close();
    serving_.Wait();
  }
  // The app's connection reaches this service (or, before Start, nothing).
  void Install(AppEnv& app) {
    app.LoadConfig = [data = data_, run = run_]() -> base::Result<config::Config> {
      config::Config cfg;
      cfg.DataDir = data;
      cfg.RunDir = run;
      return cfg;
    };
    app.Dial = DefaultApp().Dial;
  }
  std::vector<std::pair<std::string, base::json::Value>> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::string Socket() const { return run_ + "/service.sock"; }
  const std::string& DataDir() const { return data_; }

  std::atomic<ipc::Class> cls{ipc::Class::Terminal};

 private:
  testsupport::TempDir dir_;
  std::string run_, data_;
  std::vector<std::tuple<std::string, ipc::Group,
                         std::function<base::Result<base::json::Value>(const base::json::Value&)>>>
      handlers_;
  std::unique_ptr<ipc::Server> srv_;
  base::TaskGroup serving_;
  std::mutex mu_;
  std::vector<std::pair<std::string, base::json::Value>> calls_;
};

// An ipc error as a handler answers it.
inline base::Error ServiceError(int code, std::string_view kind, std::string_view message) {
  return ipc::NewError(code, kind, message, false);
}

}  // namespace ostrel::cmd::cmdtest
