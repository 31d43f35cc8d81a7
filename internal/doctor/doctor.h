// The doctor: thirteen read-only checks of this computer for what keeps the
// service from working, each a status word ("ok", "warn" or "fail"), a
// message and a hint. The doctor command prints them; the service puts them
// into a diagnostics bundle; the updater reads the new program's store check.
//
//   auto env = doctor::Default(cfg);               // every field replaceable
//   doctor::Report r{doctor::Run(ctx, env)};       // always 13 checks, in order
//   std::cout << doctor::Text(r);  if (r.Failed()) exit(1);
//
// Every check runs under its own limit (6 s) and never raises an error: a
// failed probe becomes a warn or fail result. Only looking at the state
// lock takes it (and releases it at once).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"
#include "base/json_fwd.h"
#include "internal/config/config.h"
#include "internal/keychain/keychain.h"
#include "internal/sysproxy/sysproxy.h"

namespace ostrel::doctor {

inline constexpr std::string_view StatusOK = "ok";
inline constexpr std::string_view StatusWarn = "warn";
inline constexpr std::string_view StatusFail = "fail";

// The check ids, in the order Run reports them.
inline constexpr std::string_view CheckIDs[] = {"os",       "binary",  "environment", "proxy",        "network.api",
                                                "network.executor", "service", "pairing", "store", "sandbox",
                                                "executors", "session_root", "task_root"};

// The other executor daemon of the product family.
inline constexpr std::string_view OtherExecutor = "qevd";

struct Check {
  std::string ID;
  std::string Status;
  std::string Message;
  std::string Hint;  // always present in JSON; "" for none
};

struct Report {
  std::vector<Check> Checks;
  bool Failed() const;
};

// {"id","status","message","hint"} and {"checks":[...]}.
base::json::Value ToJSON(const Check& c);
base::json::Value ToJSON(const Report& r);
// The text layout: one "[%-4s] %-17s %s" line per check, and a hint line
// ("       %-17s -> %s", the first value empty) when a check that is not ok
// has a hint.
std::string Text(const Report& r);

// Everything the checks read.
struct Env {
  config::Config Config;
  std::string APIEnv;  // "production" or "staging"
  // Sends the network checks' requests; each gets HTTPTimeout in all.
  std::shared_ptr<base::http::Transport> HTTP;
  base::Duration HTTPTimeout = std::chrono::seconds(5);
  std::shared_ptr<keychain::Secrets> Secrets;
  // A program name searched along PATH.
  std::function<base::Result<std::string>(std::string_view name)> LookPath;
  // This program's file.
  std::function<base::Result<std::string>()> Exe;
  // Connects and greets the service, and answers the class it gave.
  std::function<base::Result<std::string>(const base::Context&)> DialService;
  // The command names of the running processes, one a line.
  std::function<base::Result<std::vector<std::string>>(const base::Context&)> Processes;
  // The background registrations (the launchd job list on darwin, the
  // user's systemd unit files on linux), one a line.
  std::function<base::Result<std::vector<std::string>>(const base::Context&)> Launchd;
  // Runs a trial command in the sandbox; an error when it cannot.
  std::function<base::Error(const base::Context&)> Sandbox;
  // Checks the session temporary root this user's commands would get; an
  // error when that name is refused (another user's, a link, not private).
  std::function<base::Error()> SessionTemp;
  // "bwrap", "landlock" or "": the Linux backend that would be used.
  std::string LinuxSandbox;
  // The system's version text: the product version on darwin, the kernel
  // release on linux.
  std::function<base::Result<std::string>(const base::Context&)> OSVersion;
  // Free bytes of the file system holding a path.
  std::function<base::Result<uint64_t>(const std::string&)> FreeBytes;
  std::function<sysproxy::Decision(const base::Context&)> Proxy;
  // The decision of a service started at login; empty in the service's own run.
  std::function<sysproxy::Decision(const base::Context&)> ServiceProxy;
  // "darwin" or "linux"; the host's by default.
  std::string Platform;
  // The processor word of this build ("amd64", "arm64").
  std::string Arch;
  base::Duration CheckTimeout = std::chrono::seconds(6);
};

// The environment of this process for cfg.
Env Default(const config::Config& cfg);

// Runs the 13 checks in order, each under its own CheckTimeout.
std::vector<Check> Run(const base::Context& ctx, const Env& env);

// The folder's user unit files on linux ($XDG_CONFIG_HOME/systemd/user,
// else ~/.config/systemd/user); an error when it cannot be listed.
base::Result<std::vector<std::string>> UserUnits();

}  // namespace ostrel::doctor
