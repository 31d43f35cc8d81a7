// Peers that are real processes: this test binary started again in a child
// role (see main_test.cc), a copy of it at another path, a child under a new
// session with a pseudo-terminal, a grandchild of the server, and children
// of another user.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/pty.h"
#include "base/rpc_codes.h"
#include "base/sync.h"
#include "internal/ipc/client.h"
#include "internal/ipc/ipc_testing.h"
#include "internal/ipc/server.h"
#include "testsupport/temp_dir.h"

namespace ostrel::ipc {
namespace {

namespace json = base::json;
namespace rpc = base::rpc;
using namespace std::chrono_literals;
using testing::LogSink;
using testing::ReadResult;
using testing::SpawnRole;
using testing::WaitChild;

constexpr uid_t nobody = 65534;

// Hands the test's set of registered groups to the checker once the test
// knows the child's pid (the checker waits for it, within its own limit).
class HandedPgids final : public PgidSource {
 public:
  base::Chan<std::set<pid_t>> sets{1};
  base::Result<std::set<pid_t>> RegisteredPgids(const base::Context& ctx) override { return sets.Recv(ctx); }
};

class ProcessPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeRunDir(tmp_.path());
    path_ = dir_ + "/service.sock";
    // A process that is nobody's ancestor, to stand for the service where
    // the test's own children must not count as its tasks.
    auto s = base::Process::Spawn({.Path = testsupport::FakeProgram("proc_sleeper"), .Args = {"proc_sleeper", "--seconds", "60"}});
    ASSERT_TRUE(s) << s.error().message();
    outsider_ = std::move(*s);
  }

  void TearDown() override {
    if (srv_) srv_->Close();
    if (serving_.joinable()) serving_.join();
  }

  // Serves the socket with a real peer checker.
  void Start(PeerCheckerOptions co, ServerOptions so = {}) {
    co.Log = &logger_;
    auto checker = NewPeerChecker(std::move(co)).value();
    so.SocketPath = path_;
    so.Identify = [this, checker](base::unixsock::Conn& c) {
      auto p = checker->Identify(c);
      if (p) {
        std::lock_guard lk(mu_);
        peers_.push_back(*p);
      }
      return p;
    };
    so.Log = &logger_;
    srv_ = NewServer(std::move(so)).value();
    srv_->Handle("read", GroupRead, [](auto&, auto&, auto&) -> base::Result<json::Value> { return 1; });
    srv_->Handle("control", GroupControl, [](auto&, auto&, auto&) -> base::Result<json::Value> { return 1; });
    serving_ = std::thread([this] { (void)srv_->Serve(base::Context::Background()); });
  }

  // Runs a role to its end and returns what it wrote.
  json::Value run(const std::string& role, const testing::RoleOptions& o = {}) {
    std::string out = tmp_.Join("out-" + std::to_string(++runs_));
    auto p = SpawnRole(role, {path_, out}, o);
    if (!p) return nullptr;
    lastPid_ = p->Pid();
    EXPECT_EQ(WaitChild(*p), 0);
    return ReadResult(out);
  }

  std::optional<Peer> lastPeer() {
    std::lock_guard lk(mu_);
    if (peers_.empty()) return std::nullopt;
    return peers_.back();
  }

  pid_t outsiderPid() const { return outsider_->Pid(); }

  testsupport::TempDir tmp_;
  std::string dir_;
  std::string path_;
  std::shared_ptr<LogSink> log_ = std::make_shared<LogSink>();
  obs::Logger logger_ = log_->Logger();
  std::unique_ptr<base::Process> outsider_;
  std::unique_ptr<Server> srv_;
  std::thread serving_;
  base::Mutex mu_;
  std::vector<Peer> peers_ GUARDED_BY(mu_);
  int runs_ = 0;
  pid_t lastPid_ = 0;
};

TEST_F(ProcessPeers, SameExecutable) {
  Start({.ServicePID = outsiderPid()});
  auto pty = base::OpenPty().value();
  struct Case {
    std::string name;
    std::string terminal;
    std::string cls;
  };
  const Case cases[] = {
      {"no controlling terminal", "", "local"},
      {"run from a terminal", pty.TerminalPath, "terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = run("hello", {.Terminal = c.terminal});
    EXPECT_EQ(v["result"]["class"], c.cls) << v.dump();
    auto p = lastPeer();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->PID, lastPid_);
    EXPECT_TRUE(p->SameExe);
    EXPECT_FALSE(p->Task);
    EXPECT_GT(p->StartTime, 0u);
  }
  // A terminal peer may control; its hello lists the method.
  auto v = run("hello", {.Terminal = pty.TerminalPath});
  EXPECT_EQ(v["result"]["methods"], json::Value({"control", "read"}));
}

