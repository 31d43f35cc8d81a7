// Legacy pairing: in desktop-managed mode every account has its own data
// folder, so a pairing record left in the machine's own data folder by a
// standalone run is an older pairing. LegacyPairing judges it against the
// configured product API; settleLegacyPairing keeps it (same server) or
// moves it into <data>/legacy when desktop mode starts.
//
//   auto [rec, word] = service::LegacyPairing(dataDir, productAPI);   // "", "retained" or "archived"
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/identity/pairing.h"
#include "internal/obs/log.h"
#include "internal/store/db.h"

namespace ostrel::service {

inline constexpr std::string_view LegacyRetained = "retained";
inline constexpr std::string_view LegacyArchived = "archived";
// The folder of archived records inside the data folder.
inline constexpr std::string_view LegacyDir = "legacy";

// The record in dataDir's pairing.json and its word: empty (no record),
// "retained" (its server's normalised origin is the product API's) or
// "archived" (another origin, or either side cannot form a profile).
std::pair<identity::PairingRecord, std::string> LegacyPairing(const std::string& dataDir, std::string_view productAPI);

struct LegacySettleOptions {
  std::string DataDir;  // the machine's data folder
  std::string ProductAPI;
  std::string APIEnv;
  obs::Logger* Log = nullptr;
  base::Clock* Clock = nullptr;  // the archive's name; nullptr: the real clock
  // Recovers the desktop work an earlier process left in DataDir; its error
  // is returned. Empty: nothing to recover.
  std::function<base::Error(const base::Context&, store::DB*)> recoverDesktopWork;
};

// Settles a legacy record when desktop mode starts: the left-over desktop
// work recovered, then the record kept or archived. An archive that cannot
// be written is the error (desktop mode then does not start).
base::Error settleLegacyPairing(const base::Context& ctx, store::DB* db, const LegacySettleOptions& o);

}  // namespace ostrel::service
