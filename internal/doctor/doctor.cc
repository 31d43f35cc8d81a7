#include "internal/doctor/doctor.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/net/urlcheck.h"
#include "internal/brand/brand.h"
#include "internal/executor/runner.h"
#include "internal/identity/pairing.h"
#include "internal/ipc/client.h"
#include "internal/ipc/protocol.h"
#include "internal/sandbox/driver.h"
#include "internal/sandbox/temp_root.h"
#include "internal/store/db.h"
#include "internal/store/lock.h"
#include "internal/store/settings.h"

namespace ostrel::doctor {

namespace {

using base::Context;

Check result(std::string_view id, std::string_view status, std::string message, std::string hint = "") {
  return Check{std::string(id), std::string(status), std::move(message), std::move(hint)};
}

bool darwin(const Env& env) { return env.Platform == "darwin"; }

std::string trimTrailing(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return std::string(s);
}

// The parent of a clean absolute path; "/" stays "/".
std::string parentOf(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// ---- os ----
Check checkOS(const Context& ctx, const Env& env) {
  auto v = env.OSVersion ? env.OSVersion(ctx) : base::Result<std::string>(base::New("no version reader"));
  if (!darwin(env)) {
    if (!v) return result("os", StatusWarn, fmt::format("cannot read the Linux kernel release ({})", env.Arch));
    return result("os", StatusOK, fmt::format("Linux {} ({})", *v, env.Arch));
  }
  if (!v) return result("os", StatusWarn, fmt::format("cannot read the macOS version ({})", env.Arch));
  int major = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') break;
    major = major * 10 + (c - '0');
    if (major > 100000) break;
  }
  if (major >= 13) return result("os", StatusOK, fmt::format("macOS {} ({})", *v, env.Arch));
  return result("os", StatusFail, fmt::format("macOS {} is too old ({})", *v, env.Arch),
                brand::ProductName() + " needs macOS 13 or newer.");
}

// ---- binary ----
Check checkBinary(const Context&, const Env& env) {
  auto exe = env.Exe ? env.Exe() : base::Result<std::string>(base::New("unknown"));
  if (!exe) return result("binary", StatusWarn, "cannot find this program's file");
  auto onPath = env.LookPath ? env.LookPath("ostrel") : base::Result<std::string>(base::New("unknown"));
  if (!onPath)
    return result("binary", StatusWarn, "ostrel is not on PATH",
                  "Install it, for example to ~/.local/bin/ostrel, and add that folder to PATH.");
  auto a = base::fs::Stat(*exe);
  auto b = base::fs::Stat(*onPath);
  if (a && b && a->Dev == b->Dev && a->Ino == b->Ino)
    return result("binary", StatusOK, "the ostrel on PATH is this program");
  return result("binary", StatusWarn, "the ostrel on PATH is a different file from this one",
                "The service and the commands must be the same file, or write commands are refused. Build once "
                "and use that file for both.");
}

// ---- environment ----
Check checkEnvironment(const Context&, const Env& env) {
  auto defaults = config::Endpoints(env.APIEnv);
  if (!defaults)
    return result("environment", StatusFail, "this build names an unknown environment",
                  "Install a build made for production or staging.");
  if (env.Config.ProductAPI == defaults->ProductAPI && env.Config.QEVBaseURL == defaults->QEVBaseURL)
    return result("environment", StatusOK, "this build connects to " + env.APIEnv);
  return result("environment", StatusWarn,
                "this build is for " + env.APIEnv + ", but product_api or qev_base_url is set to another address",
                "Remove product_api and qev_base_url from config.json, and OSTREL_API_URL and OSTREL_QEV_BASE_URL "
                "from the environment, unless you are developing.");
}

// ---- proxy ----
Check judgeProxy(const sysproxy::Decision& d, const std::string& subject) {
  std::string phrase = sysproxy::Routes(d);
  if (d.Source == sysproxy::SourceSystem) {
    std::string msg = subject + " use the macOS system proxy (" + phrase + ")";
    if (d.PACIgnored) msg += "; the automatic proxy configuration is not used";
    return result("proxy", StatusOK, msg);
  }
  if (d.Reason == sysproxy::ReasonPAC)
    return result("proxy", StatusWarn,
                  subject + " are direct: the system uses automatic proxy configuration, which this service does "
                            "not support",
                  "If the network needs the proxy, set a fixed proxy in System Settings > Network, then restart "
                  "the service.");
  if (d.Reason == sysproxy::ReasonUnreadable)
    return result("proxy", StatusWarn, subject + " are direct: the system proxy settings could not be read");
  return result("proxy", StatusOK, subject + " are direct: no proxy is set");
}

Check checkProxy(const Context& ctx, const Env& env) {
  sysproxy::Decision d = env.Proxy ? env.Proxy(ctx) : sysproxy::Decision{.Source = std::string(sysproxy::SourceDirect),
                                                                          .Reason = std::string(sysproxy::ReasonNone)};
  if (d.Source != sysproxy::SourceEnvironment) return judgeProxy(d, "connections");
  std::string base = "connections use the proxy from the environment variables (" + sysproxy::Routes(d) + ")";
  if (!env.ServiceProxy) return result("proxy", StatusOK, base);
  Check j = judgeProxy(env.ServiceProxy(ctx),
                       "a service started at login does not get these variables: its connections");
  j.Message = "this command's " + base + "; " + j.Message;
  return j;
}

// ---- network.api ----
Check checkAPI(const Context& ctx, const Env& env) {
  std::string url = trimTrailing(env.Config.ProductAPI, "/") + "/v1/session-grants/jwks";
  auto parts = base::urlcheck::ReadURL(url);
  if (!parts || (parts->Scheme != "http" && parts->Scheme != "https"))
    return result("network.api", StatusFail, "the product API address is not valid",
                  "Check product_api in the config or OSTREL_API_URL.");
  base::Result<base::http::Response> resp = base::New("no HTTP client");
  if (env.HTTP) resp = env.HTTP->Do(ctx, base::http::Request{.Method = "GET", .URL = url, .Timeout = env.HTTPTimeout});
  if (!resp)
    return result("network.api", StatusFail, "cannot reach the product API", "Check the network, VPN or proxy settings.");
  // What the answer carries is not needed; a little is read so the
  // connection can be reused.
  char buf[8192];
  size_t total = 0;
  while (total < 65536) {
    auto n = resp->Body->Read(std::span<char>(buf, std::min(sizeof buf, 65536 - total)));
    if (!n || *n == 0) break;
    total += *n;
  }
  int status = resp->Status;
  resp->Body.reset();
  if (status == 200) return result("network.api", StatusOK, "the product API answers");
  return result("network.api", StatusFail, fmt::format("the product API answered {}", status),
                "Check product_api in the config.");
}

// ---- network.executor ----
Check checkExecutor(const Context& ctx, const Env& env) {
  const std::string& raw = env.Config.ExecutorWSURL.empty() ? env.Config.QEVBaseURL : env.Config.ExecutorWSURL;
  auto parts = base::urlcheck::ReadURL(raw);
  // A plain address on this computer is a loopback test cloud (`make run`):
  // it has no TLS to check, and is said to be what it is.
  if (parts && (parts->Scheme == "http" || parts->Scheme == "ws") &&
      (parts->Host == "127.0.0.1" || parts->Host == "::1" || parts->Host == "localhost"))
    return result("network.executor", StatusOK,
                  "the executor is a loopback test cloud on this computer (" + parts->Scheme + "://" +
                      (parts->Host == "::1" ? "[::1]" : parts->Host) + (parts->Port.empty() ? "" : ":" + parts->Port) +
                      "); no TLS to check");
  if (!parts || parts->Host.empty() || (parts->Scheme != "https" && parts->Scheme != "wss"))
    return result("network.executor", StatusWarn, "the executor address is not an https or wss address",
                  "Check executor_ws_url and qev_base_url in the config.");
  std::string host = parts->Host.find(':') != std::string::npos ? "[" + parts->Host + "]" : parts->Host;
  if (!parts->Port.empty()) host += ":" + parts->Port;
  std::string probe = "https://" + host + "/";
  if (!base::urlcheck::ReadURL(probe)) return result("network.executor", StatusWarn, "the executor address is not valid");
  base::Result<base::http::Response> resp = base::New("no HTTP client");
  if (env.HTTP)
    resp = env.HTTP->Do(ctx, base::http::Request{.Method = "HEAD", .URL = probe, .Timeout = env.HTTPTimeout});
  if (!resp) {
    if (base::Is(resp.error(), base::http::ErrCertUntrusted))
      return result("network.executor", StatusFail, "the executor's certificate is not trusted",
                    "A proxy or security tool may be rewriting the connection.");
    return result("network.executor", StatusFail, "cannot complete a TLS handshake with the executor",
                  "Check the network, VPN or proxy settings.");
  }
  resp->Body.reset();
  return result("network.executor", StatusOK, "TLS handshake with the executor works");
}

// ---- service ----
Check checkService(const Context& ctx, const Env& env) {
  const std::string runDir = env.Config.RunDir;
  const std::string sock = env.Config.SocketPath();
  if (sock.size() > ipc::MaxSocketPath)
    return result("service", StatusFail, fmt::format("the socket path is longer than {} bytes", ipc::MaxSocketPath),
                  "Use a shorter user name or set run_dir to a shorter folder.");
  auto runSt = base::fs::Lstat(runDir);
  auto sockSt = base::fs::Lstat(sock);
  auto unsafeDir = [] {
    return result("service", StatusFail, "the socket folder is a link or not private (0700)",
                  "Run: chmod 700 on the run folder, and make sure it is not a link.");
  };
  if (!sockSt) {
    if (runSt && (runSt->IsSymlink() || runSt->Perm() != 0700)) return unsafeDir();
    auto dataSt = base::fs::Stat(env.Config.DataDir);
    if (dataSt && dataSt->IsDir()) {
      auto lock = store::TryLock(ctx, env.Config.DataDir);
      if (!lock && base::Is(lock.error(), store::ErrLocked))
        return result("service", StatusWarn, "no socket, but another process holds the state lock",
                      "A service may be starting or stuck. Check with: ostrel service status");
      if (lock) (void)lock->Close();
    }
    return result("service", StatusWarn, "the service is not running", "Start it with: ostrel service run");
  }
  if (!runSt || runSt->IsSymlink() || !runSt->IsDir() || runSt->Perm() != 0700) return unsafeDir();
  if (!sockSt->IsSocket() || sockSt->Perm() != 0600)
    return result("service", StatusFail, "the socket file is not a socket or its permission is not 0600",
                  "Stop the service and remove the file.");
  auto cls = env.DialService ? env.DialService(ctx) : base::Result<std::string>(base::New("no dialer"));
  if (cls) return result("service", StatusOK, "the service is running; this terminal is treated as " + *cls);
  const auto* ie = base::As<ipc::Error>(cls.error());
  std::string kind = ie ? ie->Data.Code : "";
  if (kind == ipc::kind::ServiceNotRunning)
    return result("service", StatusWarn, "a stale socket file exists, the service is not running",
                  "Start it with: ostrel service run");
  if (kind == ipc::kind::ServerUntrusted)
    return result("service", StatusFail, "the socket is served by a different program",
                  "Use one ostrel file for the service and the commands.");
  return result("service", StatusFail, "the service did not answer the handshake",
                "Restart it with: ostrel service stop, then ostrel service run");
}

// ---- pairing ----
std::string lockedHint(const Env& env) {
  if (env.Config.CredentialStore == keychain::FileStoreName)
    return "The credentials folder in the data directory and its files must be readable by you only (chmod 700 "
           "the folder, 600 the files).";
  return "Unlock the keychain; choose Always Allow if asked.";
}

base::Error readSecret(const Context& ctx, const Env& env, std::string_view item) {
  if (!env.Secrets) return base::New("no secrets store");
  auto got = env.Secrets->Get(ctx, item);
  if (!got) return got.error();
  return {};  // the bytes are wiped as they go
}

Check checkPairing(const Context& ctx, const Env& env) {
  identity::Local local(env.Config.DataDir);
  if (local.Record()) {
    auto err = readSecret(ctx, env, "machine_token");
    if (!err) {
      if (env.Config.CredentialStore == keychain::FileStoreName)
        return result("pairing", StatusOK,
                      "paired; the machine credential can be read (credential_store is \"file\": the credentials "
                      "are plain files that this account can read)");
      return result("pairing", StatusOK, "paired; the machine credential can be read");
    }
    if (base::Is(err, keychain::ErrNotFound))
      return result("pairing", StatusFail, "paired, but the machine credential is missing from the keychain",
                    "Pair again with: ostrel service pair");
    if (base::Is(err, keychain::ErrLocked))
      return result("pairing", StatusWarn, "paired, but the keychain is locked or access was refused", lockedHint(env));
    return result("pairing", StatusWarn, "paired, but the keychain could not be read");
  }
  auto err = readSecret(ctx, env, "device_key");
  if (err && base::Is(err, keychain::ErrLocked))
    return result("pairing", StatusFail, "this computer is not paired, and the keychain cannot be used",
                  lockedHint(env));
  return result("pairing", StatusWarn, "this computer is not paired", "Pair it with: ostrel service pair");
}

// ---- store ----
Check checkStore(const Context& ctx, const Env& env) {
  auto db = store::DB::OpenRead(ctx, {.DataDir = env.Config.DataDir});
  if (!db)
    return result("store", StatusFail, "the state database cannot be opened",
                  "Its folder must belong to you and not be a link. If it is damaged, move state.db away; pairing "
                  "stays.");
  Check c;
  if ((*db)->QuickCheck(ctx)) {
    c = result("store", StatusFail, "the state database failed its integrity check",
               "Stop the service and move state.db away; you will need to add folders again.");
  } else if (auto m = store::ReadMarkers(**db, ctx); !m) {
    c = result("store", StatusFail, "the state database cannot be read");
  } else if (m->Disabled) {
    c = result("store", StatusWarn, "the service is switched off", "Switch it on with: ostrel service enable");
  } else if (m->Replaced) {
    c = result("store", StatusWarn, "the service was replaced by another executor on the same machine identity",
               "Switch it on again with: ostrel service enable");
  } else if (m->Revoked) {
    c = result("store", StatusWarn,
               "this computer was removed from the account: the service does not connect until it is paired again",
               "Pair again with: ostrel service pair (the service must be running: ostrel service enable, or "
               "ostrel service run)");
  } else {
    c = result("store", StatusOK, "the state database is healthy");
  }
  (void)(*db)->Close();
  return c;
}

// ---- sandbox ----
Check checkSandbox(const Context& ctx, const Env& env) {
  if (darwin(env)) {
    if (!env.Sandbox || env.Sandbox(ctx))
      return result("sandbox", StatusFail, "sandbox-exec cannot run a command",
                    "Commands for agents run inside it. Check that /usr/bin/sandbox-exec exists and that no other "
                    "tool blocks it.");
    return result("sandbox", StatusOK, "sandbox-exec works");
  }
  if (env.LinuxSandbox.empty())
    return result("sandbox", StatusFail, "neither bubblewrap nor Landlock can run a command",
                  "Commands for agents run inside one of them. Install bubblewrap (bwrap), or use a kernel with "
                  "Landlock enabled.");
  if (!env.Sandbox || env.Sandbox(ctx))
    return result("sandbox", StatusFail, env.LinuxSandbox + " cannot run a command",
                  "Commands for agents run inside it. Check that it is installed and that no other tool blocks "
                  "it.");
  if (env.SessionTemp && env.SessionTemp())
    return result("sandbox", StatusWarn, "the session temporary root is refused",
                  "Another user owns it, or it is a link or not a private folder; commands use a private folder "
                  "beside it. Remove " + sandbox::PreferredTempRoot(::geteuid()) + " or set TMPDIR to a folder of your own.");
  return result("sandbox", StatusOK, env.LinuxSandbox + " works");
}

// ---- executors ----
Check checkExecutors(const Context& ctx, const Env& env) {
  bool found = false;
  if (env.Processes) {
    if (auto lines = env.Processes(ctx)) {
      for (const auto& l : *lines) {
        std::string_view name = l;
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\r')) name.remove_suffix(1);
        auto slash = name.rfind('/');
        if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
        if (name == OtherExecutor) found = true;
      }
    }
  }
  if (!found && env.Launchd) {
    if (auto lines = env.Launchd(ctx)) {
      for (const auto& l : *lines)
        if (base::ToLowerASCII(l).find(OtherExecutor) != std::string::npos) found = true;
    }
  }
  if (found)
    return result("executors", StatusWarn, "qevd is on this computer; with the same machine identity the two push each other out",
                  "Stop qevd, or use a different machine identity for " + brand::ProductName() + ".");
  return result("executors", StatusOK, "no other executor found");
}

// ---- session_root ----
Check checkSessionRoot(const Context&, const Env& env) {
  const std::string& root = env.Config.SessionFilesRoot;
  if (root.empty()) return result("session_root", StatusWarn, "no session folder is configured");
  std::string p = base::fs::CleanPath(root);
  bool found = false;
  for (;;) {
    auto st = base::fs::Stat(p);
    if (st && st->IsDir()) {
      found = true;
      break;
    }
    std::string up = parentOf(p);
    if (up == p) break;
    p = up;
  }
  if (!found) return result("session_root", StatusWarn, "the session folder has no existing parent");
  if (::access(p.c_str(), W_OK) != 0)
    return result("session_root", StatusFail, "the session folder cannot be written",
                  "Fix its permission, or set session_files_root in the config.");
  if (env.FreeBytes) {
    auto free = env.FreeBytes(p);
    if (free && *free < 1073741824ULL)
      return result("session_root", StatusFail, "less than 1 GB is free where session files go", "Free some disk space.");
  }
  if (root.find_first_of(" \t") != std::string::npos)
    return result("session_root", StatusWarn, "the session folder path contains a space",
                  "Some tools mishandle spaces; set session_files_root to a path without one if you see odd failures.");
  return result("session_root", StatusOK, "the session folder is writable with enough space");
}

// ---- task_root ----
Check checkFolderRoot(const std::string& path, const std::string& name) {
  std::string p = base::fs::CleanPath(path);
  std::optional<base::fs::FileInfo> st;
  for (;;) {
    auto s = base::fs::Stat(p);
    if (s) {
      st = *s;
      break;
    }
    std::string up = parentOf(p);
    if (up == p) break;
    p = up;
  }
  if (!st) return result("task_root", StatusWarn, "the " + name + " has no existing parent");
  if (!st->IsDir())
    return result("task_root", StatusFail, "the " + name + " is not a folder", "Set task_root in the config to a folder.");
  if (::access(p.c_str(), W_OK) != 0)
    return result("task_root", StatusFail, "the " + name + " cannot be written",
                  "Fix its permission, or set task_root in the config.");
  return result("task_root", StatusOK, "the " + name + " is writable");
}

Check checkTaskRoot(const Context&, const Env& env) {
  if (env.Config.TaskRoot.empty()) return result("task_root", StatusWarn, "no task folder root is configured");
  Check c = checkFolderRoot(env.Config.TaskRoot, "task folder root");
  if (c.Status != StatusOK) return c;
  if (!env.Config.OrgRoot.empty()) {
    c = checkFolderRoot(env.Config.OrgRoot, "organizations folder (next to task_root)");
    if (c.Status != StatusOK) return c;
  }
  return result("task_root", StatusOK, "the task folder root and the organizations folder are writable");
}

// ---- Default's probes ----

base::Result<std::vector<std::string>> runLines(const Context& ctx, std::string path, std::vector<std::string> args) {
  args.insert(args.begin(), path);
  auto run = TRY(base::RunCapture(ctx, {.Path = path, .Args = std::move(args)}));
  if (!run.Status.Success()) return base::New("doctor: program failed");
  std::vector<std::string> lines;
  std::string_view out = run.Stdout.Data;
  while (!out.empty()) {
    auto nl = out.find('\n');
    lines.emplace_back(out.substr(0, nl));
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return lines;
}

base::Result<std::vector<std::string>> procCommands() {
  DIR* d = ::opendir("/proc");
  if (!d) return base::Errno(errno);
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos) continue;
    auto comm = base::fs::ReadFile("/proc/" + std::string(n) + "/comm", 4096);
    if (!comm) continue;  // gone meanwhile
    names.push_back(trimTrailing(*comm, "\n"));
  }
  ::closedir(d);
  return names;
}

base::Result<std::string> lookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + std::string(name);
    auto st = base::fs::Stat(cand);
    if (st && st->IsRegular() && ::access(cand.c_str(), X_OK) == 0) return cand;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return base::New("doctor: not found on PATH");
}

