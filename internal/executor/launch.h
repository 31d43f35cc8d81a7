// The launch step's record and helpers: what a launch admitted travels in
// the call's context to the service's Prepare hook (WithLaunchInfo,
// LaunchFrom); the command directory, process id and environment rules of
// the launch step.
//
//   auto info = executor::LaunchFrom(ctx);      // inside Prepare
//   if (info && info->Tool == "bash") ...
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/executor/options.h"
#include "qev-executor-sdk/core/launch.h"
#include "qev-executor-sdk/core/process_context.h"

namespace ostrel::executor {

// A process.start that repeats a screen capture as a permission recovery:
// the request and the capture's arguments.
struct ScreenRecoveryLaunch {
  qevexecutor::LaunchRequest request;
  std::vector<std::string> captureArgs;
};

// What a launch admitted.
struct LaunchInfo {
  AdmittedPtr Admitted;    // Admit's or AdmitTool's answer, or a terminal's admission
  std::string Cwd;         // the requested working directory
  std::string Tool;        // the tool that asked ("bash", "local_mcp"), else empty
  std::string WritePath;   // the bash tool's declared write path
  std::optional<qevexecutor::BashWriteApproval> WriteApproval;  // from process.start
  qevexecutor::ProcessContext ProcessContext;
  bool ScreenCapture = false;  // a screen capture that passed the consent gate
  // Set by the process.start path for a recovery, read and cleared by the
  // start step before the info reaches Prepare.
  std::shared_ptr<const ScreenRecoveryLaunch> Recovery;
};

// A terminal's admission: its session ("terminal-" + the terminal id) and
// whether full access was allowed when it was admitted, which alone lets it
// run unsandboxed. The service's Prepare hook recognises a terminal by it.
struct TerminalAdmitted final : Admitted, Unsandboxable {
  std::string Session;
  bool Full = false;
  TerminalAdmitted(std::string session, bool full) : Session(std::move(session)), Full(full) {}
  bool Unsandboxed() const override { return Full; }
};

base::Context WithLaunchInfo(const base::Context& ctx, LaunchInfo info);
// The info the start step stored in the context, or none.
std::optional<LaunchInfo> LaunchFrom(const base::Context& ctx);

// <runDir>/pid.sock.
std::string pidSockPath(std::string_view runDir);
// The bash command's directory: an absolute cwd as it is, a relative one
// joined to dflt, an empty one dflt; cleaned lexically. "" when unusable.
std::string toolDir(std::string_view cwd, std::string_view dflt);
// "brain_" + 16 lower-case hexadecimal digits of the random source.
base::Result<std::string> toolProcessID();
// "terminal_" + 16 lower-case hexadecimal digits of the random source.
base::Result<std::string> terminalProcessID();
// The environment without OSTREL_PROCESS and OSTREL_PID_SOCK, then one of
// each with the new values, last.
std::vector<std::string> withProcessEnv(const std::vector<std::string>& env, std::string_view processID,
                                        std::string_view sock);
// The executor error's reason, else the error's kind word.
std::string refusalKind(const base::Error& err);
// Whether the admission may be granted mode "full".
bool admittedFull(const AdmittedPtr& admitted);

}  // namespace ostrel::executor