TEST_F(ProcessPeers, TasksOfTheService) {
  Start({});  // this process is the service
  auto pty = base::OpenPty().value();

  // A child of the service, even run from a terminal.
  std::string out = tmp_.Join("child");
  auto child = SpawnRole("hello", {path_, out}, {.Terminal = pty.TerminalPath});
  ASSERT_TRUE(child);
  ASSERT_EQ(WaitChild(*child), 0);
  auto v = ReadResult(out);
  EXPECT_EQ(v["result"]["class"], "local") << v.dump();
  EXPECT_EQ(v["result"]["methods"], json::Value({"read"}));
  EXPECT_TRUE(lastPeer()->Task);

  // A grandchild under a terminal of its own.
  out = tmp_.Join("grandchild");
  auto parent = SpawnRole("spawn", {path_, out});
  ASSERT_TRUE(parent);
  ASSERT_EQ(WaitChild(*parent), 0);
  v = ReadResult(out);
  EXPECT_EQ(v["result"]["class"], "local") << v.dump();
  auto p = lastPeer();
  EXPECT_TRUE(p->Task);
  EXPECT_NE(p->PID, parent->Pid());
}

TEST_F(ProcessPeers, RegisteredGroupIsATaskOutsideTheTree) {
  HandedPgids pgids;
  Start({.ServicePID = outsiderPid(), .Pgids = &pgids});
  auto pty = base::OpenPty().value();
  std::string out = tmp_.Join("out");
  auto child = SpawnRole("hello", {path_, out}, {.Terminal = pty.TerminalPath});
  ASSERT_TRUE(child);
  ASSERT_FALSE(pgids.sets.Send(base::Context::Background(), {child->Pgid()}));
  ASSERT_EQ(WaitChild(*child), 0);
  EXPECT_EQ(ReadResult(out)["result"]["class"], "local");
  EXPECT_TRUE(lastPeer()->Task);
  EXPECT_FALSE(lastPeer()->May(GroupStop));
}

TEST_F(ProcessPeers, CopyAtAnotherPath) {
  std::string copy = tmp_.Join("OstrelCopy");
  ASSERT_TRUE(testing::CopySelf(copy));
  std::string link = tmp_.Join("desktop-link");
  ASSERT_EQ(::symlink(copy.c_str(), link.c_str()), 0);
  Start({.ServicePID = outsiderPid(), .TrustedDesktop = {"Desktop.app", link}});
  auto pty = base::OpenPty().value();

  // Not this executable: never terminal, but the desktop named by the list.
  auto v = run("hello", {.Exe = copy, .Terminal = pty.TerminalPath});
  EXPECT_EQ(v["result"]["class"], "desktop") << v.dump();
  EXPECT_FALSE(lastPeer()->SameExe);
  EXPECT_EQ(log_->With("trusted desktop executable is not an absolute path").size(), 1u);

  // This executable is not on the list.
  v = run("hello");
  EXPECT_EQ(v["result"]["class"], "local") << v.dump();
}

TEST_F(ProcessPeers, ClientChecksTheServer) {
  Start({.ServicePID = outsiderPid()});
  // This same program dials through the client: it passes the server check.
  auto v = run("dial");
  EXPECT_EQ(v["class"], "local") << v.dump();

  // A copy of the program refuses this server, before writing anything.
  std::string copy = tmp_.Join("OstrelCopy");
  ASSERT_TRUE(testing::CopySelf(copy));
  size_t before = log_->With("ipc request").size();
  v = run("dial", {.Exe = copy});
  EXPECT_EQ(v["kind"], "ipc_server_untrusted") << v.dump();
  EXPECT_EQ(v["error"], "ipc error -32005 ipc_server_untrusted: the socket is not served by the expected program");
  EXPECT_EQ(log_->With("ipc request").size(), before);
}

