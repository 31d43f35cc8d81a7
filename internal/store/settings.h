// Settings (the run-time switches of the person at the computer) and the
// markers that decide whether the service may run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/store/db.h"

namespace ostrel::store {

// One of the markers that decide whether the service may run.
struct Marker {
  std::string Reason;
  base::TimePoint At;
};

struct Markers {
  std::optional<Marker> Replaced;
  std::optional<Marker> Revoked;
  std::optional<Marker> Disabled;
};

// Marker kinds.
inline constexpr std::string_view MarkerReplaced = "replaced";
inline constexpr std::string_view MarkerRevoked = "revoked";
inline constexpr std::string_view MarkerDisabled = "disabled";

// Approval modes of computer use.
inline constexpr std::string_view ApprovalRisky = "risky";
inline constexpr std::string_view ApprovalEach = "each";

// The remote-screen switch: Set is false when the person never chose.
struct RemoteScreen {
  bool Enabled = false;
  bool Set = false;
};

// ---- Operations (settings.cc) ----

// Settings: run-time switches of the person at the computer.
base::Result<bool> FullAccessAllowed(DB& db, const base::Context& ctx);
base::Error SetFullAccessAllowed(DB& db, const base::Context& ctx, bool on);
base::Result<bool> ComputerUseEnabled(DB& db, const base::Context& ctx);
base::Error SetComputerUseEnabled(DB& db, const base::Context& ctx, bool on);
// "risky" or "each".
base::Result<std::string> ComputerUseApproval(DB& db, const base::Context& ctx);
base::Error SetComputerUseApproval(DB& db, const base::Context& ctx, std::string_view mode);
base::Result<bool> BrowserReplayCaptureEnabled(DB& db, const base::Context& ctx);
base::Error SetBrowserReplayCaptureEnabled(DB& db, const base::Context& ctx, bool on);
base::Result<RemoteScreen> RemoteScreenSetting(DB& db, const base::Context& ctx);
base::Error SetRemoteScreenEnabled(DB& db, const base::Context& ctx, bool on);

// Markers. A zero `at` stores the current time. "revoked" cannot be
// cleared (ErrConflict); only forgetting the device removes it.
base::Error SetMarker(DB& db, const base::Context& ctx, std::string_view kind, std::string_view reason,
                      base::TimePoint at);
base::Result<Markers> ReadMarkers(DB& db, const base::Context& ctx);
base::Error ClearMarker(DB& db, const base::Context& ctx, std::string_view kind);

}  // namespace ostrel::store
