// Run-time switches (the settings table) and the markers that decide whether
// the service may run.
#include <optional>
#include <string>

#include "internal/store/db.h"
#include "internal/store/settings.h"
#include "internal/store/tx.h"

namespace ostrel::store {

namespace {

constexpr std::string_view keyFullAccess = "full_access_enabled";
constexpr std::string_view keyComputerUse = "computer_use_enabled";
constexpr std::string_view keyComputerUseApproval = "computer_use_approval";
constexpr std::string_view keyBrowserReplayCapture = "browser_replay_capture_enabled";
constexpr std::string_view keyRemoteScreen = "remote_screen_enabled";

constexpr std::string_view opFullAccess = "full_access";
constexpr std::string_view opComputerUse = "computer_use";
constexpr std::string_view opBrowserReplayCapture = "browser_replay_capture";
constexpr std::string_view opRemoteScreen = "remote_screen";

constexpr std::string_view selectSetting = "SELECT value FROM settings WHERE key = ?";
constexpr std::string_view upsertSetting =
    "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

constexpr std::string_view upsertMarker =
    "INSERT INTO markers (kind, reason, at) VALUES (?, ?, ?) "
    "ON CONFLICT(kind) DO UPDATE SET reason = excluded.reason, at = excluded.at";
constexpr std::string_view selectMarkers = "SELECT kind, reason, at FROM markers";
constexpr std::string_view deleteMarker = "DELETE FROM markers WHERE kind = ?";

// A switch is on only when its value is exactly "1".
constexpr std::string_view on = "1";
constexpr std::string_view off = "0";

// The stored value of key, nullopt when there is no row. A handle without a
// database answers nullopt at once (still logged).
base::Result<std::optional<std::string>> readSetting(const base::Context& ctx, DB* db, std::string_view key,
                                                     std::string_view op) {
  if (!hasDB(db)) {
    logRead(ctx, db, 0, {}, {.Op = op});
    return std::nullopt;
  }
  std::optional<std::string> value;
  TRY(withReadOne(ctx, db, {.Op = op}, [&](Tx& tx) -> base::Result<int64_t> {
    auto st = TRY(tx.Query(selectSetting, key));
    if (!TRY(st.Step())) return 0;
    value = st.Text(0);
    return 1;
  }));
  return value;
}

base::Error writeSetting(const base::Context& ctx, DB* db, std::string_view key, std::string_view value,
                         std::string_view op) {
  // Without a database there is nothing to write to: refused before any
  // transaction and without a log line.
  if (!hasDB(db)) return errReadOnly;
  return withWrite(ctx, db, {.Op = op}, [&](Tx& tx) { return tx.Exec(upsertSetting, key, value); });
}

base::Result<bool> readSwitch(const base::Context& ctx, DB* db, std::string_view key, std::string_view op,
                              bool missing) {
  auto v = TRY(readSetting(ctx, db, key, op));
  if (!v) return hasDB(db) ? missing : false;  // without a database every switch is off
  return *v == on;
}

std::string_view markerWord(std::string_view kind) {
  if (kind == MarkerReplaced || kind == MarkerRevoked || kind == MarkerDisabled) return kind;
  return {};
}

}  // namespace

base::Result<bool> FullAccessAllowed(DB& db, const base::Context& ctx) {
  return readSwitch(ctx, &db, keyFullAccess, opFullAccess, false);
}

base::Error SetFullAccessAllowed(DB& db, const base::Context& ctx, bool enabled) {
  return writeSetting(ctx, &db, keyFullAccess, enabled ? on : off, opFullAccess);
}

base::Result<bool> ComputerUseEnabled(DB& db, const base::Context& ctx) {
  return readSwitch(ctx, &db, keyComputerUse, opComputerUse, false);
}

base::Error SetComputerUseEnabled(DB& db, const base::Context& ctx, bool enabled) {
  return writeSetting(ctx, &db, keyComputerUse, enabled ? on : off, opComputerUse);
}

base::Result<std::string> ComputerUseApproval(DB& db, const base::Context& ctx) {
  auto v = TRY(readSetting(ctx, &db, keyComputerUseApproval, opComputerUse));
  return std::string(v && *v == ApprovalEach ? ApprovalEach : ApprovalRisky);
}

base::Error SetComputerUseApproval(DB& db, const base::Context& ctx, std::string_view mode) {
  if (mode != ApprovalRisky && mode != ApprovalEach) return errInvalid;
  return writeSetting(ctx, &db, keyComputerUseApproval, mode, opComputerUse);
}

base::Result<bool> BrowserReplayCaptureEnabled(DB& db, const base::Context& ctx) {
  return readSwitch(ctx, &db, keyBrowserReplayCapture, opBrowserReplayCapture, true);
}

base::Error SetBrowserReplayCaptureEnabled(DB& db, const base::Context& ctx, bool enabled) {
  return writeSetting(ctx, &db, keyBrowserReplayCapture, enabled ? on : off, opBrowserReplayCapture);
}

base::Result<RemoteScreen> RemoteScreenSetting(DB& db, const base::Context& ctx) {
  auto v = TRY(readSetting(ctx, &db, keyRemoteScreen, opRemoteScreen));
  if (!v) return RemoteScreen{};
  return RemoteScreen{.Enabled = *v == on, .Set = true};
}

base::Error SetRemoteScreenEnabled(DB& db, const base::Context& ctx, bool enabled) {
  return writeSetting(ctx, &db, keyRemoteScreen, enabled ? on : off, opRemoteScreen);
}

base::Error SetMarker(DB& db, const base::Context& ctx, std::string_view kind, std::string_view reason,
                          base::TimePoint at) {
  std::string_view word = markerWord(kind);
  return withWrite(ctx, &db, {.Op = "set_marker", .Marker = word}, [&](Tx& tx) -> base::Result<int64_t> {
    if (word.empty()) return errInvalid;
    if (isZero(at)) at = clockOf(&db).Now();
    return tx.Exec(upsertMarker, kind, reason, at);
  });
}

base::Result<Markers> ReadMarkers(DB& db, const base::Context& ctx) {
  Markers out;
  if (!hasDB(&db)) {
    logRead(ctx, &db, 0, {}, {.Op = "markers"});
    return out;
  }
  TRY(withRead(ctx, &db, {.Op = "markers"}, [&](Tx& tx) -> base::Result<int64_t> {
    auto st = TRY(tx.Query(selectMarkers));
    int64_t found = 0;
    while (TRY(st.Step())) {
      std::string kind = st.Text(0);
      std::optional<Marker>* slot = kind == MarkerReplaced   ? &out.Replaced
                                    : kind == MarkerRevoked  ? &out.Revoked
                                    : kind == MarkerDisabled ? &out.Disabled
                                                             : nullptr;
      if (!slot) continue;
      *slot = Marker{.Reason = st.Text(1), .At = st.Time(2)};
      ++found;
    }
    return found;
  }));
  return out;
}

base::Error ClearMarker(DB& db, const base::Context& ctx, std::string_view kind) {
  std::string_view word = markerWord(kind);
  if (kind == MarkerRevoked) {
    // Only forgetting the device removes "revoked": the computer must be
    // paired again before it connects.
    logRead(ctx, &db, 0, ErrConflict, {.Op = "clear_marker", .Marker = word});
    return ErrConflict;
  }
  return withWrite(ctx, &db, {.Op = "clear_marker", .Marker = word}, [&](Tx& tx) -> base::Result<int64_t> {
    if (word.empty()) return errInvalid;
    return tx.Exec(deleteMarker, kind);
  });
}

}  // namespace ostrel::store
