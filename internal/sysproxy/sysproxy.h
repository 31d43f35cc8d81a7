// The process's proxy decision. A service started at login does not inherit
// the proxy variables of a person's shell, so at start the program decides
// once which proxy its connections use: the proxy variables already in the
// environment, else (on darwin) the fixed proxies of the system network
// settings, else none. Apply writes the system proxies into the environment
// as the standard variables and logs the decision; EnvironmentProxy is the
// per-request proxy hook of the program's outbound clients.
//
//   auto d = sysproxy::Apply(ctx, {.Log = &log});   // main task, before any thread
//   curlOpts.Proxy = sysproxy::EnvironmentProxy();
//   std::cout << sysproxy::Routes(sysproxy::Current(ctx)) << "\n";
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"

namespace ostrel::obs {
class Logger;
}

namespace ostrel::sysproxy {

inline const base::Error ErrNotDictionary = base::New("sysproxy: not a proxy dictionary");

inline constexpr std::string_view SourceEnvironment = "environment";
inline constexpr std::string_view SourceSystem = "system";
inline constexpr std::string_view SourceDirect = "direct";

inline constexpr std::string_view ReasonNone = "none";
inline constexpr std::string_view ReasonUnreadable = "unreadable";
inline constexpr std::string_view ReasonPAC = "pac";

// The six names that count as proxy variables, in the order they are asked.
inline constexpr std::string_view proxyVars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                                 "http_proxy",  "ALL_PROXY",   "all_proxy"};

// What the system settings say.
struct Settings {
  std::string HTTP;   // "host:port" of an enabled, usable proxy, else ""
  std::string HTTPS;
  std::string SOCKS;
  std::vector<std::string> Exceptions;  // the bypass list, in its order
  bool PAC = false;                     // automatic configuration or discovery is on
};

struct Decision {
  std::string Source;  // "environment", "system" or "direct"
  std::string Reason;  // for "direct": "none", "unreadable" or "pac"
  std::string HTTPS;   // shown form; "" when HTTPS connections go direct
  std::string HTTP;
  bool PACIgnored = false;
  std::map<std::string, std::string> Vars;  // written by Apply; only for "system"
};

// Reads one environment variable ("" when unset).
using EnvReader = std::function<std::string(std::string_view name)>;
// Reads the system proxy settings: the settings program's standard output.
using SettingsReader = std::function<base::Result<std::string>(const base::Context&)>;

struct Options {
  // "darwin" or "linux"; empty is the host. Only darwin has system settings.
  std::string Platform;
  // The settings program, run with the one argument "--proxy".
  std::string SettingsProgram = "/usr/sbin/scutil";
  base::Duration ReadTimeout = std::chrono::seconds(3);
  // Apply logs its decision here when set.
  obs::Logger* Log = nullptr;
};

// Decides, writes Vars into the process environment, records and logs the
// decision. It changes the environment: run it on the main task before any
// other thread starts.
Decision Apply(const base::Context& ctx, const Options& opts = {});
// The applied decision, or a fresh one (nothing written or logged).
Decision Current(const base::Context& ctx, const Options& opts = {});
// The decision a service started at login, with an empty environment, would make.
Decision Background(const base::Context& ctx, const Options& opts = {});

// The pure decision with its sources passed in.
Decision Decide(const base::Context& ctx, std::string_view platform, const EnvReader& env,
                const SettingsReader& readSettings);

// Parses the settings program's output.
base::Result<Settings> Parse(std::string_view output);

// "HTTPS through <p>" or "HTTPS directly", ", ", then the same for HTTP.
std::string Routes(const Decision& d);

// Runs the settings program with "--proxy" under opts.ReadTimeout.
base::Result<std::string> readSystem(const base::Context& ctx, const Options& opts);
// "host:port" (IPv6 hosts bracketed), or "" for an unusable host or port.
std::string hostPort(std::string_view host, std::string_view port);
// The bypass list: the loopback names, then each usable exception once.
std::string noProxy(const std::vector<std::string>& exceptions);
// A proxy value without its credentials: "host:port", "socks5://host:port",
// "(set)" when it does not parse, "" when empty.
std::string shown(std::string_view raw);
void logDecision(const obs::Logger& log, const Decision& d);

// The per-request proxy of the program's outbound clients, decided from the
// proxy variables, read once at first use (env replaces the process
// environment, for tests): https requests take HTTPS_PROXY or https_proxy,
// http requests HTTP_PROXY or http_proxy (a value without a scheme is
// "http://"); loopback hosts and hosts matched by NO_PROXY or no_proxy go
// direct. ALL_PROXY is not used, so that Routes tells the truth.
std::function<base::Result<std::string>(const base::http::Request&)> EnvironmentProxy(EnvReader env = {});

}  // namespace ostrel::sysproxy
