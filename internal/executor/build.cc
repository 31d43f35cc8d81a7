// Build: one filled Options record into a runner that is ready to connect.
#include <string>

#include "base/cleanup.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/executor/runner.h"
#include "internal/executor/steps.h"
#include "internal/sysproxy/sysproxy.h"
#include "internal/version/version.h"
#include "qev-executor-sdk/process/process_capability.h"
#include "qev-executor-sdk/sessionfiles/session_files.h"

namespace ostrel::executor {

namespace {

constexpr std::string_view machineTokenItem = "machine_token";
// Sessions of the cloud's brain, beside the local agent's turns.
constexpr int cloudSessions = 16;

// The transport that clears FollowRedirects on every request.
class noRedirects final : public base::http::Transport {
 public:
  explicit noRedirects(std::shared_ptr<base::http::Transport> next) : next_(std::move(next)) {}
  base::Result<base::http::Response> Do(const base::Context& ctx, base::http::Request req) override {
    req.FollowRedirects = false;
    return next_->Do(ctx, std::move(req));
  }
  void CloseIdleConnections() override { next_->CloseIdleConnections(); }

 private:
  std::shared_ptr<base::http::Transport> next_;
};

// The process's own HTTP transport: libcurl, each request's proxy decided
// from the proxy variables. One for the whole process, so its connections
// are reused across passes.
base::Result<std::shared_ptr<base::http::Transport>> defaultTransport() {
  static const base::Result<std::shared_ptr<base::http::Transport>> t =
      base::http::NewCurlTransport({.Proxy = sysproxy::EnvironmentProxy()});
  return t;
}

// The terminal host of the SDK as the runner holds it.
class terminals final : public TerminalHost {
 public:
  explicit terminals(std::shared_ptr<qevexecutor::Terminals> t) : t_(std::move(t)) {}
  qevexecutor::Capability Capability() override { return t_->Capability(); }
  std::optional<int> CloseTerminal(const std::string& id, const std::string& reason) override {
    return t_->CloseTerminal(id, reason);
  }
  void Close() override { t_->Close(); }

 private:
  std::shared_ptr<qevexecutor::Terminals> t_;
};

// The executor client as the runner and the service see it.
class sdkClient final : public CloudClient, public ConnectionStateReader, public SessionContexts {
 public:
  explicit sdkClient(std::shared_ptr<qevexecutor::Client> c) : c_(std::move(c)) {}
  base::Result<qevexecutor::ExecutorRegisterResult> Start(const base::Context& ctx) override { return c_->Start(ctx); }
  base::Error Stop(const base::Context& ctx, std::string_view reason) override { return c_->Stop(ctx, reason); }
  std::shared_ptr<qevexecutor::Signal> Done() const override { return c_->Done(); }
  base::Error Err() const override { return c_->Err(); }
  std::string State() const override { return std::string(qevexecutor::StateName(c_->State())); }
  base::Result<qevexecutor::SessionContext> SessionContext(const base::Context& ctx,
                                                           std::string_view processID) override {
    return c_->SessionContext(ctx, processID);
  }
  base::Result<qevexecutor::SessionContext> SessionContextByID(const base::Context& ctx,
                                                               std::string_view sessionID) override {
    return c_->SessionContextByID(ctx, sessionID);
  }

