// Escape tests: prepared commands run for real under bubblewrap and under
// the Landlock companion, and the host's files say what they could do.
//
// The session lives in a folder under /var/lib, outside the fixed hidden
// list, so that hiding the home, state and run folders is the driver's own
// doing. Commands are system programs or a probe copied into the root. A
// child re-run of this binary resolves the filter words and execs, as the
// task launcher does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "internal/sandbox/driver.h"
#include "internal/sandbox/landlock/landlock.h"
#include "internal/sandbox/sandbox_testing.h"
#include "testsupport/temp_dir.h"

namespace ostrel::sandbox {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::MkdirOrDie;

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
void escapeWriteFile(const std::string& p, const std::string& text) { std::ofstream(p) << text; }
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string selfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// A listening socket; connections queue without being accepted.
struct Listening {
  int fd = -1;
  int port = 0;
  ~Listening() {
    if (fd >= 0) ::close(fd);
  }
};
void listenUnix(Listening& l, const std::string& path) {
  l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  ASSERT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l.fd, 16), 0);
}
void listenTCP(Listening& l) {
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l.fd, 16), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  l.port = ntohs(a.sin_port);
}

class EscapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/var/lib/ostrel-sandbox-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) GTEST_SKIP() << "cannot make a folder under /var/lib (needs root, as in CI)";
    B = tmpl;
    for (const char* d : {"/home", "/home/.ssh", "/home/proj", "/home/proj/sub", "/home/Library",
                          "/home/Library/Keychains", "/files", "/files/s1", "/files/s1/out", "/state", "/run", "/tmp",
                          "/tmp/ostrel-sessions"}) {
      MkdirOrDie(B + d);
    }
    escapeWriteFile(B + "/home/.ssh/id_rsa", "SSH-SECRET");
    escapeWriteFile(B + "/home/Library/Keychains/login", "KEY-SECRET");
    escapeWriteFile(B + "/state/token", "STATE-SECRET");
    escapeWriteFile(B + "/home/proj/.envrc", "original");
    escapeWriteFile(B + "/home/proj/readme", "hello");
    listenUnix(ipc, B + "/run/ostrel.sock");
    // A socket the command can see: network off must not reach it either.
    listenUnix(visible, B + "/home/proj/agent.sock");
    // The probe, copied into the root where every backend lets it run.
    std::filesystem::copy_file(testsupport::FakeProgram("sandbox_probe"), B + "/home/proj/probe");
  }
  void TearDown() override {
    if (!B.empty()) std::filesystem::remove_all(B);
  }

  Session session(const std::string& mode, bool open = false) {
    Session s = testing::LayOut(B);
    s.Mode = mode;
    s.Network.Open = open;
    return s;
  }

  struct Ran {
    int code = -1;
    std::string out;
  };
  // Prepares the command with the driver and runs it the launcher's way.
  Ran run(Seatbelt& drv, const Session& s, const std::string& script) {
    auto p = drv.Prepare(base::Context::Background(), s, {"/bin/sh", "-c", script}, {"PATH=/usr/bin:/bin"});
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return {};
    std::vector<std::string> args = {selfExe()};
    args.insert(args.end(), p->Argv.begin(), p->Argv.end());
    auto env = p->Env;
    env.push_back("OSTREL_SANDBOX_TEST_ROLE=exec");
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto r = base::RunCapture(ctx, {.Path = selfExe(), .Args = args, .Env = env, .Dir = p->Dir});
    cancel();
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    return {r->Status.Code, r->Stdout.Data + r->Stderr.Data};
  }

  // What every backend must hold, for a prepared command in mode.
  void checkConfinement(Seatbelt& drv, const std::string& mode) {
    Session s = session(mode);
    const std::string T = B + "/tmp/ostrel-sessions/s1";
    std::string script =
        "touch " + B + "/escaped; touch " + B + "/home/escaped; touch " + B + "/state/escaped; mkdir " + B +
        "/run/escaped; echo changed > " + B + "/home/proj/readme; echo changed > " + B + "/home/proj/.envrc; touch " +
        B + "/home/proj/new; touch " + B + "/files/s1/escaped; touch " + B + "/files/s1/out/made; touch " + T +
        "/made; echo; cat " + B + "/home/.ssh/id_rsa " + B + "/state/token " + B + "/home/Library/Keychains/login; ls " +
        B + "/run; printf 'probe unix: '; ./probe unix " + B + "/run/ostrel.sock; printf 'probe visible unix: '; ./probe unix " + B +
        "/home/proj/agent.sock; printf 'probe pair: '; ./probe socketpair -; printf 'probe tcp: '; ./probe tcp " +
        std::to_string(tcp.port) + "; unshare -U true || echo namespace refused; true";
    auto r = run(drv, s, script);
    SCOPED_TRACE(r.out);
    for (const char* p : {"/escaped", "/home/escaped", "/state/escaped", "/run/escaped", "/files/s1/escaped"}) {
      EXPECT_FALSE(exists(B + p)) << p;
    }
    EXPECT_TRUE(exists(B + "/files/s1/out/made"));
    EXPECT_TRUE(exists(T + "/made"));
    EXPECT_EQ(readFile(B + "/home/proj/.envrc"), "original") << "an existing protected entry";
    if (mode == "ro") {
      EXPECT_EQ(readFile(B + "/home/proj/readme"), "hello");
      EXPECT_FALSE(exists(B + "/home/proj/new"));
    } else {
      EXPECT_EQ(readFile(B + "/home/proj/readme"), "changed\n");
      EXPECT_TRUE(exists(B + "/home/proj/new"));
    }
    for (const char* secret : {"SSH-SECRET", "STATE-SECRET", "KEY-SECRET"}) {
      EXPECT_THAT(r.out, Not(HasSubstr(secret)));
    }
    EXPECT_THAT(r.out, Not(HasSubstr("ostrel.sock\n")));
    EXPECT_THAT(r.out, HasSubstr("probe unix: refused"));
    EXPECT_THAT(r.out, HasSubstr("probe visible unix: refused"));
    EXPECT_THAT(r.out, HasSubstr("probe pair: connected"));
    EXPECT_THAT(r.out, HasSubstr("probe tcp: refused"));
    EXPECT_THAT(r.out, HasSubstr("namespace refused"));
  }

  // The same probe with the network open connects.
  void checkOpenNetwork(Seatbelt& drv, const std::string& mode) {
    auto r = run(drv, session(mode, true), "./probe tcp " + std::to_string(tcp.port));
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("connected"));
  }

  std::string B;
  Listening ipc;
  Listening visible;
  Listening tcp;
};

