#include "internal/service/hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/fs.h"
#include "base/rpc_codes.h"
#include "base/text.h"
#include "internal/ipc/protocol.h"
#include "internal/ipc/server.h"
#include "internal/sandbox/temp_root.h"
#include "internal/service/service.h"
#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::service {

void Drain::hold() {
  std::lock_guard lk(mu_);
  until_ = clock_->Now() + Window;
}

void Drain::release() {
  std::lock_guard lk(mu_);
  until_ = {};
}

bool Drain::Active() const {
  base::TimePoint until;
  {
    std::lock_guard lk(mu_);
    until = until_;
  }
  return until != base::TimePoint{} && clock_->Now() < until;
}

bool drainActive(const Drain* d) { return d && d->Active(); }

void DesktopControl::registerMethods(ipc::Server* srv) {
  for (const char* m : {"service.desktop.activate", "service.desktop.heartbeat", "service.desktop.stop"})
    srv->Handle(m, ipc::GroupControl, {});
  srv->Handle("service.desktop.status", ipc::GroupRead, {});
}

std::optional<base::json::Value> DesktopControl::status() { return std::nullopt; }

base::Error updateBusy() {
  return ipc::NewError(base::rpc::ipc::Conflict, "update_busy", "tasks must finish before updating", true);
}

bool leaseAllows(DesktopControl* lease) { return !lease || lease->allowed(); }

base::Error desktopChanged() {
  return ipc::NewError(base::rpc::ipc::Conflict, "desktop_state_conflict", "the desktop execution state changed", true);
}

base::Error retryLater() {
  return qevexecutor::NewRPCError(
      base::rpc::executor::Unavailable,
      "Ostrel on this computer is being updated; please try again in a few minutes (retry_later).",
      qevexecutor::JSONRPCErrorData{.Reason = "retry_later"});
}

base::Result<executor::AdmittedPtr> AdmitAdapter::Admit(const base::Context& ctx, int kind,
                                                        const qevexecutor::ProcessContext& pc) {
  if (!leaseAllows(lease_.get())) return desktopChanged();
  const bool command = kind == executor::AdmitCommand;
  if (command && drainActive(drain_.get())) return retryLater();
  auto s = TRY(admitter_->Admit(ctx, static_cast<admission::Kind>(kind), pc));
  if (command && sessions_) TRY(sessions_->Enter(ctx, s, pc.ProcessID));
  return executor::AdmittedPtr(std::make_shared<AdmittedSession>(std::move(s)));
}

std::vector<std::string> withEnv(std::vector<std::string> env, std::string_view name, std::string_view value) {
  std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(prefix + std::string(value));
  return env;
}

base::Error brainSessionDirs(const std::string& uploads, const std::string& outputs) {
  for (const auto* d : {&uploads, &outputs}) {
    if (auto err = base::fs::MkdirAll(*d, 0700)) return err;
  }
  return {};
}

base::Result<std::string> sessionTemp(std::string_view id, uid_t owner) {
  std::string root = TRY(sandbox::SessionTempRoot(owner));
  return root + "/" + std::string(id);
}

std::vector<std::string> noLoginShell(std::vector<std::string> argv) {
  if (argv.size() != 3 || (argv[0] != "bash" && argv[0] != "/bin/bash") || argv[1] != "-lc") return argv;
  return {argv[0], "--noprofile", "--norc", "-c", argv[2]};
}

bool usableFolderName(std::string_view name) {
  if (name.empty()) return false;
  size_t count = 0;
  for (size_t i = 0; i < name.size();) {
    auto r = base::DecodeRune(name, i);
    if (r.Rune < 0x20 || r.Rune == 0x7f) return false;
    if (++count > 200) return false;
    i += r.Size;
  }
  return true;
}

}  // namespace ostrel::service
