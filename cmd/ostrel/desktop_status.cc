// `service desktop-status`: the durable record of the last desktop execution,
// read straight from the machine's database without a lock, so it works
// beside a running service and never starts anything.
#include <CLI/CLI.hpp>

#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/tree.h"
#include "internal/service/account/legacy_pairing.h"
#include "internal/store/db.h"
#include "internal/store/desktop_lifecycle.h"

namespace ostrel::cmd {

namespace {

base::json::Value desktopStatusOutput(const store::DesktopState& s, const std::string& legacyPairing) {
  base::json::Value v = base::json::Value::object();
  v["contract"] = 1;
  v["version"] = s.Version;
  v["profile_id"] = s.ProfileID;
  v["generation"] = s.Generation;
  v["phase"] = s.Phase;
  v["operation_id"] = s.Operation;
  if (!s.Reason.empty()) v["reason"] = s.Reason;
  if (!legacyPairing.empty()) v["legacy_pairing"] = legacyPairing;
  return v;
}

base::Error runDesktopStatus(const base::Context& ctx, Env& e, const Args&) {
  auto cfg = TRY(e.App.LoadConfig());
  auto db = TRY(store::DB::OpenRead(ctx, {.DataDir = cfg.DataDir, .Log = &e.App.Log}));
  auto state = store::ReadDesktopState(*db, ctx);
  (void)db->Close();
  if (!state) return state.error();
  // What desktop mode would do with a pairing left from standalone use.
  const std::string legacy = service::LegacyPairing(cfg.DataDir, cfg.ProductAPI).second;
  // Printed as JSON with or without --json.
  return PrintJSON(*e.Out, desktopStatusOutput(*state, legacy));
}

}  // namespace

void AddDesktopStatusCommand(Tree& t, CLI::App& service) {
  t.Command(service, "desktop-status", "Read the durable Desktop stop receipt without starting execution", 0,
            runDesktopStatus);
}

}  // namespace ostrel::cmd
