#include "internal/service/wiring.h"

#include <cstdlib>
#include <mutex>

#include "base/fs.h"
#include "base/json.h"
#include "internal/executor/brain_start.h"
#include "internal/executor/runner.h"
#include "internal/brain/brain.h"
#include "internal/executor/turns.h"
#include "internal/keychain/bridge.h"
#include "internal/obs/readers.h"
#include "internal/obs/redact.h"
#include "internal/store/folders.h"
#include "internal/store/grants.h"
#include "internal/store/settings.h"

namespace ostrel::service {

namespace {

// A pass through the executor runner.
class RunnerPass final : public Running {
 public:
  explicit RunnerPass(std::unique_ptr<executor::Runner> r) : r_(std::move(r)) {}
  base::Error Run(const base::Context& ctx) override { return r_->Run(ctx); }

 private:
  std::unique_ptr<executor::Runner> r_;
};

}  // namespace

// The database as the peer checker's source of task process groups.
class DBGroups final : public ipc::PgidSource {
 public:
  explicit DBGroups(std::shared_ptr<store::DB> db) : db_(std::move(db)) {}
  base::Result<std::set<pid_t>> RegisteredPgids(const base::Context& ctx) override {
    return store::RegisteredPgids(*db_, ctx);
  }

 private:
  std::shared_ptr<store::DB> db_;
};

std::shared_ptr<ipc::PgidSource> dbGroups(std::shared_ptr<store::DB> db) {
  return std::make_shared<DBGroups>(std::move(db));
}

namespace {

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}


// The local model router as the executor's model router; it keeps the
// router alive while a pass uses it.
class RouterView final : public executor::ModelRouter {
 public:
  explicit RouterView(std::shared_ptr<intranet::Router> r) : r_(std::move(r)) {}
  std::string URL() const override { return r_->URL(); }
  void Header(const base::Context& ctx, base::http::Headers& h) const override { r_->Header(ctx, h); }

 private:
  std::shared_ptr<intranet::Router> r_;
};

}  // namespace

std::function<std::optional<base::json::Value>()> desktopStatus(std::shared_ptr<DesktopControl> lease) {
  if (!lease) return {};
  return [lease = std::move(lease)] { return lease->status(); };
}

std::function<base::Error(const base::Context&)> beforeUpdate(std::shared_ptr<Drain> drain, RPC* rpc) {
  return [drain = std::move(drain), rpc](const base::Context& ctx) -> base::Error {
    drain->hold();
    if (rpc->updateStatus(ctx).Busy) {
      drain->release();
      return updateBusy();
    }
    return {};
  };
}

std::function<bool()> fullAccessReader(std::shared_ptr<store::DB> db, obs::Logger log) {
  return [db = std::move(db), log = std::move(log)] {
    auto v = store::FullAccessAllowed(*db, base::Context::Background());
    if (!v) {
      log.Warn("full access setting", {{"event", "admission"}, {"err_kind", obs::ErrKind(v.error())}});
      return false;
    }
    return *v;
  };
}

std::string_view hostPlatform() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string orgRootBeside(std::string_view taskRoot) {
  std::string clean = base::fs::CleanPath(taskRoot);
  auto slash = clean.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : clean.substr(0, slash);
  return parent == "/" ? "/Organizations" : parent + "/Organizations";
}

base::Result<std::unique_ptr<Running>> DefaultConnect(LateContexts* late, executor::Options opts) {
  auto r = TRY(executor::Build(std::move(opts)));
  if (late) late->set(r->SessionContexts());
  return std::unique_ptr<Running>(std::make_unique<RunnerPass>(std::move(r)));
}

std::map<std::string, base::json::Value> diagConfig(const Options& o) {
  const char* sup = std::getenv("OSTREL_SUPERVISOR");
  return {
      {"product_api", base::json::Value(o.ProductAPI)},
      {"qev_base_url", base::json::Value(o.BaseURL)},
      {"executor_ws_url_set", base::json::Value(!o.ExecutorWSURL.empty())},
      {"trusted_desktop_executables_count",
       base::json::Value(static_cast<int64_t>(o.TrustedDesktopExecutables.size()))},
      {"supervisor", base::json::Value(std::string(sup ? sup : ""))},
  };
}

