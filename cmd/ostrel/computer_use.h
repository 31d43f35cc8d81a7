// `computer-use [status|on|off|approval [risky|each]]` and
// `remote-screen [status|on|off]`: show and change whether agents may operate
// this computer's screen. Through the running service when there is one;
// otherwise showing reads the state database and changing writes it under
// the instance lock. A change that loosens asks for a typed "yes" first,
// before the service is contacted.
//
//   TRY(cmd::RunComputerUseChange(ctx, e, {.Enabled = true}));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/ostrel/cli.h"

namespace ostrel::cmd {

// The last computer-use action; `At` is kept as the service wrote it.
struct ComputerUseActive {
  std::string SessionID;
  std::string BundleID;
  std::string AppName;
  std::string At;
};

struct ComputerUseStatus {
  bool Enabled = false;
  std::string State = "off";
  std::string Reason;
  std::string Approval = "risky";
  bool Declared = false;
  bool PendingReconnect = false;
  std::optional<ComputerUseActive> Active;
  std::vector<std::string> PermissionWaitSessions;
};

struct RemoteScreenViewer {
  std::string ViewerName;
  std::string ViewerKind;
  bool Control = false;
  std::string Since;
};

struct RemoteScreenStatus {
  bool Enabled = false;
  std::string EnabledSource = "default";
  std::string State = "off";
  std::string Reason;
  bool Control = false;
  bool Declared = false;
  bool PendingReconnect = false;
  std::optional<RemoteScreenViewer> Active;
  std::string LastStopReason;
};

base::Error DecodeJSON(const base::json::Value& v, ComputerUseActive& out);
base::Error DecodeJSON(const base::json::Value& v, ComputerUseStatus& out);
base::Error DecodeJSON(const base::json::Value& v, RemoteScreenViewer& out);
base::Error DecodeJSON(const base::json::Value& v, RemoteScreenStatus& out);
base::json::Value ToJSON(const ComputerUseStatus& s);
base::json::Value ToJSON(const RemoteScreenStatus& s);

// A change of computer use: the switch, the approval policy, or both.
struct ComputerUseChange {
  std::optional<bool> Enabled;
  std::string Approval;  // empty, "risky" or "each"
  // Gives agents more power: turning on, or asking only before risky steps.
  bool loosens() const { return Enabled.value_or(false) || Approval == "risky"; }
  base::json::Value params() const;
};

base::Error RunComputerUseStatus(const base::Context& ctx, Env& e);
base::Error RunComputerUseChange(const base::Context& ctx, Env& e, const ComputerUseChange& change);
// `computer-use approval [word]`.
base::Error RunComputerUseApproval(const base::Context& ctx, Env& e, const std::vector<std::string>& args);
base::Error RunRemoteScreenStatus(const base::Context& ctx, Env& e);
base::Error RunRemoteScreenSet(const base::Context& ctx, Env& e, bool on);

// The pieces, each usable alone.
ComputerUseStatus offlineComputerUse(const base::Context& ctx, Env& e, const config::Config& cfg);
RemoteScreenStatus offlineRemoteScreen(const base::Context& ctx, Env& e, const config::Config& cfg);
base::Error setComputerUseOffline(const base::Context& ctx, Env& e, const config::Config& cfg,
                                  const ComputerUseChange& change);
base::Error offlineRemoteWrite(const base::Context& ctx, Env& e, const config::Config& cfg, bool on);
std::string computerUseText(const ComputerUseStatus& s, bool running);
std::string remoteScreenText(const RemoteScreenStatus& s);
std::string computerUsePrompt();
std::string riskyApprovalPrompt();
std::string remoteScreenPrompt();

}  // namespace ostrel::cmd
