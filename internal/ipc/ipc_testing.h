// Helpers shared by the tests of this module: a log sink, a raw line
// connection, and peers that are real processes (this test binary run
// again in a child role, see main_test.cc).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/net/unix_socket.h"
#include "internal/obs/log.h"
#include "internal/obs/log_capture.h"

extern char** environ;

namespace ostrel::ipc::testing {

using namespace std::chrono_literals;

// The environment variable that makes the test binary run a child role.
inline constexpr const char* RoleEnv = "OSTREL_IPC_TEST_ROLE";

// The log capture shared by every module's tests.
using LogSink = obs::testing::LogCapture;

// A line connection without any of the client's checks.
class RawConn {
 public:
  static std::unique_ptr<RawConn> Dial(const std::string& path) {
    auto c = base::unixsock::Conn::Dial(base::Context::Background(), path);
    if (!c) return nullptr;
    auto r = std::make_unique<RawConn>();
    r->c = std::move(*c);
    return r;
  }
  void Send(std::string_view line) { ASSERT_TRUE(TrySend(line)) << "write"; }
  bool TrySend(std::string_view line) { return !c->Write(base::Context::Background(), line); }
  // The next line, or the failure (ErrEOF when the server closed).
  base::Result<std::string> Line(std::chrono::milliseconds limit = 5s, size_t max = 64 << 20) {
    c->SetReadDeadline(std::chrono::system_clock::now() + limit);
    return c->ReadLine(base::Context::Background(), max);
  }
  // The next line as JSON (null on failure).
  base::json::Value JSON(std::chrono::milliseconds limit = 5s) {
    auto l = Line(limit);
    if (!l) return nullptr;
    return base::json::Parse(*l, 16 << 20).value_or(nullptr);
  }
  // True when the server closes the connection within the limit.
  bool Closed(std::chrono::milliseconds limit = 5s) {
    for (;;) {
      auto l = Line(limit);
      if (!l) return base::Is(l.error(), base::unixsock::ErrEOF) || !base::IsTimeout(l.error());
    }
  }
  // True when nothing arrives within d.
  bool Quiet(std::chrono::milliseconds d) {
    auto l = Line(d);
    return !l && base::IsTimeout(l.error());
  }
  void Hello() {
    Send(R"({"jsonrpc":"2.0","id":0,"method":"rpc.hello","params":{"protocol":"ostrel.ipc.v1"}})"
         "\n");
    auto v = JSON();
    ASSERT_TRUE(v.contains("result")) << v.dump();
  }
  std::unique_ptr<base::unixsock::Conn> c;
};

// The running test executable.
inline std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// This process's environment with the role set.
inline std::vector<std::string> RoleEnvironment(const std::string& role) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    if (!s.starts_with(std::string(RoleEnv) + "=")) env.push_back(s);
  }
  env.push_back(std::string(RoleEnv) + "=" + role);
  return env;
}

struct RoleOptions {
  std::string Exe;  // empty: this executable
  bool NewSession = true;
  std::string Terminal;
};

// Starts this test binary (or a copy) in a child role.
inline std::unique_ptr<base::Process> SpawnRole(const std::string& role, std::vector<std::string> args,
                                                const RoleOptions& o = {}) {
  std::string exe = o.Exe.empty() ? SelfExe() : o.Exe;
  args.insert(args.begin(), exe);
  auto p = base::Process::Spawn({.Path = exe,
                                 .Args = std::move(args),
                                 .Env = RoleEnvironment(role),
                                 .NewSession = o.NewSession,
                                 .Terminal = o.Terminal,
                                 .Stderr = o.Terminal.empty() ? base::Stdio::Inherit() : base::Stdio::Null()});
  if (!p) {
    ADD_FAILURE() << "spawn: " << p.error().message();
    return nullptr;
  }
  return std::move(*p);
}

// Waits for a child and returns its exit code (-1 on failure or time-out).
inline int WaitChild(base::Process& p, base::Duration limit = 20s) {
  auto st = p.Wait(base::Context::Background(), limit);
  if (!st) return -1;
  return st->Exited() ? st->Code : -1;
}

// A JSON result a child role wrote to a file.
inline base::json::Value ReadResult(const std::string& path) {
  auto text = base::fs::ReadFile(path, 1 << 20);
  if (!text) return nullptr;
  return base::json::Parse(*text, 1 << 20).value_or(nullptr);
}

// Waits until path exists.
inline bool WaitForFile(const std::string& path, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  struct stat st {};
  while (::stat(path.c_str(), &st) != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Makes a private socket folder (0700) under dir.
inline std::string MakeRunDir(const std::string& dir, const std::string& name = "run") {
  std::string p = dir + "/" + name;
  ::mkdir(p.c_str(), 0700);
  ::chmod(p.c_str(), 0700);
  return p;
}

// Copies this executable to path (another file: another program).
inline bool CopySelf(const std::string& path) {
  std::error_code ec;
  std::filesystem::copy_file(SelfExe(), path, ec);
  if (ec) return false;
  return ::chmod(path.c_str(), 0755) == 0;
}

}  // namespace ostrel::ipc::testing