Wiring::~Wiring() {
  // The pairer's hooks point into the graph: its pollers end first.
  if (pairer_) pairer_->Close();
}

base::Result<std::unique_ptr<Wiring>> Wiring::New(std::shared_ptr<store::DB> db, const Options& o) {
  std::unique_ptr<Wiring> w(new Wiring());
  if (auto err = w->build(std::move(db), o)) {
    w->close();
    return err;
  }
  return w;
}

base::Error Wiring::applyOptions(std::shared_ptr<store::DB> db, const Options& o) {
  // Options defaults and the home folder.
  o_ = o;
  if (o_.OrgRoot.empty() && !o_.TaskRoot.empty()) {
    o_.OrgRoot = orgRootBeside(o_.TaskRoot);
  }
  home_ = o_.Home;
  if (home_.empty()) {
    const char* h = std::getenv("HOME");
    if (h) home_ = h;
  }
  if (home_.empty()) return ErrNoHome;
  clock_ = o_.Clock ? o_.Clock : &base::RealClock();
  if (o_.Log) log_ = *o_.Log;
  db_ = std::move(db);
  return {};
}

void Wiring::buildRunParts() {
  state_ = std::make_shared<RunState>(o_.Version, db_, *clock_, o_.Times.ProcessCountLimit);
  // Sandbox driver, with the host's platform word.
  box_ = o_.Sandbox;
  if (!box_) box_ = std::make_shared<sandbox::Seatbelt>(sandbox::Options{.Log = &log_, .Goos = std::string(hostPlatform())});
  // The credential store's folder on Linux: the sandbox keeps it apart, and
  // a folder that is not there yet would refuse every sandboxed command.
  // Secrets kept in files need no such folder.
  if (hostPlatform() == "linux" && !o_.FileCredentials) {
    if (std::string kc = keychain::DefaultKeychainDir(); !kc.empty()) {
      if (auto err = base::fs::EnsurePrivateDir(kc))
        log_.Warn("keychain folder not made", {{"err_kind", obs::ErrKind(err)}});
    }
  }
  // Device MCP registry, empty (kept in memory only).
  mcp_ = devicemcp::New();
  // Wake signal and the record itself.
  wake_ = std::make_shared<base::Notify>();
  late_ = std::make_shared<LateContexts>();
  life_ = std::make_shared<Lifecycle>();
  stop_ = std::make_shared<StopControl>();
}

base::Error Wiring::buildProductAPI() {
  productAPI_ = trimTrailingSlashes(o_.ProductAPI);
  if (identity::CheckBaseURL(productAPI_)) return ErrProductAPI;
  local_ = std::make_unique<identity::Local>(o_.DataDir, clock_);
  // Product API client: the graph's one transport, 30 s per call.
  http_ = o_.HTTP;
  if (!http_) {
    auto t = base::http::NewCurlTransport();
    if (!t) return t.error();
    http_ = *t;
  }
  auto api = ostrelapi::Client::New(
      {.BaseURL = productAPI_, .Transport = http_, .Timeout = std::chrono::seconds(30), .Clock = clock_, .Log = &log_});
  if (!api) return api.error();
  api_ = std::move(*api);
  return {};
}