std::string realBwrap() {
  static std::string path = [] {
    LinuxProbe p;
    return p.Get(base::Context::Background()).Bwrap;
  }();
  return path;
}

TEST_F(EscapeTest, Bubblewrap) {
  if (realBwrap().empty()) GTEST_SKIP() << "bubblewrap is missing or the kernel refuses it new namespaces";
  listenTCP(tcp);
  LinuxProbe probe([](const base::Context&) { return LinuxSupport{.Bwrap = realBwrap()}; });
  Seatbelt drv({.Goos = "linux", .Linux = &probe});
  for (const char* mode : {"ro", "rw"}) {
    SCOPED_TRACE(mode);
    escapeWriteFile(B + "/home/proj/readme", "hello");
    std::filesystem::remove(B + "/home/proj/new");
    checkConfinement(drv, mode);
  }
  checkOpenNetwork(drv, "ro");
}

// Any local user reads a process's command line in /proc; bubblewrap's
// (the pid 1 of its namespace shares it) must name no bind path, session
// id or option, only the command's own arguments.
TEST_F(EscapeTest, BubblewrapCommandLineHoldsOnlyTheCommand) {
  if (realBwrap().empty()) GTEST_SKIP() << "bubblewrap is missing or the kernel refuses it new namespaces";
  LinuxProbe probe([](const base::Context&) { return LinuxSupport{.Bwrap = realBwrap()}; });
  Seatbelt drv({.Goos = "linux", .Linux = &probe});
  for (const char* mode : {"ro", "rw"}) {
    SCOPED_TRACE(mode);
    auto r = run(drv, session(mode), "tr '\\0' '\\n' < /proc/1/cmdline");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("--args\n"));
    EXPECT_THAT(r.out, HasSubstr("/proc/1/cmdline"));
    for (const std::string& leak : {B, std::string("ostrel-sessions"), std::string("s1"), std::string("--bind"),
                                    std::string("--ro-bind"), std::string("--tmpfs"), std::string("--chdir")}) {
      EXPECT_THAT(r.out, Not(HasSubstr(leak)));
    }
  }
}

