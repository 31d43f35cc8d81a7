#include "native/computeruse/roles.h"

#include <unistd.h>

#include <cerrno>

#include "base/context.h"
#include "base/process.h"
#include "native/computeruse/driver.h"
#include "native/computeruse/guide.h"
#include "native/computeruse/input_lane.h"
#include "native/computeruse/parent_check.h"
#include "native/computeruse/screen_role.h"

extern char** environ;

namespace cuhelper {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(size_t(n));
  }
}

cucore::PermissionStatus ReadStatus(PermissionProbe& probe) {
  cucore::PermissionStatus s;
  s.Accessibility = probe.AccessibilityTrusted();
  s.ScreenRecording = probe.ScreenCapturePreflight();
  s.Interface = cucore::InterfaceVersion;
  return s;
}

std::optional<cucore::PermissionStatus> FreshStatusOf(const std::string& exe, base::Clock& clock,
                                                      base::Duration limit) {
  if (exe.empty()) return std::nullopt;
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  auto proc = base::Process::Spawn({.Path = exe,
                                    .Args = {exe, "status"},
                                    .Env = std::move(env),
                                    .Stdin = base::Stdio::Inherit(),
                                    .Stdout = base::Stdio::Pipe(),
                                    .Stderr = base::Stdio::Null()});
  if (!proc) return std::nullopt;
  // The limit runs on the clock: its callback holds only the cancel function.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  uint64_t timer = clock.Schedule(limit, cancel);
  auto out = base::ReadCapped(ctx, (*proc)->Stdout().fd(), 1 << 16);
  std::optional<base::ExitStatus> status;
  if (out && !ctx.Done()) {
    // Output ended: the child is about to exit; the same limit bounds the wait.
    if (auto st = (*proc)->Wait(ctx); st) status = *st;
  }
  clock.Cancel(timer);
  cancel();
  if (!status) {
    // Out of time (or the wait failed): end the whole group and reap it.
    (void)(*proc)->Stop(base::Context::Background(), {.Grace = base::Duration::zero()});
    return std::nullopt;
  }
  auto reading = cucore::ParsePermissionStatus(out->Data);
  if (!reading || reading->Interface != cucore::InterfaceVersion) return std::nullopt;
  return reading;
}

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out: clang 16, which the lock analysis runs on, does not deduce it.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The roles that use the helper's grants, or run the driver without its
// own permission gate, serve only the signed command-line program when the
// helper itself is signed; an unsigned build can prove nothing either way.
bool parentMayUse(const cucore::Command& cmd, const Env& env) {
  if (!std::holds_alternative<cucore::command::Input>(cmd) && !std::holds_alternative<cucore::command::Point>(cmd) &&
      !std::holds_alternative<cucore::command::Screen>(cmd) && !std::holds_alternative<cucore::command::Driver>(cmd))
    return true;
  ParentCheck pc{.BundlePath = env.BundlePath,
                 .BundleID = env.HostBundleID,
                 .CLIIdentifier = env.LocalCLIIdentifier,
                 .ParentPID = env.Driver.ParentPID};
  auto team = SignedTeam(pc);
  return !team || BrowserRelayParentIsLocal(pc, team);
}

}  // namespace

int32_t Run(const std::vector<std::string>& args, Env& env) {
  if (env.Clock == nullptr) env.Clock = &base::RealClock();
  if (!env.FreshStatus) {
    env.FreshStatus = [exe = env.SelfExe, clock = env.Clock, limit = env.FreshStatusLimit] {
      return FreshStatusOf(exe, *clock, limit);
    };
  }
  auto cmd = cucore::ParseArguments(args, env.HostBundleID);
  if (!cmd) {
    WriteAll(env.Stderr, std::string(cucore::Usage) + "\n");
    return cucore::ExitUsage;
  }
  if (!parentMayUse(*cmd, env)) {
    WriteAll(env.Stderr, std::string(ProgramName) + ": this role requires a signed Local\n");
    return cucore::ExitFailed;
  }
  return std::visit(
      Overloaded{
          [&](const cucore::command::Status&) {
            WriteAll(env.Stdout, cucore::JsonLine(cucore::ToJSON(ReadStatus(*env.P.Probe))));
            return cucore::ExitOK;
          },
          [&](const cucore::command::Request& r) { return RunRequest({r.Which}, env); },
          [&](const cucore::command::RequestComputerUse&) {
            return RunRequest({cucore::Permission::Accessibility, cucore::Permission::ScreenRecording}, env);
          },
          [&](const cucore::command::OpenSettings& o) {
            return OpenPermissionSettings(o.Which, *env.P.Opener) ? cucore::ExitOK : cucore::ExitFailed;
          },
          [&](const cucore::command::Driver& d) { return RunDriver(d.Args, std::nullopt, env); },
          [&](const cucore::command::DriverBrowserRelay& d) {
            return RunDriver(d.Args, std::optional<std::string>(d.Socket), env);
          },
          [&](const cucore::command::Point& p) { return RunPoint(env, p.Pid, p.X, p.Y); },
          [&](const cucore::command::Input&) { return RunInput(env); },
          [&](const cucore::command::Screen&) { return RunScreen(env); },
      },
      *cmd);
}

}  // namespace cuhelper