void Wiring::buildKeepers() {
  // Model keeper; a stored or cleared credential is checked again.
  modelKeeper_ = ModelKeeper::New(
      {.Secrets = o_.Secrets,
       .Dir = o_.DataDir,
       .Local = local_.get(),
       .Renew = [api = api_.get()](const base::Context& ctx, std::string_view device, base::crypto::ByteView key) {
         return api->RenewModelCredential(ctx, device, key);
       },
       .ProductAPI = productAPI_,
       .Log = &log_,
       .Clock = clock_});
  modelKeeper_->setOnChange([this] { modelChanged(); });
  afterPairing_ = [keeper = modelKeeper_](const base::Context& ctx, const std::optional<ostrelapi::ModelConfig>& m) {
    keeper->afterPairing(ctx, m);
  };
  // Intranet keeper; a change of the offered models renews the
  // platform's model list.
  intranet_ = IntranetKeeper::New({.Secrets = o_.Secrets,
                                   .Dir = o_.DataDir,
                                   .Local = local_.get(),
                                   .Sync = [api = api_.get()](const base::Context& ctx, std::string_view device,
                                                              base::crypto::ByteView key,
                                                              const std::vector<ostrelapi::IntranetReach>& reach) {
                                     return api->SyncIntranetModels(ctx, device, key, reach);
                                   },
                                   .Log = &log_,
                                   .Clock = clock_});
  intranet_->setOnChange([keeper = modelKeeper_] { keeper->wake(); });
  kickIntranet_ = [keeper = intranet_] { keeper->kick(); };
}

void Wiring::buildReconnector() {
  // Reconnector. The graph outlives its worker, so its hooks hold it.
  rc_ = std::make_shared<Reconnector>(ReconnectorOptions{
      .Config = {.enabled = o_.LocalBrain, .runtimeDir = o_.BrainRuntimeDir, .maxTurns = o_.BrainMaxTurns},
      .Debounce = o_.Times.ReconnectDebounce,
      .Poll = o_.Times.ReconnectPoll,
      .BackoffMin = o_.Times.BackoffMin,
      .BackoffMax = o_.Times.BackoffMax,
      .Clock = clock_,
      .Flags = flags_,
      .State = state_,
      // The model source as it stands when looked up (set by buildModelSource).
      .modelSource = [this](const base::Context& ctx) -> base::Result<brain::Model> {
        if (!model_) return brain::ErrNoModel;
        return model_(ctx);
      },
      .wantedRoots = [this] { return executor::brainRoots(o_.WorkRoot, brainFolders()); },
      .Store = db_,
      .transfers = [this] { return xfer_ ? xfer_->InFlight() : int64_t{0}; },
      .cancelRunner = [this] { cancelRunner(); },
      .Screen = screenInputs_,
      .runtimeReady = nullptr,
      .Log = &log_});
}

void Wiring::buildModelSource() {
  // Browser replay store, capture on, then the stored setting applied
  // without writing it back (off when unreadable).
  replay_ = browserreplay::New(o_.DataDir + "/browser-replay", o_.Clock);
  auto capture = store::BrowserReplayCaptureEnabled(*db_, base::Context::Background());
  (void)replay_->SetCaptureEnabled(capture ? *capture : false, {});
  turns_ = executor::NewTurns();
  // Computer-use manager: absent.
  // Model source: the options', else the model keeper's. The intranet
  // keeper learns the device models and the sessions' spaces.
  model_ = o_.BrainModel;
  if (!model_) model_ = [keeper = modelKeeper_](const base::Context& ctx) { return keeper->Source(ctx); };
  intranet_->setDeviceModels([model = model_](const base::Context& ctx, std::string_view id) {
    auto m = brain::Lookup(ctx, model);
    if (!m) return false;
    for (const auto& c : m->Models)
      if (c.ID == id) return c.Reach == "device";
    return false;
  });
  intranet_->setSessionSpace([db = db_](const base::Context& ctx, std::string_view session) {
    auto space = store::SessionSpace(*db, ctx, session);
    return space ? *space : std::string(UnknownSpace);
  });
  // First brain check; in desktop mode without the model source (the
  // first pass checks again with it) and the credential "checking".
  if (desktop()) {
    state_->setBrain(brain::Precheck(base::Context::Background(), o_.LocalBrain, o_.BrainRuntimeDir, nullptr));
    state_->setCredential(CredChecking);
  } else {
    state_->setBrain(brainPrecheck(base::Context::Background()));
  }
}

