// The local brain's start and the pieces of the build around it.
#include "internal/executor/brain_start.h"

#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "base/cleanup.h"
#include "base/confined_dir.h"
#include "base/fs.h"
#include "internal/executor/log_records.h"
#include "internal/executor/runner.h"
#include "internal/executor/steps.h"
#include "qev-executor-sdk/codingagents/profiles.h"

namespace ostrel::executor {

NewACPAgentFunc newACPAgent = [](const base::Context& ctx, qevexecutor::ACPAgentOptions o) {
  return qevexecutor::NewACPAgent(ctx, std::move(o));
};

namespace {

std::optional<std::string> processLookup(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::vector<std::string> brainRoots(const std::string& workRoot, const std::vector<std::string>& folders) {
  std::vector<std::string> out{workRoot};
  for (const auto& f : folders) {
    if (f.empty() || f.front() != '/') continue;
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) continue;
    out.push_back(f);
  }
  return out;
}

std::map<std::string, std::string> brainToolPolicy(const Options& o) {
  std::map<std::string, std::string> deny;
  if (!o.AdmitTool || !o.Prepare) deny["bash"] = "deny";
  if (!o.AdmitFile) {
    for (const char* t : {"read", "write", "edit", "glob", "grep"}) deny[t] = "deny";
  }
  return deny;
}

std::function<void(const base::Context&, base::http::Headers&)> modelHeader(brain::ModelSource source,
                                                                           std::string baseURL) {
  return [source = std::move(source), baseURL = std::move(baseURL)](const base::Context& ctx,
                                                                    base::http::Headers& h) {
    h.Del("Authorization");
    // Looked up per request, so a renewed key takes effect at once; a key
    // for another address never goes to this one.
    auto m = brain::Lookup(ctx, source);
    if (!m || m->BaseURL != baseURL) return;
    h.Set("Authorization", "Bearer " + m->Key);
    std::fill(m->Key.begin(), m->Key.end(), '\0');
  };
}

std::vector<qevexecutor::AgentModel> agentModels(const brain::Model& m) {
  std::vector<qevexecutor::AgentModel> out;
  std::set<std::string> seen;
  for (const auto& c : m.Models) {
    if (c.ID.empty() || !seen.insert(c.ID).second) continue;
    out.push_back({.ID = c.ID, .DisplayName = c.Name});
  }
  return out;
}

std::vector<brain::ModelChoice> brainChoices(const std::vector<qevexecutor::AgentModel>& models) {
  std::vector<brain::ModelChoice> out;
  for (const auto& m : models) out.push_back({.ID = m.ID, .Name = m.DisplayName});
  return out;
}

ComputerVisionFunc visionHook(brain::ModelSource source) {
  return [source = std::move(source)](const base::Context& ctx, const qevexecutor::ComputerVisionQuery& q)
             -> base::Result<qevexecutor::ComputerVisionAnswer> {
    qevexecutor::ComputerVisionAnswer a{.Model = q.Model};
    if (q.Model.empty()) return a;
    auto m = brain::Lookup(ctx, source);
    if (!m) return a;
    switch (m->Vision(q.Model)) {
      case brain::VisionKind::Yes:
        a.Vision = "images";
        break;
      case brain::VisionKind::No:
        a.Vision = "text_only";
        break;
      case brain::VisionKind::Unknown:
        break;
    }
    return a;
  };
}

void pruneBrainOutput(const std::string& dir) {
  if (dir.empty()) return;
  auto root = base::fs::ConfinedDir::Open(dir);
  if (!root) return;
  auto entries = root->ReadDirSorted(".");
  if (!entries) return;
  auto cutoff = std::chrono::system_clock::now() - brainOutputMaxAge;
  for (const auto& e : *entries) {
    auto info = root->Lstat(e.Name);
    if (!info) continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info->MTime.tv_sec) +
                                                                        std::chrono::nanoseconds(info->MTime.tv_nsec)));
    if (mtime > cutoff) continue;
    // Through descriptors below the folder: a link goes as a link.
    (void)root->RemoveAll(e.Name);
  }
}

