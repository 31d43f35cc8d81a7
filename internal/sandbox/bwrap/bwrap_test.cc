#include "internal/sandbox/bwrap/bwrap.h"

#include <fcntl.h>
#include <linux/keyctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/sandbox/bwrap/seccomp.h"

namespace ostrel::sandbox::bwrap {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

Params base() {
  return Params{
      .Bwrap = "/usr/bin/bwrap",
      .Root = "/home/ann/proj",
      .Files = "/srv/s/s1",
      .Out = "/srv/s/s1/out",
      .Tmp = "/tmp/ostrel-sessions/s1",
  };
}

std::vector<std::string> head(bool net = false) {
  std::vector<std::string> h = {"/usr/bin/bwrap", "--unshare-all"};
  if (net) h.emplace_back("--share-net");
  for (const char* s : {"--die-with-parent", "--new-session", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"}) {
    h.emplace_back(s);
  }
  return h;
}

void append(std::vector<std::string>& v, std::initializer_list<std::string> more) { v.insert(v.end(), more); }

TEST(BwrapArgv, ExactVectors) {
  // Writable, with /home outer (the root lies below it), the home inside it
  // dropped, a nested /run pair given once, protected paths by depth and
  // shown files in byte order.
  Params p = base();
  p.Hide = {"/run", "/home", "/run/user", "/home/ann", "/var/lib/x/state"};
  p.Protect = {"/home/ann/proj/.git/hooks", "/home/ann/proj/.envrc", "/home/ann/proj/.envrc"};
  p.Pin = {"/home/ann/proj/.git"};
  p.Show = {"/usr/local/bin/ostrel", "/run/systemd/resolve/stub-resolv.conf"};
  p.Skills = {"/var/lib/x/state/m/skills"};
  auto a = Argv({"/bin/sh", "-c", "echo hi"}, p);
  ASSERT_TRUE(a) << a.error().message();
  auto want = head();
  append(want, {"--tmpfs", "/home", "--tmpfs", "/run", "--tmpfs", "/var/lib/x/state"});
  append(want, {"--bind", "/home/ann/proj", "/home/ann/proj", "--ro-bind", "/srv/s/s1", "/srv/s/s1", "--bind",
                "/srv/s/s1/out", "/srv/s/s1/out", "--bind", "/tmp/ostrel-sessions/s1", "/tmp/ostrel-sessions/s1"});
  append(want, {"--ro-bind", "/run/systemd/resolve/stub-resolv.conf", "/run/systemd/resolve/stub-resolv.conf",
                "--ro-bind", "/usr/local/bin/ostrel", "/usr/local/bin/ostrel", "--ro-bind",
                "/var/lib/x/state/m/skills", "/var/lib/x/state/m/skills"});
  append(want, {"--bind", "/home/ann/proj/.git", "/home/ann/proj/.git"});
  append(want, {"--ro-bind", "/home/ann/proj/.envrc", "/home/ann/proj/.envrc", "--ro-bind",
                "/home/ann/proj/.git/hooks", "/home/ann/proj/.git/hooks"});
  append(want, {"--chdir", "/home/ann/proj", "--seccomp", "@seccomp", "--", "/bin/sh", "-c", "echo hi"});
  EXPECT_THAT(*a, ElementsAreArray(want));

  // Read-only with network: no protected binds, a root of /var makes
  // /var/tmp inner (after the binds), the network is shared.
  Params q = base();
  q.Root = "/var";
  q.ReadOnly = true;
  q.Net = true;
  q.Hide = {"/var/tmp", "/tmp"};
  q.Protect = {"/var/.envrc"};
  q.Pin = {"/var/.git"};
  auto b = Argv({"ls"}, q);
  ASSERT_TRUE(b) << b.error().message();
  auto want2 = head(true);
  append(want2, {"--tmpfs", "/tmp", "--ro-bind", "/var", "/var", "--ro-bind", "/srv/s/s1", "/srv/s/s1", "--bind",
                 "/srv/s/s1/out", "/srv/s/s1/out", "--bind", "/tmp/ostrel-sessions/s1", "/tmp/ostrel-sessions/s1",
                 "--tmpfs", "/var/tmp", "--chdir", "/var", "--seccomp", "@seccomp-net", "--", "ls"});
  EXPECT_THAT(*b, ElementsAreArray(want2));

  // A launch folder inside the root is where the command starts.
  q.Chdir = "/var/log";
  auto c = Argv({"ls"}, q);
  ASSERT_TRUE(c) << c.error().message();
  auto at = std::find(c->begin(), c->end(), "--chdir");
  ASSERT_NE(at, c->end());
  EXPECT_EQ(*(at + 1), "/var/log");
}

TEST(BwrapArgv, Refusals) {
  struct Case {
    const char* name;
    std::vector<std::string> cmd;
    void (*mutate)(Params&);
    const base::Error* want;
  };
  const std::vector<std::string> ok = {"/bin/true"};
  const Case cases[] = {
      {"other bwrap", ok, [](Params& p) { p.Bwrap = "/usr/local/bin/bwrap"; }, &ErrLauncher},
      {"empty command", {}, [](Params&) {}, &ErrEmptyCommand},
      {"empty first", {""}, [](Params&) {}, &ErrEmptyCommand},
      {"root is /", ok, [](Params& p) { p.Root = "/"; }, &ErrUnusablePath},
      {"relative tmp", ok, [](Params& p) { p.Tmp = "tmp/x"; }, &ErrUnusablePath},
      {"unclean hide", ok, [](Params& p) { p.Hide = {"/run/"}; }, &ErrUnusablePath},
      {"control in show", ok, [](Params& p) { p.Show = {"/a\nb"}; }, &ErrUnusablePath},
      {"DEL in skill", ok, [](Params& p) { p.Skills = {"/a\x7f"}; }, &ErrUnusablePath},
      {"out outside files", ok, [](Params& p) { p.Out = "/srv/s/other"; }, &ErrOutputs},
      {"protect is root", ok, [](Params& p) { p.Protect = {"/home/ann/proj"}; }, &ErrProtected},
      {"protect outside", ok, [](Params& p) { p.Protect = {"/home/ann/.bashrc"}; }, &ErrProtected},
      {"pin is root", ok, [](Params& p) { p.Pin = {"/home/ann/proj"}; }, &ErrProtected},
      {"unclean pin", ok, [](Params& p) { p.Pin = {"/home/ann/proj/.git/"}; }, &ErrUnusablePath},
      {"chdir outside root", ok, [](Params& p) { p.Chdir = "/home/ann/proj2"; }, &ErrChdir},
      {"unclean chdir", ok, [](Params& p) { p.Chdir = "/home/ann/proj/sub/../.."; }, &ErrChdir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Params p = base();
    c.mutate(p);
    auto a = Argv(c.cmd, p);
    ASSERT_FALSE(a);
    EXPECT_TRUE(base::Is(a.error(), *c.want)) << a.error().message();
  }
  Params same = base();
  same.Out = same.Files;
  EXPECT_TRUE(Argv({"/bin/true"}, same));
  EXPECT_TRUE(IsPath("/bin/bwrap"));
  EXPECT_FALSE(IsPath("/usr/local/bin/bwrap"));
}

TEST(BwrapOrdering, DedupeAndDepth) {
  EXPECT_THAT(Dedupe({"/b", "/a", "/b"}), ElementsAre("/a", "/b"));
  EXPECT_THAT(SortByDepth({"/a/b/c", "/z", "/a/b", "/b/a"}), ElementsAre("/z", "/a/b", "/b/a", "/a/b/c"));
}

TEST(BwrapFilters, WordsBecomeOpenDescriptors) {
  std::vector<std::string> argv = {"/usr/bin/bwrap", "--unshare-all", "--seccomp", "@seccomp", "--", "x"};
  ASSERT_FALSE(ResolveFilters(argv));
  int fd = std::stoi(argv[3]);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "must survive exec";
  auto want = FilterProgram(false);
  ASSERT_TRUE(want);
  std::string got(want->size() + 16, '\0');
  ssize_t n = ::read(fd, got.data(), got.size());
  ASSERT_GT(n, 0);
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(got, *want);
  EXPECT_EQ(got.size() % 8, 0u) << "whole BPF instructions";
  ::close(fd);

  // The network filter is a different, smaller program.
  auto net = FilterProgram(true);
  ASSERT_TRUE(net);
  EXPECT_LT(net->size(), want->size());

  // A word after "--" belongs to the command and stays.
  std::vector<std::string> after = {"/usr/bin/bwrap", "--", "--seccomp", "@seccomp"};
  ASSERT_FALSE(ResolveFilters(after));
  EXPECT_EQ(after[3], "@seccomp");
}

// Each filter loaded in a child of its own; the child says which calls it
// was refused ('x') or allowed ('.').
TEST(BwrapFilters, WhatEachFilterRefuses) {
  auto attempt = [](FilterSpec spec) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::string("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      std::string got;
      if (LoadFilter(spec)) ::_exit(2);
      auto mark = [&](bool refused) { got += refused ? 'x' : '.'; };
      auto sock = [&](long rc) {
        mark(rc < 0);
        if (rc >= 0) ::close(static_cast<int>(rc));
      };
      mark(::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0) < 0);
      int shm = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
      mark(shm < 0);
      if (shm >= 0) ::shmctl(shm, IPC_RMID, nullptr);
      sock(::syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0));
      // High bits the kernel drops from the int domain must not slip past.
      sock(::syscall(SYS_socket, (1L << 32) | AF_UNIX, SOCK_STREAM, 0));
      sock(::syscall(SYS_socket, AF_INET, SOCK_STREAM, 0));
      int sv[2];
      sock(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0 ? -1 : sv[0]);
      if (::write(p[1], got.data(), got.size()) < 0) ::_exit(3);
      ::_exit(0);
    }
    ::close(p[1]);
    char buf[16] = {};
    ssize_t n = ::read(p[0], buf, sizeof buf);
    ::close(p[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "status " + std::to_string(st);
  };
  struct Case {
    const char* name;
    FilterSpec spec;
    // keyctl, shmget, unix socket, unix socket with high bits, inet socket, unix pair
    std::string want;
  } cases[] = {
      {"bubblewrap, network off", {.Net = false, .Shared = false}, "x.xxx."},
      {"bubblewrap, network on", {.Net = true, .Shared = false}, "x....."},
      {"companion, network off", {.Net = false, .Shared = true}, "xxxxx."},
      {"companion, network on", {.Net = true, .Shared = true}, "xxxx.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attempt(c.spec), c.want);
  }
}

}  // namespace
}  // namespace ostrel::sandbox::bwrap