base::Error linuxSandboxProbe(const Context& ctx, const std::string& backend) {
  if (backend == sandbox::BackendLandlock) {
    if (sandbox::LinuxProbe::Default().Get(ctx).LandlockABI > 0) return {};
    return base::New("doctor: Landlock unavailable");
  }
  std::string bwrap = sandbox::LinuxProbe::Default().Get(ctx).Bwrap;
  if (bwrap.empty()) return base::New("doctor: bubblewrap unavailable");
  auto run = TRY(base::RunCapture(ctx, {.Path = bwrap,
                                        .Args = {bwrap, "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/",
                                                 "--dev", "/dev", "--proc", "/proc", "--", "/bin/true"}}));
  if (!run.Status.Success()) return base::New("doctor: trial command failed");
  return {};
}

}  // namespace

bool Report::Failed() const {
  return std::any_of(Checks.begin(), Checks.end(), [](const Check& c) { return c.Status == StatusFail; });
}

base::json::Value ToJSON(const Check& c) {
  base::json::Value v = base::json::Value::object();
  v["id"] = c.ID;
  v["status"] = c.Status;
  v["message"] = c.Message;
  v["hint"] = c.Hint;
  return v;
}

base::json::Value ToJSON(const Report& r) {
  base::json::Value checks = base::json::Value::array();
  for (const auto& c : r.Checks) checks.push_back(ToJSON(c));
  base::json::Value v = base::json::Value::object();
  v["checks"] = std::move(checks);
  return v;
}

