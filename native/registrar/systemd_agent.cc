#include "native/registrar/systemd_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/context.h"
#include "base/process.h"
#include "base/fs.h"

extern char** environ;

namespace registrar {

namespace {

const base::Error ErrUnsafeUnit = base::New("the app's path cannot be written into a systemd unit");
const base::Error ErrBadIdentifier = base::New("the bundle identifier cannot name a systemd unit");

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view firstLine(std::string_view s) {
  s = trimSpace(s);
  return trimSpace(s.substr(0, s.find('\n')));
}

std::string lastLine(std::string_view s) {
  s = trimSpace(s);
  auto nl = s.rfind('\n');
  return std::string(trimSpace(nl == std::string_view::npos ? s : s.substr(nl + 1)));
}

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// A path as one word of a unit's command line: quoted, with "\" and '"'
// escaped, and "%" and "$" doubled so systemd neither expands specifiers
// nor variables in it.
base::Result<std::string> quoteWord(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (isControl(c)) return std::unexpected(ErrUnsafeUnit);
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

int StateFromIsEnabled(bool ran, std::string_view out, std::string_view err) {
  if (!ran) return 3;
  std::string_view word = firstLine(out);
  if (word == "enabled") return 1;
  if (word == "masked") return 2;
  if (word == "disabled" || word == "linked" || word == "not-found") return 0;
  // Older managers say a unit is unknown on standard error only.
  if (word.empty() && err.find("No such file or directory") != std::string_view::npos) return 0;
  return 3;
}

base::Result<std::string> UnitNameFor(std::string_view bundleID) {
  if (bundleID.empty() || !isAlnum(bundleID.front())) return std::unexpected(ErrBadIdentifier);
  for (char c : bundleID) {
    if (!isAlnum(c) && c != '.' && c != '-' && c != '_') return std::unexpected(ErrBadIdentifier);
  }
  return std::string(bundleID) + ".service";
}

base::Result<std::string> UnitText(const SystemdOptions& opts) {
  if (!opts.Program.starts_with("/")) return std::unexpected(ErrUnsafeUnit);
  std::string program = TRY(quoteWord(opts.Program));
  // The description is only shown: characters that would end or continue
  // its line become spaces.
  std::string description;
  for (char c : opts.Description) {
    if (isControl(c) || c == '\\') {
      description += ' ';
    } else {
      if (c == '%') description += '%';
      description += c;
    }
  }
  return "[Unit]\nDescription=" + description +
         "\n\n[Service]\nExecStart=" + program +
         " service run\nEnvironment=OSTREL_SUPERVISOR=launchd\nRestart=on-failure\n\n[Install]\nWantedBy=default.target\n";
}

std::string UserUnitDir(const SystemdOptions& opts) {
  if (!opts.UnitDir.empty()) return opts.UnitDir;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/systemd/user";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "") + "/.config/systemd/user";
}

bool IsReadOnlyVolume(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return false;
  return (st.f_flag & ST_RDONLY) != 0;
}

SystemdAgent::SystemdAgent(SystemdOptions opts)
    : opts_(std::move(opts)), deadline_(std::chrono::steady_clock::now() + opts_.Limit) {
  if (opts_.Env.empty()) {
    for (char** e = environ; e && *e; ++e) opts_.Env.emplace_back(*e);
  }
}

SystemdAgent::Ran SystemdAgent::systemctl(const std::vector<std::string>& args) {
  Ran r;
  if (opts_.Systemctl.find('/') == std::string::npos) {
    r.Failure = base::New("systemctl: not a path: " + opts_.Systemctl);
    return r;
  }
  std::vector<std::string> argv = {opts_.Systemctl, "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto left = std::chrono::duration_cast<base::Duration>(deadline_ - std::chrono::steady_clock::now());
  if (left <= base::Duration::zero()) {
    r.Failure = base::New("systemctl: out of time");
    return r;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::min(opts_.Timeout, left));
  auto res = base::RunCapture(ctx, {.Path = opts_.Systemctl, .Args = argv, .Env = opts_.Env},
                              {.MaxStdout = 64 << 10, .MaxStderr = 64 << 10});
  cancel();
  if (!res) {
    r.Failure = base::Wrap(res.error(), "systemctl");
    return r;
  }
  r.Started = true;
  r.Out = res->Stdout.Data;
  r.Err = res->Stderr.Data;
  r.Success = res->Status.Success();
  if (!r.Success) {
    std::string line = lastLine(r.Err);
    r.Failure = base::New(line.empty() ? "systemctl: " + res->Status.String() : line);
  }
  return r;
}

base::Error SystemdAgent::Register() {
  std::string text = TRY(UnitText(opts_));
  std::string dir = UserUnitDir(opts_);
  if (auto err = base::fs::MkdirAll(dir, 0700)) return err;
  std::string path = dir + "/" + opts_.UnitName;
  struct stat st {};
  // A link there is the person's own (a masked unit is a link to
  // /dev/null): it is left alone and enabling reports the refusal.
  bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (!link) {
    if (auto err = base::fs::WriteFileAtomic(path, text, {.Mode = 0644})) return err;
  }
  if (auto r = systemctl({"daemon-reload"}); r.Failure) return r.Failure;
  if (auto r = systemctl({"enable", opts_.UnitName}); r.Failure) return r.Failure;
  return {};
}

base::Error SystemdAgent::Unregister() {
  base::Error first = systemctl({"disable", opts_.UnitName}).Failure;
  std::string path = UserUnitDir(opts_) + "/" + opts_.UnitName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) != 0 && !first) {
    first = base::PathError("remove", path, base::Errno(errno));
  }
  base::Error reload = systemctl({"daemon-reload"}).Failure;
  return first ? first : reload;
}

int SystemdAgent::Status() {
  Ran r = systemctl({"is-enabled", opts_.UnitName});
  return StateFromIsEnabled(r.Started, r.Out, r.Err);
}

}  // namespace registrar
