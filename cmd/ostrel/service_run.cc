#include "cmd/ostrel/service_run.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/net/http.h"
#include "base/signals.h"
#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/doctor.h"
#include "cmd/ostrel/tree.h"
#include "internal/config/config.h"
#include "internal/keychain/keychain.h"
#include "internal/obs/daily.h"
#include "internal/obs/log.h"
#include "internal/obs/redact.h"
#include "internal/obs/terminal.h"
#include "internal/service/service.h"
#include "internal/sysproxy/sysproxy.h"
#include "internal/version/version.h"

namespace ostrel::cmd {

std::string ExitPhrase(int status, const base::Error& err) {
  switch (status) {
    case service::StatusFailed:
      // The cause goes with the phrase: a start that fails says why.
      if (!err || err.message() == service::ErrServiceFailed.message()) return "service failed";
      if (base::Is(err, service::ErrServiceFailed)) return err.message();
      return "service failed: " + err.message();
    case service::StatusNotPaired:
      return "not paired";
    case service::StatusLocked:
      return service::LockedPhrase(err);
    case service::StatusCredentialLocked:
      return "credential locked";
    case service::StatusRestart:
      return "restarting";
    default:
      return "";
  }
}

namespace {

// Only the exact value "launchd" counts.
bool underLaunchd() {
  const char* sup = std::getenv("OSTREL_SUPERVISOR");
  return sup && std::string_view(sup) == "launchd";
}

void prepareProcess() {
#if defined(__GLIBC__)
  // glibc gives threads that allocate at once arenas of their own, up to
  // eight per core, each keeping its freed memory; the service's threads
  // mostly wait, so two shared arenas serve them with less held memory.
  // Set before any thread of the service exists.
  (void)::mallopt(M_ARENA_MAX, 2);
#endif
  // libcurl's rtmp and LDAP support bring gnutls, whose library constructor
  // starts it up in full (priority files, PKCS#11 modules), although both
  // start it themselves when used and the service uses neither. So the
  // service opens libcurl here, while it has no other thread to read the
  // environment, with that implicit start switched off, and leaves the
  // environment as it found it.
  constexpr const char* noImplicitInit = "GNUTLS_NO_IMPLICIT_INIT";
  const bool had = std::getenv(noImplicitInit) != nullptr;
  if (!had) ::setenv(noImplicitInit, "1", 1);
  (void)base::http::LoadCurl();
  if (!had) ::unsetenv(noImplicitInit);
}

// The service's options from the configuration, logging to log.
service::Options serviceOptions(Env& e, const config::Config& cfg, obs::Logger& log) {
  service::Options o{.DataDir = cfg.DataDir,
                     .WorkRoot = cfg.WorkRoot,
                     .SessionFilesRoot = cfg.SessionFilesRoot,
                     .RunDir = cfg.RunDir,
                     .TaskRoot = cfg.TaskRoot,
                     .OrgRoot = cfg.OrgRoot,
                     .LogDir = cfg.LogDir,
                     .SocketPath = cfg.SocketPath(),
                     .ProductAPI = cfg.ProductAPI,
                     .APIEnv = std::string(config::APIEnv),
                     .BaseURL = cfg.QEVBaseURL,
                     .ExecutorWSURL = cfg.ExecutorWSURL,
                     .Version = std::string(version::Version),
                     .TrustedDesktopExecutables = cfg.TrustedDesktopExecutables,
                     .LocalConfirmation = cfg.LocalConfirmation,
                     .MachineScopedToken = cfg.MachineScopedToken,
                     .SrtWinPath = cfg.SrtWinPath,
                     .LocalBrain = cfg.LocalBrain,
                     .BrainRuntimeDir = cfg.BrainRuntimeDir,
                     .BrainMaxTurns = cfg.BrainMaxTurns,
                     .CuaDriverPath = cfg.CuaDriverPath,
                     .MediaOrigins = cfg.MediaOrigins,
                     .Secrets = e.App.Secrets(cfg),
                     .FileCredentials = cfg.CredentialStore == keychain::FileStoreName,
                     .IsolatedDesktopData = cfg.IsolatedDesktopData,
                     .Log = &log};
  o.Doctor = ServiceDoctor(cfg);
  return o;
}

base::Error runService(const base::Context&, Env& e, bool desktop) {
  const bool quiet = desktop || underLaunchd();
  auto finish = [&](int status, const base::Error& err) -> base::Error {
    if (!quiet) {
      auto p = ExitPhrase(status, err);
      if (!p.empty()) (void)e.Err->Write(p + "\n");
    }
    return status == 0 ? base::Error{} : ExitOnly(status);
  };
  prepareProcess();
  // The stop signals are read by the signal task; this runs before any
  // thread of the service exists.
  if (auto err = base::InitSignals()) return finish(service::StatusFailed, err);

  // The configuration, the folders and the daily log.
  auto cfg = e.App.LoadConfig();
  if (!cfg) return finish(service::StatusFailed, cfg.error());
  if (auto err = config::EnsureDirs(*cfg)) return finish(service::StatusFailed, err);
  auto daily = obs::OpenDaily(cfg->LogDir, {.BufferBytes = obs::DefaultBufferBytes});
  if (!daily) return finish(service::StatusFailed, daily.error());
  std::shared_ptr<obs::Writer> out = *daily;
  if (!quiet) {
    // A person at a terminal reads one line per record; the daily file and
    // any other standard error keep the JSON lines.
    std::shared_ptr<obs::Writer> shown = LogWriter(e.Err);
    if (!e.JSON && e.App.IsTerminal && e.App.IsTerminal(2)) shown = std::make_shared<obs::TerminalWriter>(shown);
    out = std::make_shared<obs::TeeWriter>(std::vector<std::shared_ptr<obs::Writer>>{*daily, shown});
  }
  // At info level whatever -v said.
  obs::Logger log = obs::New(out, obs::Level::Info);

  // No keychain prompt may ever appear in desktop mode.
  if (desktop) {
    if (auto err = keychain::DisableInteraction()) {
      log.Error("unable to configure noninteractive keychain access", {{"err_kind", obs::ErrKind(err)}});
      (void)(*daily)->Close();
      return finish(service::StatusFailed, err);
    }
  }
  const ServiceRunner& runner = desktop ? e.App.RunDesktop : e.App.RunService;

  // The system proxy; its decision is not used further.
  (void)sysproxy::Apply(base::Context::Background(), {.Log = &log});

  service::Options o = serviceOptions(e, *cfg, log);
  // Run, then close the daily log.
  ServiceOutcome r = runner(base::Context::Background(), o);
  (void)(*daily)->Close();
  // The phrase, with the pid for status 5 and the cause for status 1.
  return finish(r.Status, r.Err);
}

}  // namespace

void AddServiceRunCommand(Tree& t, CLI::App& service) {
  auto desktop = std::make_shared<bool>(false);
  CLI::App* c = t.Command(
      service, "run", "Run the local service in the foreground", NoArgs,
      [desktop](const base::Context& ctx, Env& e, const Args&) { return runService(ctx, e, *desktop); },
      /*wrapped=*/false);
  c->add_flag("--desktop", *desktop, "run only while the desktop permits local execution");
}

}  // namespace ostrel::cmd
