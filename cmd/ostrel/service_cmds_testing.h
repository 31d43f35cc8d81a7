// Test helpers of the service commands: a scripted service behind the
// command tree's connection, a terminal whose answers the test types ahead,
// and small file helpers. Header-only, for the command-line tests.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/rpc_codes.h"
#include "base/signals.h"
#include "internal/install/bundle.h"
#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/tree.h"
#include "internal/ipc/protocol.h"
#include "testsupport/temp_dir.h"

namespace ostrel::cmd::svctest {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

// Sets a variable of this process for one scope (fakes read them).
struct ScopedEnv {
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

inline const ipc::Error* RPCErr(const base::Error& e) { return base::As<ipc::Error>(e); }

using Handler = std::function<base::Result<base::json::Value>(const std::optional<base::json::Value>& params)>;

// The service as the commands see it over their connection.
struct FakeService {
  std::mutex mu;
  bool Running = true;
  std::string Class = "terminal";
  std::map<std::string, Handler> Methods;
  std::vector<std::pair<std::string, base::json::Value>> Calls;  // method, params (null when none)
  int Dials = 0;
  int Closed = 0;
  // Called on each dial after the first (the stop probes).
  std::function<bool()> StillRunning;

  std::vector<std::string> Called() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& c : Calls) out.push_back(c.first);
    return out;
  }
};

class FakeClient final : public RPCClient {
 public:
  explicit FakeClient(std::shared_ptr<FakeService> s) : s_(std::move(s)) {}
  base::Result<base::json::Value> Call(const base::Context&, std::string_view method,
                                       const std::optional<base::json::Value>& params) override {
    Handler h;
    {
      std::lock_guard l(s_->mu);
      s_->Calls.emplace_back(std::string(method), params.value_or(base::json::Value()));
      auto it = s_->Methods.find(std::string(method));
      if (it == s_->Methods.end())
        return std::unexpected(ipc::NewError(base::rpc::MethodNotFound, "method_not_found", "no such method", false));
      h = it->second;
    }
    return h(params);
  }
  const std::string& Class() const override { return s_->Class; }
  base::Error Close() override {
    std::lock_guard l(s_->mu);
    ++s_->Closed;
    return {};
  }

 private:
  std::shared_ptr<FakeService> s_;
};

inline base::Error NotRunningErr() {
  return ipc::NewError(base::rpc::ipc::Unavailable, "service_not_running", "the service is not running", false);
}

struct Ran {
  int Status = 0;
  std::string Out, Err;
  std::string Typed;  // what the command wrote on the terminal
};

// One command line over a scripted service, a temporary data folder and a
// terminal (a socket pair) with the answers typed ahead.
struct Harness {
  testsupport::TempDir Dir;
  std::shared_ptr<FakeService> Service = std::make_shared<FakeService>();
  bool HasTerminal = true;
  std::string TerminalInput;  // typed ahead, e.g. "yes\n"
  bool OutIsTerminal = false;
  AppEnv App;
  config::Config Cfg;

  Harness() {
    [[maybe_unused]] static const bool signals = !base::InitSignals();
    Cfg.DataDir = Dir.Join("data");
    Cfg.RunDir = Dir.Join("run");
    Cfg.ProductAPI = "http://127.0.0.1:9/";
    std::filesystem::create_directories(Cfg.DataDir);
    ::chmod(Cfg.DataDir.c_str(), 0700);
    App.LoadConfig = [this]() -> base::Result<config::Config> { return Cfg; };
    App.Dial = [svc = Service](const base::Context&, const std::string&) -> base::Result<std::unique_ptr<RPCClient>> {
      bool up;
      {
        std::lock_guard l(svc->mu);
        up = svc->Running;
        if (up && svc->Dials > 0 && svc->StillRunning) up = svc->StillRunning();
        ++svc->Dials;
      }
      if (!up) return std::unexpected(NotRunningErr());
      return std::unique_ptr<RPCClient>(std::make_unique<FakeClient>(svc));
    };
    App.IsTerminal = [this](int) { return OutIsTerminal; };
    App.Home = [this]() -> base::Result<std::string> { return Dir.Join("home"); };
    App.PairPoll = std::chrono::milliseconds(5);
    App.StopWait = std::chrono::seconds(10);
    App.StopEvery = std::chrono::milliseconds(5);
    App.Kill = [](pid_t) { return base::Error{}; };
    App.Alive = [](pid_t) { return false; };
    App.Platform = "linux";
    App.Executable = Dir.Join("bin/ostrel");  // no bundle unless a test makes one
    App.Log = obs::Discard();
  }

  // Makes <Dir>/<at>/Ostrel Local.app with a launcher script and runs the
  // commands as its ostrel, with the real outside-program runner.
  std::string UseBundle(const std::string& at, std::string_view launcherScript) {
    std::string root = Dir.Join(at + "/Ostrel Local.app");
    WriteFile(root + "/Contents/Info.plist",
              "<plist><dict><key>CFBundleExecutable</key><string>OstrelLocal</string></dict></plist>");
    WriteFile(root + "/Contents/MacOS/OstrelLocal", "#!/bin/sh\n" + std::string(launcherScript) + "\n", 0755);
    WriteFile(root + "/Contents/MacOS/ostrel", "#!/bin/sh\n", 0755);
    App.Executable = root + "/Contents/MacOS/ostrel";
    App.RunTool = install::RunTool;
    return root;
  }

  Ran Run(const std::vector<std::string>& args) {
    int pair[2] = {-1, -1};
    if (HasTerminal) {
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
      if (!TerminalInput.empty()) (void)!::write(pair[1], TerminalInput.data(), TerminalInput.size());
      // The end of the input answers what was typed so far.
      ::shutdown(pair[1], SHUT_WR);
    }
    AppEnv app = App;
    app.OpenTTY = [&pair, this]() -> base::Result<base::fs::File> {
      if (!HasTerminal) return std::unexpected(base::New("no terminal"));
      int fd = ::dup(pair[0]);
      return base::fs::File(fd, "/dev/tty");
    };
    auto out = std::make_shared<StringOutput>();
    auto err = std::make_shared<StringOutput>();
    auto t = BuildTree(std::move(app), out, err);
    Ran r;
    r.Status = t->Execute(args);
    r.Out = out->text;
    r.Err = err->text;
    if (HasTerminal) {
      ::close(pair[0]);
      char buf[4096];
      ssize_t n;
      while ((n = ::read(pair[1], buf, sizeof buf)) > 0) r.Typed.append(buf, static_cast<size_t>(n));
      ::close(pair[1]);
    }
    return r;
  }
};

}  // namespace ostrel::cmd::svctest