namespace {

// The brain host's environment, state folder, policy and model upstream; the
// model's key is wiped once the upstream is built.
qevexecutor::ACPAgentOptions brainHostOptions(const Options& o, brain::Model& model) {
  const BrainOptions& b = o.Brain;
  std::vector<std::string> env = brain::Env(processLookup);
  env.emplace_back(localWriteApprovalEnv);

  qevexecutor::ACPModelUpstream upstream{.BaseURL = model.BaseURL,
                                         .Model = model.Model,
                                         .Header = modelHeader(b.Model, model.BaseURL),
                                         .SessionHeader = std::string(UsageSessionHeader)};
  std::fill(model.Key.begin(), model.Key.end(), '\0');
  if (b.Router) {
    upstream.BaseURL = b.Router->URL();
    upstream.Header = [router = b.Router](const base::Context& c, base::http::Headers& h) { router->Header(c, h); };
  }

  qevexecutor::ACPAgentOptions ho;
  ho.Env = std::move(env);
  ho.StateDir = o.DataDir + "/brain-state";
  ho.Upstream = std::move(upstream);
  ho.PlatformModel = false;
  ho.PlatformTools = false;
  ho.AskUserQuestion = true;
  ho.ToolPolicy = brainToolPolicy(o);
  return ho;
}

}  // namespace

BrainStart startBrain(const Options& o, const std::shared_ptr<qevexecutor::Core>& core, const obs::Logger& log) {
  const BrainOptions& b = o.Brain;
  BrainStart out;
  std::vector<std::string> roots = brainRoots(o.WorkRoot, b.AllowedRoots);
  int maxTurns = maxTurnsOf(b);
  out.Applied.MaxTurns = maxTurns;
  out.Applied.Roots = roots;
  auto finish = [&out](brain::Status s) {
    out.Applied.State = s.State;
    out.Status = std::move(s);
    return std::move(out);
  };
  if (!b.Enabled) return finish(brain::Off());

  brain::Status st{.Enabled = true, .Sandboxed = true};
  auto failed = [&](std::string_view state, std::string reason) {
    st.State = std::string(state);
    st.Reason = std::move(reason);
    return finish(st);
  };
  auto program = brain::Runtime(b.RuntimeDir);
  if (!program) return failed(brain::StateMissingRuntime, brain::Reason(program.error()));

  // One budget for the lookup and the program's start, whoever called.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), brainStartTimeout,
                                         o.Clock ? *o.Clock : base::RealClock());
  base::Cleanup cancelAtEnd([&cancel] { cancel(); });

  auto model = brain::Lookup(ctx, b.Model);
  if (!model) return failed(brain::StateMissingModel, brain::Reason(model.error()));
  out.Applied.BaseURL = model->BaseURL;
  out.Applied.Model = model->Model;
  std::vector<qevexecutor::AgentModel> offered = agentModels(*model);
  out.Applied.Models = brainChoices(offered);
  if (o.DataDir.empty() || o.DataDir.front() != '/') return failed(brain::StateFailed, "start_failed");

  qevexecutor::ACPAgentOptions ho = brainHostOptions(o, *model);
  ho.Command = {*program};
  ho.Core = core;
  ho.AllowedRoots = roots;
  ho.Models = std::move(offered);
  ho.MaxSessions = maxTurns;
  ho.OnLog = sdkLog(log);

  // The host's own error may name the program's folder: only the status
  // carries the failure.
  auto host = newACPAgent(ctx, std::move(ho));
  if (!host || !*host) return failed(brain::StateFailed, "start_failed");

  st.State = std::string(brain::StateReady);
  st.TurnsMax = maxTurns;
  out.Applied.Registered = true;
  qevexecutor::AgentCapability cap = (*host)->Capability();
  if (!cap.Harnesses.empty()) {
    st.Harness = cap.Harnesses.front().ID;
    out.Applied.Harness = st.Harness;
  }
  out.Host = std::move(*host);
  return finish(st);
}

// ---- Runner ----

void Runner::startBrain(std::shared_ptr<qevexecutor::BrainHost>* host, brain::Status* status,
                        BrainApplied* applied) {
  BrainStart s = executor::startBrain(opts_, core_, log_);
  *host = std::move(s.Host);
  *status = std::move(s.Status);
  *applied = std::move(s.Applied);
}

std::function<base::Result<qevexecutor::ComputerVisionAnswer>(const base::Context&,
                                                              const qevexecutor::ComputerVisionQuery&)>
Runner::computerVision() {
  return visionHook(opts_.Brain.Model);
}

}  // namespace ostrel::executor
