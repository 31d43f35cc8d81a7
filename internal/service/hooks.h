// The executor's hooks as the service fills them: the admission adapter
// (lease, update drain, admission, session files), the record of workspace
// hooks the prepare step and the runner call, and the small helpers of the
// prepare step.
//
//   auto adapter = std::make_shared<AdmitAdapter>(admitter, sessions, drain, lease);
//   auto s = adapter->Admit(ctx, executor::AdmitCommand, pc);   // an AdmittedSession
//   auto temp = TRY(sessionTemp(s.AgentSessionID, ::geteuid()));
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "internal/admission/admitter.h"
#include "internal/executor/launch.h"
#include "internal/executor/options.h"
#include "internal/files/transfer.h"
#include "internal/obs/log.h"
#include "internal/sandbox/session.h"

namespace ostrel::service {

class DesktopControl;

// What the admission adapter hands the runner: the admitted session. Full
// access alone lets the runner grant mode "full".
struct AdmittedSession final : executor::Admitted, executor::Unsandboxable {
  admission::Session S;
  explicit AdmittedSession(admission::Session s) : S(std::move(s)) {}
  bool Unsandboxed() const override { return S.FullAccess; }
};

// The update drain's window: while it is open new commands, turns,
// terminals and platform file tools are refused "retry later".
class Drain {
 public:
  static constexpr base::Duration Window = std::chrono::seconds(120);
  explicit Drain(base::Clock* clock = nullptr) : clock_(clock ? clock : &base::RealClock()) {}
  // Opens or renews the window.
  void hold() EXCLUDES(mu_);
  void release() EXCLUDES(mu_);
  bool Active() const EXCLUDES(mu_);

 private:
  base::Clock* clock_;
  mutable base::Mutex mu_;
  base::TimePoint until_ GUARDED_BY(mu_){};
};

// Whether the drain exists and its window is open.
bool drainActive(const Drain* d);
// -32004 "tasks must finish before updating", kind update_busy, retryable:
// an update that the lease holds back while tasks run.
base::Error updateBusy();

// Whether the lease allows execution; no lease (not desktop mode) allows.
bool leaseAllows(DesktopControl* lease);

// The lease's refusal: IPC -32004 "the desktop execution state changed",
// kind desktop_state_conflict, retryable. The runner recognises exactly
// this value as a desktop change.
base::Error desktopChanged();
// The drain's refusal: executor -32011, reason retry_later.
base::Error retryLater();

// The network allowance source a command's network step reads.
using NetworkSource = std::function<base::Result<bool>(const base::Context&)>;

// What the network step makes of a command.
struct NetworkPlan {
  sandbox::Network Network;
  std::string Exe;  // the program the sandbox lets run for network requests
  std::vector<std::string> Argv;
};

// A write approval's answer: the mode to run in and the one writable path.
struct WriteGrant {
  std::string Mode;
  std::string WritePath;
};

// The workspace features' parts the executor hooks and the prepare step
// call. An absent one is skipped where that is safe (no extra write path,
// network closed, no baseline, no task view, its executor option unset) and
// refuses otherwise (a write approval, a terminal).
struct WorkspaceHooks {
  // Executor options, passed on as they are.
  std::function<base::Result<std::string>(const base::Context&, const std::string& sessionID)> admitTurn;
  std::function<base::Result<executor::AdmittedPtr>(const base::Context&, const qevexecutor::ProcessContext&,
                                                    const std::string& dir)>
      admitTool;
  std::function<base::Error(const base::Context&, const qevexecutor::FileAccessRequest&)> admitFile;
  std::function<base::Error(const base::Context&)> admitTerminal;
  decltype(executor::Options::ReadWorkspaceFile) readWorkspaceFile;
  decltype(executor::Options::WriteWorkspaceFile) writeWorkspaceFile;
  decltype(executor::Options::EditWorkspaceFile) editWorkspaceFile;
  decltype(executor::Options::SearchWorkspaceFiles) searchWorkspaceFiles;
  decltype(executor::Options::MCPPrincipal) mcpPrincipal;
  decltype(executor::Options::MCPProgram) stageTaskMCPProgram;
  // The task stop (the method table's); also the executor's revoked-session stop.
  std::function<base::Error(const base::Context&, const std::string& sessionID)> stopSessions;

  // The prepare step's parts.
  std::function<base::Result<WriteGrant>(const base::Context&, const admission::Session&, const std::string& dir,
                                         const std::vector<std::string>& argv, const executor::LaunchInfo&)>
      approveBashWrite;
  std::function<base::Result<std::string>(const base::Context&, const admission::Session&, const std::string& dir,
                                          const std::string& writePath, const std::vector<std::string>& argv)>
      commandWritePath;
  std::function<NetworkPlan(const base::Context&, const NetworkSource&, std::string_view mode,
                            std::string_view sessionID, bool defaultOpen, const std::string& temp,
                            const std::vector<std::string>& argv, const obs::Logger&)>
      applyNetwork;
  std::function<void(const base::Context&, const admission::Session&)> captureBaseline;
  // The task view of a session: id, folder reference, folder name, mode, network.
  std::function<void(std::string_view sessionID, std::string_view ref, std::string_view name, std::string_view mode,
                     bool network)>
      noteSession;
  std::function<base::Result<executor::Prepared>(const base::Context&, const std::string& session, bool full,
                                                 const std::string& cwd, const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env)>
      prepareTerminal;
};

// The executor's Admission: lease, the drain (commands only), admission,
// then the session files' Enter (commands only); each refusal unchanged.
class AdmitAdapter final : public executor::Admission {
 public:
  AdmitAdapter(files::Admitter* admitter, files::SessionTracker* sessions, std::shared_ptr<Drain> drain,
               std::shared_ptr<DesktopControl> lease)
      : admitter_(admitter), sessions_(sessions), drain_(std::move(drain)), lease_(std::move(lease)) {}
  base::Result<executor::AdmittedPtr> Admit(const base::Context& ctx, int kind,
                                            const qevexecutor::ProcessContext& pc) override;

 private:
  files::Admitter* admitter_;
  files::SessionTracker* sessions_;  // may be null
  std::shared_ptr<Drain> drain_;     // may be null: never active
  std::shared_ptr<DesktopControl> lease_;
};

// env with every name= entry removed and name=value appended.
std::vector<std::string> withEnv(std::vector<std::string> env, std::string_view name, std::string_view value);

// Creates the uploads and outputs folders with mode 0700.
base::Error brainSessionDirs(const std::string& uploads, const std::string& outputs);

// The session's temporary folder <root>/<id> (not created here), where the
// root is this user's private folder of sandbox::SessionTempRoot: no other
// user can create it first, redirect it, or read the commands' temporary
// files in it.
base::Result<std::string> sessionTemp(std::string_view id, uid_t owner);

// ("bash" or "/bin/bash", "-lc", cmd) -> (first, "--noprofile", "--norc",
// "-c", cmd): login profiles stay out of sandboxed commands. Any other argv
// is unchanged.
std::vector<std::string> noLoginShell(std::vector<std::string> argv);

// A folder name shown in a task view or an announcement: 1 to 200
// characters, none below U+0020 and none U+007F.
bool usableFolderName(std::string_view name);

}  // namespace ostrel::service