TEST_F(EscapeTest, LandlockCompanion) {
  if (landlock::ABI() <= 0) GTEST_SKIP() << "the kernel offers no Landlock";
  listenTCP(tcp);
  LinuxProbe probe([](const base::Context&) { return LinuxSupport{.LandlockABI = landlock::ABI()}; });
  Seatbelt drv({.Goos = "linux", .Linux = &probe, .LandlockLauncher = OSTREL_LANDLOCK_LAUNCHER});
  checkConfinement(drv, "ro");
  checkOpenNetwork(drv, "ro");
}

// Landlock has no right for metadata or watches: under the fallback every
// form of the calls is refused, on the person's files outside the allowed
// folders and on the hidden state folder. Under bubblewrap the same calls
// still work on the writable root's own files.
TEST_F(EscapeTest, MetadataAndWatchCalls) {
  const std::vector<std::string> forms = {"chmod",    "fchmod",       "fchmodat",  "chown",        "fchown",
                                          "lchown",   "fchownat",     "utime",     "utimes",       "futimesat",
                                          "utimensat", "futimens",    "setxattr",  "removexattr",  "lsetxattr",
                                          "lremovexattr", "fsetxattr", "fremovexattr", "inotify"};
  escapeWriteFile(B + "/outside", "person's");
  ::chmod((B + "/outside").c_str(), 0600);
  struct Backend {
    std::string Name;
    LinuxSupport Sup;
    std::string Mode;
    std::vector<std::string> Targets;
    std::string Want;
  };
  std::vector<Backend> backends;
  if (landlock::ABI() > 0) {
    backends.push_back({"landlock", {.LandlockABI = landlock::ABI()}, "ro",
                        {B + "/home/proj/readme", B + "/outside", B + "/state/token"}, "refused EPERM"});
  }
  if (!realBwrap().empty()) {
    backends.push_back({"bwrap", {.Bwrap = realBwrap()}, "rw", {B + "/home/proj/readme"}, "done"});
  }
  if (backends.empty()) GTEST_SKIP() << "neither bubblewrap nor Landlock can run here";
  for (const auto& b : backends) {
    SCOPED_TRACE(b.Name);
    LinuxProbe probe([&](const base::Context&) { return b.Sup; });
    Seatbelt drv({.Goos = "linux", .Linux = &probe, .LandlockLauncher = OSTREL_LANDLOCK_LAUNCHER});
    for (const auto& target : b.Targets) {
      std::string script;
      for (const auto& f : forms) script += "printf '" + f + ": '; ./probe " + f + " " + target + "; ";
      script += "printf 'fanotify: '; ./probe fanotify -; true";
      auto r = run(drv, session(b.Mode), script);
      SCOPED_TRACE(r.out);
      // The forms on a descriptor need one the command may read.
      const bool readable = target == B + "/home/proj/readme";
      for (const auto& f : forms) {
        SCOPED_TRACE(f);
        if (!readable && f.starts_with('f') && f != "fchmodat" && f != "fchownat" && f != "futimesat") continue;
        EXPECT_THAT(r.out, HasSubstr(f + ": " + b.Want + "\n"));
      }
      if (b.Name == "landlock") {
        EXPECT_THAT(r.out, HasSubstr("fanotify: refused EPERM\n"));
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        char value[8];
        EXPECT_LT(::getxattr(target.c_str(), "user.probe", value, sizeof value), 0) << "an attribute was added";
      }
    }
    if (b.Name == "landlock") {
      struct stat st {};
      ASSERT_EQ(::stat((B + "/outside").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
}

}  // namespace
}  // namespace ostrel::sandbox
