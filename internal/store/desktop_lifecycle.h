// The desktop lifecycle record: which account runs in desktop mode, and
// whether its run is being stopped or has stopped. Kept as one JSON settings
// row of the machine's own database so that it survives a crash; every
// activation gets a new generation and every request an operation id, so a
// repeated request is answered again and a stale one is refused.
//
//   auto st = TRY(store::ActivateDesktop(*db, ctx, profile, "op-1", seen.Generation));
//   TRY(store::BeginDesktopStop(*db, ctx, st.Generation, "op-2", store::StopQuit));
//   TRY(store::ConfirmDesktopStop(*db, ctx, st.Generation, "op-2"));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/store/db.h"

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

// ---- Operations (desktop_lifecycle.cc) ----

// On the machine's own handle. The record; the idle record when none is
// stored or without a database. A damaged record is "store: invalid".
base::Result<store::DesktopState> ReadDesktopState(DB& db, const base::Context& ctx);
// Makes profile the active account. `expected` is the generation the
// caller last saw; a repeat of the same activation answers the record
// again; anything that does not fit is ErrConflict.
base::Result<store::DesktopState> ActivateDesktop(DB& db, const base::Context& ctx, std::string_view profile,
                                                  std::string_view operation, int64_t expected);
// Begins stopping the active account of that generation.
base::Result<store::DesktopState> BeginDesktopStop(DB& db, const base::Context& ctx, int64_t generation,
                                                   std::string_view operation, std::string_view reason);
// Records that the stop begun by `operation` has completed.
base::Result<store::DesktopState> ConfirmDesktopStop(DB& db, const base::Context& ctx, int64_t generation,
                                                     std::string_view operation);
// On an account's own handle: its keychain namespace, made on first use
// (26 random base-32 letters when isolate, else empty) and never changed.
base::Result<std::string> DesktopKeychainNamespace(DB& db, const base::Context& ctx, bool isolate);

}  // namespace ostrel::store
