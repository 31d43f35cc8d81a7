// `net request`: a sandboxed task command asks the person at this computer
// for outbound network access. It talks to the service only through files in
// the request folder the service prepared for the task: it publishes
// <id>.req (written as <id>.req.tmp and renamed), then polls for
// <id>.decision, which the service's approvals hub writes back.
//
//   cmd::NetRequestOptions opts;          // 200 ms polls, 630 s limit
//   TRY(cmd::RunNetRequest(ctx, e, reason, opts));
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cmd/ostrel/cli.h"

namespace ostrel::cmd {

inline constexpr std::string_view NetDecisionTask = "allow_task";
inline constexpr std::string_view NetDecisionProject = "allow_project";
inline constexpr std::string_view NetDecisionDeny = "deny";

struct NetRequestOptions {
  base::Duration Poll = std::chrono::milliseconds(200);
  // 30 s longer than the hub's own 10 minutes, after which it answers "deny".
  base::Duration Wait = std::chrono::seconds(630);
  // Reads the task's environment; empty reads this process's.
  std::function<const char*(const char*)> Getenv;
};

base::Error RunNetRequest(const base::Context& ctx, Env& e, std::string_view reason,
                          const NetRequestOptions& opts = {});

// The checks and steps of the command, each usable alone.
bool validNetReason(std::string_view reason);
bool netSessionOK(std::string_view session);
bool safeNetDir(const std::string& dir);
bool netConfirmIDOK(std::string_view id);
base::Result<std::string> newNetConfirmID();
base::Error writeNetRequest(const std::string& dir, const std::string& id, std::string_view reason);
// The decision word; "deny" for an unreadable decision, the limit or the
// context's end.
std::string waitNetDecision(const base::Context& ctx, const std::string& dir, const std::string& id,
                            const NetRequestOptions& opts);

}  // namespace ostrel::cmd
