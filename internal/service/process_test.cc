// `ostrel service run` as a real process, its home, temporary and data
// folders in a temporary folder, against the loopback executor service:
// it registers and answers rpc.hello, a second start ends 5, SIGTERM ends
// it with 0, a leftover live group is swept at start, a killed service's
// socket is replaced by the next start, and the marker "disabled" ends a
// start at once.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/procinfo.h"
#include "base/process.h"
#include "base/net/unix_socket.h"
#include "internal/identity/pairing.h"
#include "internal/keychain/keychain.h"
#include "internal/store/db.h"
#include "internal/store/lock.h"
#include "internal/store/processes.h"
#include "internal/store/settings.h"
#include "testsupport/fake_executor.h"
#include "testsupport/temp_dir.h"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view procToken = "mt-0123456789abcdef";

std::string ostrelBinary() {
  fs::path testbin = fs::path(testsupport::FakeProgram("proc_sleeper")).parent_path();
  return (testbin.parent_path() / "cmd/ostrel/ostrel").string();
}

std::string procFileText(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = ostrelBinary();
    if (!fs::exists(exe)) GTEST_SKIP() << "no ostrel program at " << exe;
    fx = testsupport::FakeExecutor::Start({.EnvironmentKey = std::string(procToken)}).value();
    for (const char* d : {"home", "tmp", "data", "run", "logs"}) ::mkdir(tmp.Join(d).c_str(), 0700);
    {
      std::ofstream cfg(tmp.Join("data/config.json"));
      cfg << R"({"credential_store":"file","local_brain":false,"run_dir":")" << tmp.Join("run")
          << R"(","log_dir":")" << tmp.Join("logs") << R"("})";
    }
    ::chmod(tmp.Join("data/config.json").c_str(), 0600);
    ASSERT_FALSE(identity::Local(tmp.Join("data"))
                     .Write({.DeviceID = "dev_1", .MachineID = "mach_1", .OwnerUserID = "usr_1",
                             .Server = "https://api.example"}));
    auto keys = keychain::Open(keychain::ServiceName(), "file", tmp.Join("data"));
    ASSERT_FALSE(keys->Put(base::Context::Background(), "machine_token",
                           base::crypto::ByteView(reinterpret_cast<const uint8_t*>(procToken.data()),
                                                  procToken.size())));
  }

  std::unique_ptr<base::Process> Start(const std::string& errFile, const std::string& dataDir = {}) {
    int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    const char* path = std::getenv("PATH");
    auto p = base::Process::Spawn({.Path = exe,
                                   .Args = {exe, "service", "run"},
                                   .Env = {"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                                           "HOME=" + tmp.Join("home"), "TMPDIR=" + tmp.Join("tmp"),
                                           "OSTREL_DATA_DIR=" + (dataDir.empty() ? tmp.Join("data") : dataDir),
                                           "OSTREL_QEV_BASE_URL=" + fx->BaseURL(),
                                           "OSTREL_API_URL=https://api.example"},
                                   .Stderr = base::Stdio::FromFd(fd)});
    ::close(fd);
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  // Waits for the pass's registration: the channel the fake accepted.
  bool WaitRegistered(size_t channels) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (fx->Channels() < channels) {
      if (std::chrono::steady_clock::now() > until) return false;
      if (!fx->WaitChannel(1s)) continue;
    }
    // The daily log's register record follows the channel's answer.
    for (;;) {
      size_t n = 0;
      for (const auto& e : fs::directory_iterator(tmp.Join("logs"))) {
        auto text = procFileText(e.path());
        for (size_t at = 0; (at = text.find(R"("op":"register","result":"ok")", at)) != std::string::npos; at++) n++;
      }
      if (n >= channels) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string Hello() {
    auto c = base::unixsock::Conn::Dial(base::Context::Background(), tmp.Join("run/service.sock"));
    if (!c) return "dial: " + c.error().message();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    if (auto err = (*c)->Write(
            ctx, R"({"jsonrpc":"2.0","id":1,"method":"rpc.hello","params":{"protocol":"ostrel.ipc.v1","client":"t"}})"
                 "\n"))
      return "write: " + err.message();
    auto line = (*c)->ReadLine(ctx, 1 << 20);
    cancel();
    return line ? *line : "read: " + line.error().message();
  }

  static int ExitCode(base::Process& p) {
    auto st = p.Wait(base::Context::Background(), 60s);
    EXPECT_TRUE(st) << st.error().message();
    if (!st) return -1;
    EXPECT_TRUE(st->Exited()) << st->String();
    return st->Code;
  }

  testsupport::TempDir tmp;
  std::string exe;
  std::unique_ptr<testsupport::FakeExecutor> fx;
};

TEST_F(ServiceProcess, RegistersAnswersStopsAndRestartsAfterAKill) {
  // A leftover live group of an earlier run (ignoring SIGTERM) is swept at
  // start.
  std::string sleeper = testsupport::FakeProgram("proc_sleeper");
  auto stubborn = base::Process::Spawn(
      {.Path = sleeper, .Args = {sleeper, "--ignore-term", "--seconds", "60"}, .Stdout = base::Stdio::Pipe()});
  ASSERT_TRUE(stubborn);
  {
    char buf[64];
    ASSERT_GT(::read((*stubborn)->Stdout().fd(), buf, sizeof buf), 0);  // "ready"
    auto db = store::DB::Open(base::Context::Background(), {.DataDir = tmp.Join("data")}).value();
    ASSERT_FALSE(store::InsertProcess(*db, base::Context::Background(),
                                      {.ProcessID = "left", .AgentSessionID = "s1", .SessionMark = "m"}));
    ASSERT_FALSE(store::SetProcessStarted(*db, base::Context::Background(), "left", (*stubborn)->Pid(),
                                          (*stubborn)->Pgid(), base::ProcessStartTime((*stubborn)->Pid()).value()));
    ASSERT_FALSE(db->Close());
  }

  auto svc = Start(tmp.Join("err1"));
  ASSERT_TRUE(svc);
  ASSERT_TRUE(WaitRegistered(1)) << procFileText(tmp.Join("err1"));
  auto gone = (*stubborn)->Wait(base::Context::Background(), 1s);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Signal, SIGKILL);
  {
    // Its row went with it.
    auto db = store::DB::Open(base::Context::Background(), {.DataDir = tmp.Join("data")}).value();
    auto live = store::ListLiveProcesses(*db, base::Context::Background());
    ASSERT_TRUE(live) << live.error().message();
    EXPECT_TRUE(live->empty());
    ASSERT_FALSE(db->Close());
  }
  EXPECT_NE(Hello().find(R"("result")"), std::string::npos);

  // A second start on the folder ends 5 and names the holder.
  auto second = Start(tmp.Join("err2"));
  ASSERT_TRUE(second);
  EXPECT_EQ(ExitCode(*second), 5);
  EXPECT_EQ(procFileText(tmp.Join("err2")).find("service already running (pid " + std::to_string(svc->Pid()) + ")") !=
                std::string::npos,
            true)
      << procFileText(tmp.Join("err2"));

  // kill -9, then a new start: the stale socket is replaced, the data kept.
  ASSERT_FALSE(svc->Signal(SIGKILL));
  (void)svc->Wait(base::Context::Background(), 30s);
  ASSERT_TRUE(fs::exists(tmp.Join("run/service.sock")));
  auto again = Start(tmp.Join("err3"));
  ASSERT_TRUE(again);
  ASSERT_TRUE(WaitRegistered(2)) << procFileText(tmp.Join("err3"));
  EXPECT_NE(Hello().find(R"("result")"), std::string::npos);
  EXPECT_TRUE(fs::exists(tmp.Join("data/pairing.json")));
  EXPECT_TRUE(fs::exists(tmp.Join("data/credentials")));

  // SIGTERM ends it with 0 and the record "stop" "ok".
  ASSERT_FALSE(again->Signal(SIGTERM));
  EXPECT_EQ(ExitCode(*again), 0);
  std::string logs;
  for (const auto& e : fs::directory_iterator(tmp.Join("logs"))) logs += procFileText(e.path());
  EXPECT_NE(logs.find(R"("op":"stop","result":"ok","exit_code":0)"), std::string::npos);
}

