// The desktop lifecycle record: which account runs in desktop mode, and
// whether its run is being stopped or has stopped. Kept as one JSON settings
// row of the machine's own database so that it survives a crash; every
// activation gets a new generation and every request an operation id, so a
// repeated request is answered again and a stale one is refused.
//
//   auto st = TRY(db->ActivateDesktop(ctx, profile, "op-1", seen.Generation));
//   TRY(db->BeginDesktopStop(ctx, st.Generation, "op-2", store::StopQuit));
//   TRY(db->ConfirmDesktopStop(ctx, st.Generation, "op-2"));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::store {

// Phases of the record. Only the idle record (no row) is "idle".
inline constexpr std::string_view DesktopIdle = "idle";
inline constexpr std::string_view DesktopActive = "active";
inline constexpr std::string_view DesktopStopping = "stopping";
inline constexpr std::string_view DesktopStopped = "stopped";

// Why a stop began.
inline constexpr std::string_view StopLost = "lost";
inline constexpr std::string_view StopQuit = "quit";
inline constexpr std::string_view StopLogout = "logout";
inline constexpr std::string_view StopSwitch = "switch";
inline constexpr std::string_view StopUpdate = "update";
inline constexpr std::string_view StopRemoved = "removed";
inline constexpr std::string_view StopDisabled = "disabled";

struct DesktopState {
  int Version = 0;          // always 1 in a real record
  std::string ProfileID;    // 64 lower-case hex digits
  int64_t Generation = 0;   // 1 at the first activation; 0 only when idle
  std::string Phase;        // one of the phases above
  std::string Operation;    // id of the request that made the phase
  std::string Reason;       // why the stop began; empty otherwise

  friend bool operator==(const DesktopState&, const DesktopState&) = default;
};

}  // namespace ostrel::store