TEST_F(ProcessPeers, ClientRefusesAServerOfAnotherProgram) {
  std::string copy = tmp_.Join("OstrelCopy");
  ASSERT_TRUE(testing::CopySelf(copy));
  std::string ready = tmp_.Join("ready");
  auto server = SpawnRole("serve", {path_, ready}, {.Exe = copy});
  ASSERT_TRUE(server);
  ASSERT_TRUE(testing::WaitForFile(ready));
  auto c = Client::Dial(base::Context::Background(), path_, ClientCLI);
  ASSERT_FALSE(c);
  const auto* e = base::As<Error>(c.error());
  ASSERT_NE(e, nullptr) << c.error().message();
  EXPECT_EQ(e->Code, rpc::ipc::Unavailable);
  EXPECT_EQ(e->Data.Code, "ipc_server_untrusted");
  EXPECT_FALSE(e->Data.Retryable);
  // The same program served by this process's own copy is accepted.
  std::string ready2 = tmp_.Join("ready2");
  std::string path2 = testing::MakeRunDir(tmp_.path(), "run2") + "/service.sock";
  auto same = SpawnRole("serve", {path2, ready2});
  ASSERT_TRUE(same);
  ASSERT_TRUE(testing::WaitForFile(ready2));
  auto ok = Client::Dial(base::Context::Background(), path2, ClientCLI);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)->Call(base::Context::Background(), "ping").value(), "pong");
}

// Whether user uid may search (or run) path: asked of a child that drops to it.
bool reachableBy(uid_t uid, const std::string& path) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    ::_exit(::access(path.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Children that drop to another user need root to do so.
class OtherUser : public ProcessPeers {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    ProcessPeers::SetUp();
    // The other user must reach the socket folder: a folder of its own
    // inside a temporary folder it may pass through.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(dir_.c_str(), nobody, nobody), 0);
    if (!reachableBy(nobody, dir_)) {
      GTEST_SKIP() << "user " << nobody << " cannot reach the temporary folder " << tmp_.path()
                   << " (set TMPDIR to a folder every user may pass through)";
    }
  }
};

TEST_F(OtherUser, PeerOfAnotherUserIsRejected) {
  Start({.ServicePID = outsiderPid()}, {.EffectiveUID = [] { return nobody; }});
  ASSERT_EQ(::chown(path_.c_str(), nobody, nobody), 0);

  // Everything the child needs is made before fork: after it, only system calls.
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::strcpy(sun.sun_path, path_.c_str());
  const char hello[] = R"({"jsonrpc":"2.0","id":1,"method":"rpc.hello","params":{"protocol":"ostrel.ipc.v1"}})"
                       "\n";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) ::_exit(11);
    (void)!::write(fd, hello, sizeof hello - 1);
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::_exit(n <= 0 ? 0 : 12);  // closed without a message
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto rec = log_->WaitFor("ipc connection rejected");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Str("ipc.reject_reason"), "uid_mismatch");
}

TEST_F(OtherUser, ClientRefusesAServerOfAnotherUser) {
  // This same executable, serving as another user.
  std::string ready = tmp_.Join("ready");
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0777), 0);  // room for its ready file
  // The checkout may sit in a folder only its owner may enter: the other
  // user runs a copy placed where it can reach it.
  std::string exe = tmp_.Join("ipc_test_copy");
  ASSERT_TRUE(testing::CopySelf(exe));
  ASSERT_TRUE(reachableBy(nobody, exe));
  std::vector<std::string> env = testing::RoleEnvironment("serve");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string a0 = exe, a1 = path_, a2 = ready;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  // A child that cannot start says why through this pipe at once; a
  // successful exec closes it.
  int startErr[2];
  ASSERT_EQ(::pipe2(startErr, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    if (::setgid(nobody) == 0 && ::setuid(nobody) == 0) ::execve(exe.c_str(), argv, envp.data());
    int e = errno;
    (void)!::write(startErr[1], &e, sizeof e);
    ::_exit(11);
  }
  ::close(startErr[1]);
  int startErrno = 0;
  const bool started = ::read(startErr[0], &startErrno, sizeof startErrno) == 0;
  ::close(startErr[0]);
  // Ready, or ended without getting there: no waiting out the limit.
  bool up = false;
  for (auto end = std::chrono::steady_clock::now() + 10s; started && std::chrono::steady_clock::now() < end;) {
    struct stat st {};
    if (::stat(ready.c_str(), &st) == 0) {
      up = true;
      break;
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (!started) ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(started) << "the server child did not start: " << std::strerror(startErrno);
  auto c = up ? Client::Dial(base::Context::Background(), path_, ClientCLI)
              : base::Result<std::unique_ptr<Client>>(base::New("server did not start"));
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(up) << (pid < 0 ? "the server child ended before it was ready" : "the server child was not ready in time");
  ASSERT_FALSE(c);
  const auto* e = base::As<Error>(c.error());
  ASSERT_NE(e, nullptr) << c.error().message();
  EXPECT_EQ(e->Data.Code, "ipc_server_untrusted");
}

}  // namespace
}  // namespace ostrel::ipc
