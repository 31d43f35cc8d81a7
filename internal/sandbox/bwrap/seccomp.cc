#include "internal/sandbox/bwrap/seccomp.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "base/fs.h"
#include "internal/sandbox/bwrap/bwrap.h"

namespace ostrel::sandbox::bwrap {
namespace {

struct CtxDeleter {
  void operator()(scmp_filter_ctx c) const { seccomp_release(c); }
};
using FilterCtx = std::unique_ptr<void, CtxDeleter>;

constexpr uint64_t kNewNamespaces[] = {CLONE_NEWNS,  CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                                       CLONE_NEWUSER, CLONE_NEWPID,   CLONE_NEWNET, 0x00000080 /* CLONE_NEWTIME */};

// Calls newer than some libseccomp releases: their numbers are the same on
// every architecture since the tables were unified.
struct LateCall {
  const char* Name;
  int Nr;
};
constexpr LateCall kLateCalls[] = {{"fchmodat2", 452},     {"setxattrat", 463}, {"removexattrat", 466},
                                   {"file_setattr", 469}};

// Adds one rule; a system call this architecture lacks is skipped.
bool add(scmp_filter_ctx c, uint32_t action, const char* name, unsigned n = 0, const scmp_arg_cmp* args = nullptr) {
  int nr = seccomp_syscall_resolve_name(name);
  for (const auto& late : kLateCalls) {
    if (nr == __NR_SCMP_ERROR && std::string_view(name) == late.Name) nr = late.Nr;
  }
  if (nr == __NR_SCMP_ERROR) return true;
  return seccomp_rule_add_array(c, action, nr, n, args) == 0;
}

base::Result<FilterCtx> build(FilterSpec spec) {
  FilterCtx c(seccomp_init(SCMP_ACT_ALLOW));
  if (!c) return ErrFilter;
  const uint32_t eperm = SCMP_ACT_ERRNO(EPERM);
  bool ok = true;
  for (const char* name : {"unshare", "setns", "mount", "umount", "umount2", "pivot_root", "fsopen", "fsconfig",
                           "fsmount", "fspick", "move_mount", "open_tree", "mount_setattr", "init_module",
                           "finit_module", "delete_module"}) {
    ok = ok && add(c.get(), eperm, name);
  }
  // clone's flags are its first argument on every 64-bit Linux we run on.
  // One rule per flag: any of them set refuses the call.
  for (uint64_t bit : kNewNamespaces) {
    scmp_arg_cmp a = SCMP_A0(SCMP_CMP_MASKED_EQ, bit, bit);
    ok = ok && add(c.get(), eperm, "clone", 1, &a);
  }
  ok = ok && add(c.get(), SCMP_ACT_ERRNO(ENOSYS), "clone3");
  for (const char* name : {"keyctl", "add_key", "request_key"}) ok = ok && add(c.get(), eperm, name);
  // The request is an int in the kernel; compare the low 32 bits only.
  for (uint64_t req : {uint64_t(TIOCSTI), uint64_t(TIOCLINUX)}) {
    scmp_arg_cmp a = SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, req);
    ok = ok && add(c.get(), eperm, "ioctl", 1, &a);
  }
  if (spec.Shared) {
    // The host's IPC namespace: a segment or queue of any process is reachable by its number.
    for (const char* name : {"shmget", "shmat", "shmdt", "shmctl", "msgget", "msgsnd", "msgrcv", "msgctl", "semget",
                             "semop", "semtimedop", "semctl", "ipc"}) {
      ok = ok && add(c.get(), eperm, name);
    }
  }
  if (spec.Shared) {
    // Landlock has no right for metadata: without these a confined command
    // could change the mode, owner, times and attributes of any file it can
    // name, or watch the names and events of folders it cannot read.
    for (const char* name : {"chmod", "fchmod", "fchmodat", "fchmodat2", "chown", "fchown", "lchown", "fchownat",
                             "chown32", "fchown32", "lchown32", "utime", "utimes", "futimesat", "utimensat",
                             "utimensat_time64", "setxattr", "lsetxattr", "fsetxattr", "setxattrat", "removexattr",
                             "lremovexattr", "fremovexattr", "removexattrat", "file_setattr", "inotify_add_watch",
                             "fanotify_init"}) {
      ok = ok && add(c.get(), eperm, name);
    }
    // The inode flags and extended attributes that chattr sets.
    for (uint64_t req : {uint64_t(FS_IOC_SETFLAGS), uint64_t(FS_IOC32_SETFLAGS), uint64_t(FS_IOC_FSSETXATTR)}) {
      scmp_arg_cmp a = SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, req & 0xFFFFFFFFu);
      ok = ok && add(c.get(), eperm, "ioctl", 1, &a);
    }
  }
  if (spec.Shared && spec.Net) {
    // The domain is an int: compare the low 32 bits, as the kernel reads it.
    scmp_arg_cmp unixDomain = SCMP_A0(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, AF_UNIX);
    ok = ok && add(c.get(), SCMP_ACT_ERRNO(EAFNOSUPPORT), "socket", 1, &unixDomain);
    // io_uring opens sockets of any family without the socket call.
    for (const char* name : {"io_uring_setup", "io_uring_enter", "io_uring_register"}) {
      ok = ok && add(c.get(), eperm, name);
    }
  }
  if (!spec.Net) {
    // Every socket of its own, Unix ones too: a named Unix socket is a
    // connection out of the sandbox to whatever serves it, and Landlock's
    // file rules do not cover connects. A connected pair stays private.
    ok = ok && add(c.get(), SCMP_ACT_ERRNO(EAFNOSUPPORT), "socket");
    scmp_arg_cmp pairDomain = SCMP_A0(SCMP_CMP_NE, AF_UNIX);
    ok = ok && add(c.get(), SCMP_ACT_ERRNO(EAFNOSUPPORT), "socketpair", 1, &pairDomain);
    for (const char* name : {"io_uring_setup", "io_uring_enter", "io_uring_register"}) {
      ok = ok && add(c.get(), eperm, name);
    }
  }
  if (!ok) return ErrFilter;
  return c;
}

}  // namespace