base::Error Wiring::buildAdmission() {
  auto keys = identity::NewGrantKeys({.URL = productAPI_ + "/v1/session-grants/jwks",
                                      .HTTP = o_.HTTP,
                                      .CacheFile = o_.DataDir + "/grant-jwks.json",
                                      .Log = &log_});
  if (!keys) return keys.error();
  keys_ = *keys;
  privateRoot_ = o_.PrivateDataRoot.empty() ? o_.DataDir : o_.PrivateDataRoot;
  gateStore_ = std::make_unique<confirm::DBStore>(db_.get());
  gate_ = confirm::Gate::New(gateStore_.get(), nullptr, &log_);
  // The full-access reader and the admitter. Task folders come with
  // the workspace features.
  keyResolver_ = std::make_unique<admission::GrantKeysResolver>(keys_);
  pairedIDs_ = std::make_unique<admission::LocalIdentity>(local_.get());
  admitStore_ = std::make_unique<admission::DBStore>(db_.get());
  auto admit = admission::Admitter::New({.Contexts = late_.get(),
                                         .Keys = keyResolver_.get(),
                                         .Local = pairedIDs_.get(),
                                         .Store = admitStore_.get(),
                                         .Private = {.Data = privateRoot_,
                                                     .Logs = o_.LogDir,
                                                     .SessionFiles = o_.SessionFilesRoot,
                                                     .Home = home_},
                                         .FullAccessAllowed = fullAccessReader(db_, log_),
                                         .LocalConfirmation = o_.LocalConfirmation,
                                         .Confirm = gate_.get(),
                                         .TaskRoot = o_.TaskRoot,
                                         .OrgRoot = o_.OrgRoot,
                                         .SpaceName = [keeper = intranet_](std::string_view id) {
                                           return keeper->SpaceName(id);
                                         },
                                         .DeviceID =
                                             [local = local_.get()] {
                                               auto r = local->Record();
                                               return r ? r->DeviceID : std::string();
                                             },
                                         .Log = &log_});
  if (!admit) return admit.error();
  admit_ = std::move(*admit);
  // Task root folders: with the workspace features.
  return {};
}

void Wiring::buildPairer() {
  // Pairer. Its hooks run on its poller: each only signals.
  pairer_ = NewPairer({.API = ClientPairingAPI(api_.get()),
                       .Secrets = o_.Secrets,
                       .Local = local_.get(),
                       .Store = DBPairingStore(db_),
                       .Server = productAPI_,
                       .Log = &log_,
                       .OnPaired =
                           [this, wake = wake_](const identity::PairingRecord&) {
                             wake->Signal();
                             if (kickIntranet_) kickIntranet_();
                           },
                       .OnModel =
                           [this](const base::Context& ctx, const std::optional<ostrelapi::ModelConfig>& m) {
                             if (afterPairing_) afterPairing_(ctx, m);
                           },
                       .OnChange = [changed = changed_] { changed->Signal(); }});
  // Approvals hub, remote screen: absent.
}

base::Error Wiring::buildMethodTable() {
  // Screen-capture consent registry; its changes are change notices.
  screens_ = executor::NewScreenCommands([changed = changed_] { changed->Signal(); }, clock_);
  // The update drain, on the graph's clock.
  drain_ = std::make_shared<Drain>(clock_);
  diagDir_ = o_.DataDir + "/diagnostics";
  diag_ = diagConfig(o_);
  // DataDir is the account's folder (in desktop mode not the private root):
  // an unpairing forgets the files there.
  auto rpc = NewRPC({.DataDir = o_.DataDir,
                     .Status = state_,
                     .Store = db_,
                     .Folders = api_.get(),
                     .Pairer = pairer_,
                     .Secrets = o_.Secrets,
                     .Local = local_.get(),
                     .Private = {.Data = privateRoot_, .Logs = o_.LogDir, .SessionFiles = o_.SessionFilesRoot, .Home = home_},
                     .TaskRoot = o_.TaskRoot,
                     .OrgRoot = o_.OrgRoot,
                     .Version = o_.Version,
                     .ScreenCommands = screens_,
                     .DesktopStatus = desktopStatus(o_.Desktop),
                     .OnEnable = [this] { wakeUp(); },
                     .OnDisable = [this] { stopSoon(); },
                     .OnRestart = [this] { restartSoon(); },
                     .StopSessions = o_.Workspace.stopSessions,
                     .DiagDir = diagDir_,
                     .DiagConfig = diag_,
                     .Doctor = o_.Doctor,
                     .Drain = drain_,
                     .Transfers = [xfer = xfer_] { return xfer ? xfer->InFlight() : int64_t{0}; },
                     .Turns = turns_,
                     .Confirm = gate_.get(),
                     .ChangeNotice = changed_,
                     .OnUnpair = [this] { onUnpair(); },
                     .Forgets = forgets_,
                     .Log = &log_});
  if (!rpc) return rpc.error();
  rpc_ = std::move(*rpc);
  return {};
}

