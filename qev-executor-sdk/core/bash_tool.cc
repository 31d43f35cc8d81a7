#include "qev-executor-sdk/core/bash_tool.h"

#include <signal.h>

#include <algorithm>

#include "base/cleanup.h"

namespace qevexecutor {

namespace {

ContentBlock text(std::string t) { return ContentBlock{.Type = "text", .Text = std::move(t)}; }

}  // namespace

base::Result<ShellExecution> runShell(const Core& core, const base::Context& ctx, const ToolLaunch& launch) {
  auto cmd = toolCommand(launch.argv);
  cmd->Dir = launch.dir;
  cmd->Env = launch.env;
  cmd->Credential = launch.runAs;
  const auto limit = static_cast<size_t>(core.options().MaxOutputBytes);
  auto out = std::make_shared<CappedBuffer>(limit);
  auto errOut = std::make_shared<CappedBuffer>(limit);
  cmd->Stdout = out;
  cmd->Stderr = errOut;
  auto res = runCommand(ctx, *cmd);
  // A background process left in the group does not outlive the call.
  if (cmd->Process()) (void)signalGroup(*cmd, SIGKILL);
  ShellExecution exec{.Stdout = out->String(), .Stderr = errOut->String(),
                      .Truncated = out->Truncated() || errOut->Truncated()};
  if (!res.State) {
    if (ctx.Done()) return ctx.Err();
    return base::Wrap(res.Err ? res.Err : base::New("no exit status"), "spawn bash");
  }
  auto [code, sig] = exitStatus(res.State);
  if ((code != 0 || !sig.empty()) && ctx.Done()) return ctx.Err();
  // Output pipes cut at the end of the wait delay (a background holder)
  // leave the exit status as it is.
  if (res.Err && !base::Is(res.Err, ErrWaitDelay)) return base::Wrap(res.Err, "spawn bash");
  exec.ExitCode = code;
  return exec;
}

ToolOutput bashResult(const Core& core, const ShellExecution& exec) {
  const auto inline_ = static_cast<size_t>(core.options().InlineResultBytes);
  ToolOutput out;
  size_t size = 0;
  if (!exec.Stdout.empty()) out.Content.push_back(text(exec.Stdout));
  if (!exec.Stderr.empty()) out.Content.push_back(text(exec.Stderr));
  out.Content.push_back(text(fmt::format("exit_code: {}", exec.ExitCode)));
  for (const auto& b : out.Content) size += b.Text.size();
  if (size <= inline_) return out;
  out.Content = {
      text(exec.Stdout.substr(0, std::min(exec.Stdout.size(), inline_ / 2))),
      text(exec.Stderr.substr(0, std::min(exec.Stderr.size(), inline_ / 4))),
      text(fmt::format("exit_code: {} (output truncated to fit the result; {} bytes total)", exec.ExitCode,
                       exec.Stdout.size() + exec.Stderr.size())),
  };
  return out;
}

base::Result<ToolOutput> bash(const Core& core, const base::Context& ctx, CoreSession& s, const ToolCallParams& call,
                              const ToolInput& input) {
  if (input.Command.empty()) return base::New("bash requires command");
  base::Context lctx;
  base::CancelFunc release;
  if (input.TimeoutMS >= 1) {
    // Milliseconds beyond the clock's range would wrap once in nanoseconds.
    constexpr int64_t maxMS = std::chrono::duration_cast<std::chrono::milliseconds>(base::Duration::max()).count();
    std::tie(lctx, release) =
        base::WithTimeout(ctx, std::chrono::milliseconds(std::min<int64_t>(input.TimeoutMS, maxMS)));
  } else if (!ctx.Deadline()) {
    std::tie(lctx, release) = base::WithTimeout(ctx, core.options().BashTimeout);
  } else {
    std::tie(lctx, release) = base::WithCancel(ctx);
  }
  base::Cleanup releaseOnReturn([&release] { release(); });

  auto pc = sessionProcessContext(s);
  auto launch = launchTool(core, lctx, s, pc, call.ToolCallID, input.Command, input.Cwd, "", input.Env);
  if (!launch) {
    if (auto r = launchRefusal(launch.error())) return base::New(r->Code + ": " + r->Detail);
    return launch.error();
  }
  auto exec = runShell(core, lctx, *launch);
  if (ctx.Done() && base::Is(ctx.Err(), base::Canceled))
    return ToolOutput{.Content = {text("tool was canceled")}, .IsError = true, .Outcome = "canceled"};
  if (lctx.Done()) return base::New("tool timed out");
  if (!exec) return exec.error();
  return bashResult(core, *exec);
}

CoreToolFunc bashTool(const Core& core) {
  return [&core](const base::Context& ctx, CoreSession& s, const ToolCallParams& call, const ToolInput& input) {
    return bash(core, ctx, s, call, input);
  };
}

}  // namespace qevexecutor