TEST_F(ServiceProcess, HangUpStopsInOrder) {
  // A closed terminal sends SIGHUP: the service stops as on SIGTERM, with
  // its sockets removed and the instance lock released.
  auto svc = Start(tmp.Join("err"));
  ASSERT_TRUE(svc);
  ASSERT_TRUE(WaitRegistered(1)) << procFileText(tmp.Join("err"));
  ASSERT_TRUE(fs::exists(tmp.Join("run/service.sock")));
  ASSERT_FALSE(svc->Signal(SIGHUP));
  EXPECT_EQ(ExitCode(*svc), 0) << procFileText(tmp.Join("err"));
  EXPECT_FALSE(fs::exists(tmp.Join("run/service.sock")));
  EXPECT_FALSE(fs::exists(tmp.Join("run/pid.sock")));
  auto lock = store::TryLock(base::Context::Background(), tmp.Join("data"));
  EXPECT_TRUE(lock) << lock.error().message();
  if (lock) {
    EXPECT_FALSE(lock->Close());
  }
  std::string logs;
  for (const auto& e : fs::directory_iterator(tmp.Join("logs"))) logs += procFileText(e.path());
  EXPECT_NE(logs.find(R"("op":"stop","result":"ok","exit_code":0)"), std::string::npos);
}