base::Error Wiring::buildRouter() {
  // Local model router: the intranet keeper decides each model's way;
  // the gateway is the model source's address and key.
  auto router = intranet::NewRouter(
      {.Lookup = [keeper = intranet_](std::string_view model,
                                      std::string_view session) { return keeper->Route(model, session); },
       .Gateway = [model = model_](const base::Context& ctx) -> base::Result<intranet::Gateway> {
         auto m = brain::Lookup(ctx, model);
         if (!m) return m.error();
         return intranet::Gateway{.BaseURL = trimTrailingSlashes(m->BaseURL), .Key = m->Key};
       },
       .SessionHeader = "X-Ostrel-Usage-Session-ID",
       .Log = &log_,
       .GatewayTransport = http_,
       .Clock = o_.Clock});
  if (!router) return router.error();
  router_ = std::move(*router);
  routerView_ = std::make_shared<RouterView>(router_);
  secrets_ = std::make_shared<ClassifyingSecrets>(o_.Secrets);
  return {};
}

void Wiring::linkTurns() {
  // The run state learns the turn registry; turn changes reach it.
  state_->setTurns(turns_);
  // The registry is the run state's, so its action holds the state weakly.
  executor::SetOnChange(turns_.get(), [life = life_, weak = std::weak_ptr<RunState>(state_)] {
    if (!life->enter()) return;
    if (auto state = weak.lock()) state->update();
    life->leave();
  });
}

// Each builder makes one group of the graph's parts in the order their
// hooks need them; a failure stops the build.
base::Error Wiring::build(std::shared_ptr<store::DB> db, const Options& o) {
  if (auto err = applyOptions(std::move(db), o)) return err;
  buildRunParts();
  if (auto err = buildProductAPI()) return err;
  buildKeepers();
  buildReconnector();
  buildModelSource();
  if (auto err = buildAdmission()) return err;
  if (auto err = setupFiles()) return err;
  buildPairer();
  if (auto err = buildMethodTable()) return err;
  if (auto err = buildRouter()) return err;
  linkTurns();
  return listen();
}

base::Error Wiring::listen() {
  auto groups = dbGroups(db_);
  auto peers = ipc::PeerChecker::New({.ServicePID = o_.PeerServicePID,
                                      .Pgids = groups.get(),
                                      .TrustedDesktop = o_.TrustedDesktopExecutables,
                                      .Log = &log_});
  if (!peers) return peers.error();
  peers_ = *peers;
  groups_ = groups;
  auto srv = ipc::Server::New({.SocketPath = o_.SocketPath,
                               .Identify = [peers = peers_](base::unixsock::Conn& c) { return peers->Identify(c); },
                               .Version = o_.Version,
                               .Log = &log_,
                               .EffectiveUID = o_.EffectiveUID});
  if (!srv) return srv.error();
  srv_ = std::move(*srv);
  rpc_->Register(srv_.get());
  if (desktop()) {
    o_.Desktop->registerMethods(srv_.get());
    o_.Desktop->setBeforeUpdate(beforeUpdate(drain_, rpc_.get()));
    registerDeviceMCP();
  }
  return {};
}

