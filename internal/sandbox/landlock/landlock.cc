#include "internal/sandbox/landlock/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/fs.h"
#include "internal/sandbox/seatbelt/seatbelt.h"

namespace ostrel::sandbox::landlock {
namespace {

// Rights by version; the kernel headers here may be older than the kernel.
constexpr uint64_t kExecute = 1ULL << 0;
constexpr uint64_t kWriteFile = 1ULL << 1;
constexpr uint64_t kReadFile = 1ULL << 2;
constexpr uint64_t kReadDir = 1ULL << 3;
constexpr uint64_t kRemoveDir = 1ULL << 4;
constexpr uint64_t kRemoveFile = 1ULL << 5;
constexpr uint64_t kMakeChar = 1ULL << 6;
constexpr uint64_t kMakeDir = 1ULL << 7;
constexpr uint64_t kMakeReg = 1ULL << 8;
constexpr uint64_t kMakeSock = 1ULL << 9;
constexpr uint64_t kMakeFifo = 1ULL << 10;
constexpr uint64_t kMakeBlock = 1ULL << 11;
constexpr uint64_t kMakeSym = 1ULL << 12;
constexpr uint64_t kRefer = 1ULL << 13;     // version 2
constexpr uint64_t kTruncate = 1ULL << 14;  // version 3
constexpr uint64_t kIoctlDev = 1ULL << 15;  // version 5

constexpr uint64_t kRead = kExecute | kReadFile | kReadDir;
constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};
struct PathBeneath {
  uint64_t allowed_access;
  int32_t parent_fd;
} __attribute__((packed));

uint64_t handledFor(int abi) {
  uint64_t h = kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir |
               kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;
  if (abi >= 2) h |= kRefer;
  if (abi >= 3) h |= kTruncate;
  if (abi >= 5) h |= kIoctlDev;
  return h;
}

bool cleanAbs(std::string_view p) { return !p.empty() && p.front() == '/' && base::fs::CleanPath(p) == p; }

}  // namespace

std::string LauncherBeside(std::string_view exe) {
  if (!cleanAbs(exe) || exe == "/") return "";
  auto slash = exe.rfind('/');
  std::string dir(exe.substr(0, slash));
  if (dir.empty()) dir = "/";
  return base::fs::CleanPath(dir + "/" + std::string(LauncherName));
}

base::Result<std::vector<std::string>> Argv(std::string_view launcher, const Rules& rules,
                                            const std::vector<std::string>& cmd) {
  if (cmd.empty() || cmd.front().empty()) return ErrEmptyCommand;
  if (!cleanAbs(launcher)) return ErrLauncher;
  std::vector<std::string> a = {std::string(launcher)};
  if (rules.Net) a.emplace_back("--net");
  for (const auto& [flag, list] : {std::pair{"--read", &rules.Read}, std::pair{"--write", &rules.Write}}) {
    for (const auto& p : *list) {
      if (!cleanAbs(p)) return ErrUnusablePath;
      a.emplace_back(flag);
      a.push_back(p);
    }
  }
  a.emplace_back("--");
  a.insert(a.end(), cmd.begin(), cmd.end());
  return a;
}

int ABI() {
  long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v < 0 ? 0 : static_cast<int>(v);
}

base::Error Confine(const Rules& rules) {
  int abi = ABI();
  if (abi <= 0) return ErrUnavailable;
  uint64_t handled = handledFor(abi);
  // From version 6 on, abstract sockets and signals outside the domain are
  // out of reach too, as they are in bubblewrap's new namespaces.
  RulesetAttr attr{.handled_access_fs = handled, .handled_access_net = 0, .scoped = abi >= 6 ? 0x3u : 0u};
  // Versions before 4 know only the first member.
  size_t attrSize = abi >= 6 ? sizeof(RulesetAttr) : abi >= 4 ? 2 * sizeof(uint64_t) : sizeof(uint64_t);
  int rs = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, attrSize, 0));
  if (rs < 0) return base::Wrap(base::LastErrno(), "landlock: create ruleset");
  base::fs::File rsFile(rs, "ruleset");
  auto addPath = [&](const std::string& p, uint64_t access) -> base::Error {
    int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return {};  // missing: nothing to grant
    base::fs::File f(fd, p);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    uint64_t allowed = access & handled;
    if (!S_ISDIR(st.st_mode)) allowed &= kFileRights;
    PathBeneath pb{.allowed_access = allowed, .parent_fd = fd};
    if (::syscall(SYS_landlock_add_rule, rs, LANDLOCK_RULE_PATH_BENEATH, &pb, 0) != 0) {
      return base::Wrap(base::LastErrno(), "landlock: add rule");
    }
    return {};
  };
  for (const auto& p : rules.Read) TRY(addPath(p, kRead));
  for (const auto& p : rules.Write) TRY(addPath(p, handled));
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return base::Wrap(base::LastErrno(), "landlock: no_new_privs");
  if (::syscall(SYS_landlock_restrict_self, rs, 0) != 0) return base::Wrap(base::LastErrno(), "landlock: restrict");
  return {};
}

base::Result<Request> ParseArgs(const std::vector<std::string>& args) {
  Request r;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--") break;
    if (a == "--net") {
      r.R.Net = true;
    } else if ((a == "--read" || a == "--write") && i + 1 < args.size()) {
      const auto& p = args[++i];
      if (!cleanAbs(p)) return ErrUnusablePath;
      (a == "--read" ? r.R.Read : r.R.Write).push_back(p);
    } else {
      return base::New("landlock: malformed arguments");
    }
  }
  if (i >= args.size()) return base::New("landlock: malformed arguments");
  r.Command.assign(args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
  if (r.Command.empty() || r.Command.front().empty()) return ErrEmptyCommand;
  return r;
}

}  // namespace ostrel::sandbox::landlock