std::string Text(const Report& r) {
  std::string out;
  for (const auto& c : r.Checks) {
    out += fmt::format("[{:<4}] {:<17} {}\n", c.Status, c.ID, c.Message);
    if (!c.Hint.empty() && c.Status != StatusOK) out += fmt::format("       {:<17} -> {}\n", "", c.Hint);
  }
  return out;
}

base::Result<std::vector<std::string>> UserUnits() {
  std::string dir;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    dir = std::string(x) + "/systemd/user";
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    dir = std::string(h) + "/.config/systemd/user";
  } else {
    return base::New("doctor: no home folder");
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::Errno(errno);
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  return names;
}

Env Default(const config::Config& cfg) {
  Env env;
  env.Config = cfg;
  env.APIEnv = std::string(config::APIEnv);
  env.Platform = std::string(executor::executorOS());
  env.Arch = std::string(executor::executorArch());
  if (auto t = base::http::NewCurlTransport({.Proxy = sysproxy::EnvironmentProxy()})) env.HTTP = *t;
  env.Secrets = keychain::Open(keychain::ServiceName(), cfg.CredentialStore, cfg.DataDir);
  env.LookPath = lookPath;
  env.Exe = []() -> base::Result<std::string> {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return base::Errno(ec.value());
    return p.string();
  };
  env.DialService = [sock = cfg.SocketPath()](const Context& ctx) -> base::Result<std::string> {
    auto c = TRY(ipc::Client::Dial(ctx, sock, ipc::ClientDoctor));
    std::string cls = c->Class();
    (void)c->Close();
    return cls;
  };
  bool mac = env.Platform == "darwin";
  env.Processes = [mac](const Context& ctx) -> base::Result<std::vector<std::string>> {
    if (mac) return runLines(ctx, "/bin/ps", {"-axo", "comm="});
    return procCommands();
  };
  env.Launchd = [mac](const Context& ctx) -> base::Result<std::vector<std::string>> {
    if (mac) return runLines(ctx, "/bin/launchctl", {"list"});
    return UserUnits();
  };
  if (!mac) env.LinuxSandbox = sandbox::LinuxBackend(Context::Background());
  env.Sandbox = [mac, backend = env.LinuxSandbox](const Context& ctx) -> base::Error {
    if (!mac) return linuxSandboxProbe(ctx, backend);
    auto run = TRY(base::RunCapture(
        ctx, {.Path = "/usr/bin/sandbox-exec",
              .Args = {"/usr/bin/sandbox-exec", "-p", "(version 1)(allow default)", "/usr/bin/true"}}));
    if (!run.Status.Success()) return base::New("doctor: sandbox-exec failed");
    return {};
  };
  env.SessionTemp = [] {
    const uid_t me = ::geteuid();
    base::Error err = sandbox::CheckTempRoot(sandbox::PreferredTempRoot(me), me, false);
    // Not made yet: the service makes it.
    return base::Is(err, base::Errno(ENOENT)) ? base::Error() : err;
  };
  env.OSVersion = [mac](const Context& ctx) -> base::Result<std::string> {
    if (mac) {
      auto lines = TRY(runLines(ctx, "/usr/sbin/sysctl", {"-n", "kern.osproductversion"}));
      if (lines.empty()) return base::New("doctor: no version");
      return lines.front();
    }
    struct utsname u {};
    if (::uname(&u) != 0) return base::Errno(errno);
    return std::string(u.release);
  };
  env.FreeBytes = [](const std::string& path) -> base::Result<uint64_t> {
    struct statfs s {};
    if (::statfs(path.c_str(), &s) != 0) return base::Errno(errno);
    return static_cast<uint64_t>(s.f_bavail) * static_cast<uint64_t>(s.f_bsize);
  };
  env.Proxy = [](const Context& ctx) { return sysproxy::Current(ctx); };
  env.ServiceProxy = [](const Context& ctx) { return sysproxy::Background(ctx); };
  return env;
}

std::vector<Check> Run(const Context& ctx, const Env& env) {
  using Fn = Check (*)(const Context&, const Env&);
  static constexpr Fn checks[] = {checkOS,      checkBinary, checkEnvironment, checkProxy,    checkAPI,
                                  checkExecutor, checkService, checkPairing,   checkStore,    checkSandbox,
                                  checkExecutors, checkSessionRoot, checkTaskRoot};
  static_assert(std::size(checks) == std::size(CheckIDs));
  std::vector<Check> out;
  out.reserve(std::size(checks));
  for (size_t i = 0; i < std::size(checks); i++) {
    auto [cctx, cancel] = base::WithTimeout(ctx, env.CheckTimeout);
    Check c;
    try {
      c = checks[i](cctx, env);
    } catch (const std::exception&) {
      // A probe that throws is a probe that failed.
      c = result(CheckIDs[i], StatusFail, "the check could not run");
    }
    cancel();
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace ostrel::doctor