base::Result<std::string> FilterProgram(bool net) {
  auto c = TRY(build({.Net = net}));
  int fd = ::memfd_create("ostrel-seccomp", MFD_CLOEXEC);
  if (fd < 0) return base::Wrap(base::LastErrno(), "bwrap: memfd_create");
  base::fs::File f(fd, "memfd");
  if (seccomp_export_bpf(c.get(), fd) != 0) return ErrFilter;
  if (::lseek(fd, 0, SEEK_SET) != 0) return base::Wrap(base::LastErrno(), "bwrap: lseek");
  return f.ReadAll(1 << 20);
}

base::Error ResolveFilters(std::vector<std::string>& argv) {
  for (size_t i = 1; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--") break;
    if (argv[i] != "--seccomp") continue;
    bool net;
    if (argv[i + 1] == FilterWord) {
      net = false;
    } else if (argv[i + 1] == FilterWordNet) {
      net = true;
    } else {
      continue;
    }
    auto prog = TRY(FilterProgram(net));
    // Kept open across exec on purpose: bubblewrap reads it by number.
    int fd = ::memfd_create("ostrel-seccomp", 0);
    if (fd < 0) return base::Wrap(base::LastErrno(), "bwrap: memfd_create");
    base::fs::File f(fd, "memfd");
    TRY(f.WriteAll(prog));
    if (::lseek(fd, 0, SEEK_SET) != 0) return base::Wrap(base::LastErrno(), "bwrap: lseek");
    argv[i + 1] = fmt::format("{}", f.Release());
    return {};
  }
  return {};
}

base::Error SealOptions(std::vector<std::string>& argv) {
  if (argv.empty() || !IsPath(argv.front())) return {};
  auto sep = std::find(argv.begin() + 1, argv.end(), "--");
  if (sep == argv.end()) return {};
  std::string data;
  for (auto it = argv.begin() + 1; it != sep; ++it) {
    data.append(*it);
    data.push_back('\0');
  }
  // Kept open across exec on purpose: bubblewrap reads it by number and
  // closes it before the command starts.
  int fd = ::memfd_create("ostrel-bwrap-args", MFD_ALLOW_SEALING);
  if (fd < 0) return base::Wrap(base::LastErrno(), "bwrap: memfd_create");
  base::fs::File f(fd, "memfd");
  TRY(f.WriteAll(data));
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return base::Wrap(base::LastErrno(), "bwrap: seal");
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return base::Wrap(base::LastErrno(), "bwrap: lseek");
  std::vector<std::string> out = {argv.front(), "--args", fmt::format("{}", f.Release())};
  out.insert(out.end(), sep, argv.end());
  argv = std::move(out);
  return {};
}

base::Error LoadFilter(FilterSpec spec) {
  auto c = TRY(build(spec));
  if (seccomp_load(c.get()) != 0) return ErrFilter;
  return {};
}

}  // namespace ostrel::sandbox::bwrap