TEST_F(ServiceProcess, AnotherDataFolderOnTheSameSocketEndsFive) {
  // A second service whose data folder differs but whose run folder is the
  // same: its own instance lock is free, the socket is not. It names the
  // socket and the pid that serves it, and ends as a second instance does.
  auto svc = Start(tmp.Join("err1"));
  ASSERT_TRUE(svc);
  ASSERT_TRUE(WaitRegistered(1)) << procFileText(tmp.Join("err1"));
  ::mkdir(tmp.Join("data2").c_str(), 0700);
  ::mkdir(tmp.Join("logs2").c_str(), 0700);
  {
    std::ofstream cfg(tmp.Join("data2/config.json"));
    cfg << R"({"credential_store":"file","local_brain":false,"run_dir":")" << tmp.Join("run")
        << R"(","log_dir":")" << tmp.Join("logs2") << R"("})";
  }
  ::chmod(tmp.Join("data2/config.json").c_str(), 0600);
  auto second = Start(tmp.Join("err2"), tmp.Join("data2"));
  ASSERT_TRUE(second);
  EXPECT_EQ(ExitCode(*second), 5);
  const std::string err = procFileText(tmp.Join("err2"));
  EXPECT_NE(err.find("another service serves " + tmp.Join("run/service.sock") + " (pid " + std::to_string(svc->Pid()) +
                     ")\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(R"("op":"start","result":"fail","exit_code":5)"), std::string::npos) << err;
  // The first still serves.
  EXPECT_NE(Hello().find(R"("result")"), std::string::npos);
  ASSERT_FALSE(svc->Signal(SIGTERM));
  EXPECT_EQ(ExitCode(*svc), 0);
}

TEST_F(ServiceProcess, DisabledEndsAtOnce) {
  {
    auto db = store::DB::Open(base::Context::Background(), {.DataDir = tmp.Join("data")}).value();
    ASSERT_FALSE(store::SetMarker(*db, base::Context::Background(), "disabled", "user", {}));
    ASSERT_FALSE(db->Close());
  }
  auto svc = Start(tmp.Join("err"));
  ASSERT_TRUE(svc);
  EXPECT_EQ(ExitCode(*svc), 0);
  EXPECT_EQ(fx->Channels(), 0u);
  EXPECT_EQ(procFileText(tmp.Join("err")).find("service failed"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::service
