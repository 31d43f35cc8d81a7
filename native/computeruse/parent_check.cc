#include "native/computeruse/parent_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "internal/spawn/codesign.h"

namespace cuhelper {

namespace codesign = ostrel::spawn::codesign;

namespace {

pid_t parentPID(const ParentCheck& pc) { return pc.ParentPID ? pc.ParentPID() : ::getppid(); }

std::string reqQuoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// By offset, so the descriptor's own position does not matter.
std::optional<std::string> FileDigest(int fd) {
  base::crypto::Sha256Hasher h;
  std::array<uint8_t, 64 << 10> buf;
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    h.Update(base::crypto::ByteView(buf.data(), size_t(n)));
    off += n;
  }
  auto d = h.Final();
  return base::HexEncode(base::crypto::ByteView(d));
}

std::optional<std::string> LocalCLIIdentifier(std::string_view value) {
  if (value.empty()) return std::nullopt;
  for (char c : value) {
    if (!base::IsAlnumASCII(c) && c != '-' && c != '.') return std::nullopt;
  }
  return std::string(value);
}

std::string AnchoredRequirement(std::string_view identifier, std::string_view team) {
  return "anchor apple generic and identifier " + reqQuoted(identifier) + " and certificate leaf[subject.OU] = " +
         reqQuoted(team);
}

std::optional<std::string> SignedTeam(const ParentCheck& pc) {
  if (pc.BundlePath.empty() || pc.BundleID.empty()) return std::nullopt;
  // The team the signature names, then the proof that an anchored leaf of
  // that team signed it.
  codesign::SignedManifest m;
  if (codesign::CheckManifest(pc.BundlePath, "identifier " + reqQuoted(pc.BundleID), false, m) != 0)
    return std::nullopt;
  if (ov_check(pc.BundlePath.c_str(), AnchoredRequirement(pc.BundleID, m.Team).c_str(), 0) != 0)
    return std::nullopt;
  return m.Team;
}

std::optional<std::pair<std::string, std::string>> EnclosingApp(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  size_t end = path.rfind('/');  // the folders holding the program
  while (end != std::string_view::npos && end > 0) {
    size_t start = path.rfind('/', end - 1);
    std::string_view name = path.substr(start + 1, end - start - 1);
    if (name.size() > 4 && name.ends_with(".app"))
      return std::pair{std::string(path.substr(0, end)), std::string(path.substr(end + 1))};
    end = start;
  }
  return std::nullopt;
}

bool BrowserRelayParentIsLocal(const ParentCheck& pc, std::optional<std::string> team) {
  auto id = LocalCLIIdentifier(pc.CLIIdentifier);
  if (!id) return false;
  const pid_t ppid = parentPID(pc);
  if (ppid <= 1) return false;
  if (!team) team = SignedTeam(pc);
  if (!team) return false;

  // The program the parent runs, opened once: what is hashed is what runs.
  const std::string exe = "/proc/" + std::to_string(ppid) + "/exe";
  int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = false;
  char target[PATH_MAX + 1];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(self.c_str(), target, PATH_MAX);
  // A file replaced or removed since it was started reads " (deleted)".
  if (n > 0 && !std::string_view(target, size_t(n)).ends_with(" (deleted)")) {
    auto app = EnclosingApp(std::string_view(target, size_t(n)));
    codesign::SignedManifest m;
    if (app && codesign::CheckManifest(app->first, AnchoredRequirement(*id, *team), false, m) == 0) {
      auto want = m.FileDigests.find(app->second);
      auto got = FileDigest(fd);
      ok = want != m.FileDigests.end() && got && *got == want->second;
    }
  }
  ::close(fd);
  return ok && parentPID(pc) == ppid;
}

}  // namespace cuhelper