 private:
  std::shared_ptr<qevexecutor::Client> c_;
};

bool processEnabled(const base::json::Value& p) {
  if (!p.is_object()) return false;
  auto it = p.find("enabled");
  return it != p.end() && it->is_boolean() && it->get<bool>();
}

bool flag(const base::json::Value& p, std::string_view key) {
  if (!p.is_object()) return false;
  auto it = p.find(key);
  return it != p.end() && it->is_boolean() && it->get<bool>();
}

// The process record of a computer that runs no commands.
base::json::Value disabledProcess() {
  return base::json::Value{{"enabled", false},       {"max_processes", 0},   {"buffer_bytes", 0},
                           {"pty", false},           {"file_transfer", false}, {"git_credentials", false},
                           {"package_install", false}, {"consent_wait_ms", 0}, {"write_approval", false}};
}

}  // namespace

bool denySecretEnv(std::string_view name) {
  if (name == "OSTREL_PID_SOCK") return true;
  std::string upper = base::ToUpperASCII(name);
  for (std::string_view word : {"TOKEN", "SECRET", "PASSWORD", "KEY"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

base::Result<std::string> takeToken(const std::shared_ptr<Secrets>& secrets) {
  if (!secrets) return ErrNotPaired;
  auto got = secrets->Get(base::Context::Background(), machineTokenItem);
  if (!got) return base::Is(got.error(), ErrNotPaired) ? ErrNotPaired : ErrCredentialLocked;
  if (got->empty()) return ErrNotPaired;
  std::string token(got->Reveal());
  got->Wipe();
  return token;
}

std::shared_ptr<base::http::Transport> refuseRedirect(std::shared_ptr<base::http::Transport> next) {
  return std::make_shared<noRedirects>(std::move(next));
}

std::string_view executorOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
#error "an executor runs on macOS or Linux"
#endif
}

std::string_view executorArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
#error "an executor runs on amd64 or arm64"
#endif
}

base::Error checkCaps(const qevexecutor::Capabilities& caps, const Options& o) {
  bool ok = caps.ComputerUse == (o.Brain.ComputerUse != nullptr);
  ok = ok && caps.MCP.is_null() && caps.Shell && !caps.Shell->Enabled && caps.Files && !caps.Files->Enabled;
  if (o.NoCommands) {
    ok = ok && caps.Process.is_object() && !processEnabled(caps.Process) && caps.SessionFiles.is_null();
  } else {
    ok = ok && processEnabled(caps.Process) && flag(caps.Process, "file_transfer") == (o.Transfer != nullptr) &&
         !flag(caps.Process, "package_install") && !flag(caps.Process, "git_credentials");
    if (ok && o.Files) {
      const auto& sf = caps.SessionFiles;
      auto root = sf.is_object() ? sf.find("root") : sf.end();
      ok = root != sf.end() && root->is_string() && root->get<std::string>() == o.Files->Root();
    }
  }
  return ok ? base::Error() : detail::errCaps;
}

Runner::Runner(Options o, obs::Logger log) : opts_(std::move(o)), log_(std::move(log)) {}

Runner::~Runner() {
  // The client's tasks call into the core and the runner: they end first.
  if (client_) (void)client_->Stop(base::Context::Background(), "runner released");
  releaseBuilt();
  sdkClient_.reset();
  client_.reset();
}

void Runner::releaseBuilt() {
  if (released_) return;
  released_ = true;
  if (terms_) terms_->Close();
  if (brain_) (void)brain_->Close();
  if (core_) core_->Close();
}

std::shared_ptr<executor::SessionContexts> Runner::SessionContexts() const {
  return std::dynamic_pointer_cast<executor::SessionContexts>(client_);
}

base::Result<std::unique_ptr<Runner>> Build(Options o) {
  // Without a credential nothing is logged and nothing made.
  obs::Logger log = o.Log ? *o.Log : obs::Logger();
  std::string token = TRY(takeToken(o.Secrets));
  // The text that held the secret is wiped on every way out.
  base::Cleanup wipe([&token] {
    std::fill(token.begin(), token.end(), '\0');
    token.clear();
  });
  if (!version::Valid(o.Version)) {
    logOp(log, "start", "fail", "", "version", 1, 0, 0);
    return base::New("executor: version must be MAJOR.MINOR.PATCH or 0.0.0-dev");
  }
  if (o.MachineScopedToken && o.MachineID.empty()) {
    logOp(log, "start", "fail", "", "machine_id", 1, 0, 0);
    return ErrNotPaired;
  }
  // The runner keeps the service's transfer hook; the process capability
  // gets it behind the gate.
  std::unique_ptr<Runner> r(new Runner(std::move(o), std::move(log)));
  std::shared_ptr<qevexecutor::SessionFileTransferer> transfer = r->opts_.Transfer;
  TRY(r->build(std::move(transfer), token));
  return r;
}

base::Error Runner::build(std::shared_ptr<qevexecutor::SessionFileTransferer> serviceTransfer,
                          const std::string& token) {
  if (serviceTransfer) gate_ = transferGate(serviceTransfer);
  std::shared_ptr<qevexecutor::FileTransferer> transfer = gate_;
  if (opts_.ScreenControl) control_ = newControlWatch(opts_, clock());
  TRY(makeCore());
  base::Error err = registerCapabilities(transfer);
  auto caps = err ? base::Result<qevexecutor::Capabilities>(err) : advertisedCapabilities();
  if (!caps) {
    releaseBuilt();
    return caps.error();
  }
  BrainApplied applied = startLocalBrain(*caps);
  if (base::Error failed = makeClient(token, *caps, applied)) {
    releaseBuilt();
    return failed;
  }
  if (brain_) serveBrain(applied);
  if (core_->Attach("cloud", sdkClient_)) {
    releaseBuilt();
    sdkClient_.reset();
    return base::New("executor: attach failed");
  }
  servePlatformTools(*sdkClient_);
  client_ = std::make_shared<sdkClient>(sdkClient_);
  return {};
}

base::Error Runner::makeCore() {
  const Options& o = opts_;
  // The brain's old outputs go before the core takes the folder.
  std::string outputDir = brainOutputDir(o.DataDir);
  pruneBrainOutput(outputDir);
  // The cloud's own sessions, plus one per local turn.
  int coreTotal = o.Brain.Enabled ? maxTurnsOf(o.Brain) + cloudSessions : cloudSessions;
  std::shared_ptr<qevexecutor::ComputerUseBackend> computer;
  if (o.Brain.ComputerUse) computer = sessionComputer(o.Brain.ComputerUse);
  std::function<base::Result<qevexecutor::ComputerVisionAnswer>(const base::Context&,
                                                                const qevexecutor::ComputerVisionQuery&)>
      vision;
  if (o.Brain.ComputerUse && o.Brain.Model) vision = computerVision();
  qevexecutor::CoreOptions co{
      .WorkRoot = o.WorkRoot,
      .MaxSessions = coreTotal,
      .MaxSessionsPerBrain = cloudSessions,
      .ComputerUse = std::move(computer),
      .AdvertiseBrowserUse = true,
      .ComputerVision = std::move(vision),
      .DenyEnv = denySecretEnv,
      .Launch = [this](const base::Context& ctx, const qevexecutor::LaunchRequest& req) { return launch(ctx, req); },
      .FileAccess = [this](const base::Context& ctx,
                           const qevexecutor::FileAccessRequest& req) { return fileAccess(ctx, req); },
      .OutsideFiles = true,
      .ToolOutputDir = outputDir,
      .OnLog = sdkLog(log_),
  };
  auto core = qevexecutor::NewCore(std::move(co));
  if (!core) {
    // The core's own error may name folders: it stays out.
    logOp(log_, "start", "fail", "", "core", 1, 0, 0);
    return base::New("executor: core setup failed");
  }
  core_ = *core;
  return {};
}

base::Error Runner::registerCapabilities(const std::shared_ptr<qevexecutor::FileTransferer>& transfer) {
  const Options& o = opts_;
  if (o.Store && o.StopRevokedSession) {
    core_->SetFileCommitHook([this](const base::Context& ctx, const std::string& sessionID,
                                    const std::function<base::Error()>& commit) {
      return commitSessionFile(ctx, sessionID, commit);
    });
    qevexecutor::Capability revoke{
        .UnscopedMethods = {{"session.revoke", [this](const base::Context& ctx, const qevexecutor::Request& req) {
                               return revokeSession(ctx, req);
                             }}}};
    TRY(core_->Register(std::move(revoke)));
  }
  if (!o.NoCommands) {
    bool writeApproval = o.BashWriteApproval && o.Admit && o.Prepare;
    base::Duration consent{0};
    if (o.ScreenCommands && o.DesktopPrivacyOwner) consent += screenCommandTimeout;
    if (writeApproval) consent += BashWriteApprovalTimeout;
    qevexecutor::ProcessOptions po{
        .Launch = [this](const base::Context& ctx, const qevexecutor::LaunchRequest& req) { return launch(ctx, req); },
        .FileTransfer = transfer,
        .ConsentWait = consent,
        .BashWriteApproval = writeApproval,
        .SessionFiles = o.Files,
    };
    if (core_->Register(qevexecutor::NewProcessCapability(*core_, std::move(po))))
      return base::New("executor: process capability failed");
    terms_ = newTerminals();
    if (core_->Register(terms_->Capability())) return base::New("executor: terminal capability failed");
  }
  if (!o.DataDir.empty() && installSkills()) return base::New("executor: skill install capability failed");
  return {};
}

base::Result<qevexecutor::Capabilities> Runner::advertisedCapabilities() {
  const Options& o = opts_;
  qevexecutor::Capabilities caps = core_->Capabilities();
  if (o.WorkspaceReadRecovery && !o.NoCommands && o.ReadWorkspaceFile && o.WriteWorkspaceFile) {
    caps.WorkspaceReadRecovery = true;
  } else {
    caps.WorkspaceReadRecovery = nullptr;
  }
  if (o.NoCommands) {
    caps.Process = disabledProcess();
    caps.SessionFiles = nullptr;
  }
  // The core's own shell, file tools and MCP support are never offered: the
  // process capability and the platform file tools take their place.
  caps.MCP = nullptr;
  caps.LocalMCP = deviceMCPServed(o);
  caps.Shell = qevexecutor::ShellCapability{.Enabled = false};
  caps.Files = qevexecutor::FilesCapability{.Enabled = false};
  TRY(checkCaps(caps, o));
  return caps;
}

BrainApplied Runner::startLocalBrain(const qevexecutor::Capabilities& caps) {
  std::shared_ptr<qevexecutor::BrainHost> host;
  brain::Status status;
  BrainApplied applied;
  startBrain(&host, &status, &applied);
  brain_ = std::move(host);
  logBrain(log_, status);
  applied.ComputerUse = caps.ComputerUse;
  if (opts_.Brain.OnApplied) opts_.Brain.OnApplied(applied);
  if (opts_.Brain.OnStatus) opts_.Brain.OnStatus(status);
  return applied;
}

base::Error Runner::makeClient(const std::string& token, const qevexecutor::Capabilities& caps,
                               const BrainApplied& applied) {
  const Options& o = opts_;
  auto base = defaultTransport();
  if (!base) return base::New("executor: client setup failed");
  std::shared_ptr<base::http::Transport> transport = *base;
  if (o.WrapTransport) {
    if (auto wrapped = o.WrapTransport(transport)) transport = std::move(wrapped);
  }
  auto httpClient = refuseRedirect(std::make_shared<RegistrationTransport>(std::move(transport)));
  // Without a machine-scoped credential the client finds no machine id,
  // whatever the environment holds; the environment itself is left alone.
  qevexecutor::Options client{
      .EnvironmentKey = token,
      .MachineID = o.MachineScopedToken ? o.MachineID : std::string(),
      .Executor = {.Name = "ostrel",
                   .OS = std::string(executorOS()),
                   .Arch = std::string(executorArch()),
                   .Version = o.Version},
      .Capabilities = caps,
      .BaseURL = o.BaseURL,
      .WSURL = o.ExecutorWSURL,
      .Dial = watchDial(registrationDialer(qevexecutor::WebSocketDialer({}))),
      .HTTPClient = httpClient,
      .OnLog = clientLog(),
      .Clock = o.Clock,
      .LookupEnv = [](std::string_view name) -> std::optional<std::string> {
        if (name == "QEV_MACHINE_ID") return std::nullopt;
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
      },
  };
  // Before the client exists, so every control connection sees it.
  if (brain_) busy_ = newBusyWatch(applied.MaxTurns);
  auto made = qevexecutor::NewClient(std::move(client));
  // The client's own error may repeat what it was given: it stays out.
  if (!made) return base::New("executor: client setup failed");
  sdkClient_ = *made;
  // Serving a handler cannot fail.
  if (o.ScreenLive) sdkClient_->ServeScreenLive(o.ScreenLive);
  if (o.ScreenControl) sdkClient_->ServeDesktopControl(o.ScreenControl);
  return {};
}

std::shared_ptr<TerminalHost> Runner::newTerminals() {
  std::vector<std::string> env;
  for (const std::string& entry : processEnviron()) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (!denySecretEnv(name)) env.push_back(entry);
  }
  auto t = qevexecutor::NewTerminals({
      .Env = std::move(env),
      .DenyEnv = denySecretEnv,
      .Launch = [this](const base::Context& ctx, const qevexecutor::TerminalLaunchRequest& req) {
        return launchTerminal(ctx, req);
      },
      .OnLog = sdkLog(log_),
  });
  return std::make_shared<terminals>(std::move(t));
}

}  // namespace ostrel::executor