void Wiring::registerDeviceMCP() {
  rpc_->RegisterDeviceMCP(srv_.get());
}

void Wiring::start(const base::Context& ctx, base::TaskGroup& workers,
                   std::function<void(const base::Error&)> onIPCFail) {
  if (srv_) {
    ipc::Server* srv = srv_.get();
    (void)workers.Go([srv, ctx, onIPCFail = std::move(onIPCFail)](const base::Context&) {
      auto err = srv->Serve(ctx);
      if (err && !ctx.Done() && onIPCFail) onIPCFail(err);
    });
  }
  auto run = [&workers](auto* part) {
    if (part) (void)workers.Go([part](const base::Context& c) { part->Run(c); });
  };
  run(keys_.get());   // grant-key refresh
  run(admit_.get());  // admission upkeep
  run(gate_.get());   // confirmation sweep
  run(sess_.get());   // session files upkeep
  // Confirmation events: with the workspace features.
  if (rpc_) {
    (void)workers.Go([rpc = rpc_.get()](const base::Context& c) { rpc->Run(c); });
    if (!o_.LogDir.empty()) (void)workers.Go([rpc = rpc_.get()](const base::Context& c) { rpc->watchLogs(c); });
  }
  // In desktop mode the account workers start after the first executor
  // build, on the loop context (Run arranges it).
  if (!desktop()) startAccountWorkers(ctx, workers);
  // Approvals hub scan: absent.
}

void Wiring::startAccountWorkers(const base::Context& ctx, base::TaskGroup& workers) {
  // Folder sync: with the workspace features.
  if (modelKeeper_) (void)workers.Go([keeper = modelKeeper_, ctx](const base::Context&) { keeper->Run(ctx); });
  if (intranet_) (void)workers.Go([keeper = intranet_, ctx](const base::Context&) { keeper->Run(ctx); });
  if (rc_) (void)workers.Go([rc = rc_](const base::Context& c) { rc->run(c); });
  // Viewer hub: absent.
}

void Wiring::forgetAccountModels(const base::Context& ctx) {
  if (modelKeeper_) modelKeeper_->forget(ctx);
  if (intranet_) intranet_->forget(ctx);
}

void Wiring::close() {
  // The lease outlives the graph: its update hook must not reach into it.
  if (desktop()) o_.Desktop->setBeforeUpdate(nullptr);
  // Remote screen: absent.
  if (turns_) stopTurns();
  // Computer use: absent.
  if (router_) router_->Close();
  if (pairer_) pairer_->Close();
  if (srv_) srv_->Close();
}

void Wiring::stopTurns() {
  auto done = executor::Stop(turns_.get(), "");
  const auto wait = o_.Times.TurnsWait;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), wait, *clock_);
  auto err = done->Wait(ctx);
  cancel();
  if (err) {
    log_.Warn("turns did not end before the stop",
              {{"event", "shutdown"},
               {"wait_ms", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())}});
  }
  const auto cbWait = o_.Times.CallbacksWait;
  if (life_ && !life_->close(cbWait, *clock_)) {
    log_.Warn("turn callbacks did not end before the stop",
              {{"event", "shutdown"},
               {"wait_ms", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(cbWait).count())}});
  }
}

void Wiring::onUnpair() {
  state_->setCredential(CredMissing);
  state_->setConnection(ConnDisconnected);
  cancelRunner();
  // Remote screen, viewer hub: absent.
  forgetAccountModels(base::Context::Background());
  if (desktop()) (void)o_.Desktop->endWithReason(base::Context::Background(), "removed");
}

void Wiring::setStopLoop(base::CancelFunc f) {
  std::lock_guard lk(stop_->mu);
  stop_->stopLoop = std::move(f);
}

void Wiring::stopSoon() {
  if (desktop()) {
    (void)o_.Desktop->endWithReason(base::Context::Background(), stop_->restarting.load() ? "update" : "disabled");
  }
  std::lock_guard lk(stop_->mu);
  if (stop_->scheduled) return;
  stop_->scheduled = true;
  clock_->Schedule(o_.Times.StopSoonDelay, [stop = stop_] {
    base::CancelFunc f;
    {
      std::lock_guard lk(stop->mu);
      f = stop->stopLoop;
    }
    if (f) f();
  });
}

void Wiring::restartSoon() {
  stop_->restarting.store(true);
  stopSoon();
}

void Wiring::notifyChanged() { changed_->Signal(); }

void Wiring::onTurnsChanged() {
  if (!life_->enter()) return;
  // The method table's task publication: no method table yet.
  state_->update();
  life_->leave();
}

std::string readMachineToken(const std::shared_ptr<keychain::Secrets>& secrets, base::Clock& clock) {
  if (!secrets) return "";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5), clock);
  auto v = secrets->Get(ctx, "machine_token");
  cancel();
  if (!v) return "";
  std::string out(v->Reveal());
  v->Wipe();
  return out;
}

std::string Wiring::machineToken() { return readMachineToken(o_.Secrets, *clock_); }

base::Error Wiring::setupFiles() {
  // The session files root apart from every active folder.
  auto folders = store::ListFolders(*db_, base::Context::Background());
  if (!folders) return folders.error();
  std::vector<std::string> active;
  for (const auto& f : *folders)
    if (f.State == "active" && !f.Path.empty()) active.push_back(f.Path);
  if (auto err = files::CheckRootsApart(o_.SessionFilesRoot, active)) return err;
  // The session files manager.
  auto mgr = files::NewSessionFiles(o_.SessionFilesRoot, &log_, o_.Clock);
  if (!mgr) return mgr.error();
  files_ = std::move(*mgr);
  // The session tracker.
  filesStore_ = std::make_unique<files::DBStore>(*db_);
  running_ = std::make_unique<RunningIndex>(db_);
  cleaner_ = std::make_unique<SessionCleaner>(db_, o_.SessionFilesRoot, [box = box_](std::string_view id) {
    return box->Cleanup(base::Context::Background(), id);
  });
  sess_ = files::NewSessions({.Store = filesStore_.get(),
                              .Processes = running_.get(),
                              .Cleaner = cleaner_.get(),
                              .Files = files_.get(),
                              .Log = &log_});
  // The file transferer.
  folders_ = std::make_unique<files::ManagerFolders<qevexecutor::SessionFiles>>(*files_);
  xferAdmit_ = std::make_unique<files::AdmissionAdmitter>(admit_.get());
  auto xfer = files::NewTransferer({.Admission = xferAdmit_.get(),
                                    .Files = folders_.get(),
                                    .Sessions = sess_.get(),
                                    .BaseURL = o_.BaseURL,
                                    .Token = [secrets = o_.Secrets, clock = clock_] {
                                      return readMachineToken(secrets, *clock);
                                    },
                                    .HTTP = o_.HTTP,
                                    .Home = home_,
                                    .Log = &log_});
  if (!xfer) return xfer.error();
  xfer_ = std::move(*xfer);
  return {};
}

void Wiring::setRunnerCancel(base::CancelFunc f) {
  std::lock_guard lk(runnerMu_);
  runnerCancel_ = std::move(f);
}

void Wiring::cancelRunner() {
  base::CancelFunc f;
  {
    std::lock_guard lk(runnerMu_);
    f = runnerCancel_;
  }
  if (f) f();
}

brain::Status Wiring::brainPrecheck(const base::Context& ctx) {
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5), *clock_);
  const BrainSettings cfg = rc_ ? rc_->config() : BrainSettings{o_.LocalBrain, o_.BrainRuntimeDir, o_.BrainMaxTurns};
  auto st = brain::Precheck(c, cfg.enabled, cfg.runtimeDir, model_);
  cancel();
  return st;
}

}  // namespace ostrel::service
