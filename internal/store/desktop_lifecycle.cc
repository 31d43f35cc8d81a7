// The desktop lifecycle record and the per-account keychain namespace.
#include "internal/store/desktop_lifecycle.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/store/db.h"
#include "internal/store/tx.h"

namespace ostrel::store {

namespace {

constexpr std::string_view keyLifecycle = "desktop_lifecycle_v1";
constexpr std::string_view keyKeychainNamespace = "desktop_keychain_namespace";

constexpr std::string_view selectLifecycleSetting = "SELECT value FROM settings WHERE key = ?";
constexpr std::string_view upsertLifecycleSetting =
    "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr std::string_view insertSetting = "INSERT INTO settings (key, value) VALUES (?, ?)";

// A stored record is small; anything near this is damage.
constexpr size_t maxRecordBytes = 64 << 10;

constexpr std::string_view stopReasons[] = {StopLost,   StopQuit,    StopLogout,  StopSwitch,
                                            StopUpdate, StopRemoved, StopDisabled};

bool validStopReason(std::string_view r) { return std::ranges::find(stopReasons, r) != std::end(stopReasons); }

DesktopState idleRecord() { return DesktopState{.Version = 1, .Phase = std::string(DesktopIdle)}; }

base::Result<DesktopState> decodeRecord(std::string_view text) {
  auto v = base::json::Parse(text, maxRecordBytes);
  if (!v || !v->is_object()) return errInvalid;
  DesktopState st;
  base::json::Fields f(*v);
  f.Get("version", st.Version)
      .Get("profile_id", st.ProfileID)
      .Get("generation", st.Generation)
      .Get("phase", st.Phase)
      .Get("operation_id", st.Operation)
      .Get("reason", st.Reason);
  if (f.Err()) return errInvalid;
  bool phaseOK = st.Phase == DesktopActive || st.Phase == DesktopStopping || st.Phase == DesktopStopped;
  if (st.Version != 1 || st.Generation <= 0 || !validProfileID(st.ProfileID) || !validOperationID(st.Operation) ||
      !phaseOK) {
    return errInvalid;
  }
  return st;
}

base::Result<std::string> encodeRecord(const DesktopState& st) {
  base::json::Value v = base::json::Value::object();
  v["version"] = st.Version;
  v["profile_id"] = st.ProfileID;
  v["generation"] = st.Generation;
  v["phase"] = st.Phase;
  v["operation_id"] = st.Operation;
  if (!st.Reason.empty()) v["reason"] = st.Reason;
  auto text = base::json::Encode(v);
  if (!text) return errInvalid;
  return std::move(*text);
}

base::Result<DesktopState> readDesktop(Tx& tx) {
  auto st = TRY(tx.Query(selectLifecycleSetting, keyLifecycle));
  if (!TRY(st.Step())) return idleRecord();
  return decodeRecord(st.Text(0));
}

// A transition's rule: the record after it, or the refusal.
using Rule = std::function<base::Result<DesktopState>(const DesktopState&)>;

// Reads, tests and writes the record in one write transaction. These
// transitions write no operation log line.
base::Result<DesktopState> desktopChange(const base::Context& ctx, DB* db, const Rule& rule) {
  DesktopState out;
  auto r = mutate(ctx, db, [&](Tx& tx) -> base::Result<int64_t> {
    DesktopState cur = TRY(readDesktop(tx));
    DesktopState next = TRY(rule(cur));
    std::string text = TRY(encodeRecord(next));
    TRY(tx.Exec(upsertLifecycleSetting, keyLifecycle, text));
    out = std::move(next);
    return 1;
  });
  if (!r) return r.error();
  return out;
}

// 16 random bytes: 128 bits in 26 letters of the upper-case RFC 4648 alphabet.
base::Result<std::string> newNamespace() {
  auto bytes = base::crypto::RandomBytes(16);
  if (!bytes) return bytes.error();
  std::string ns = base::Base32Encode(base::ByteSpan(bytes->data(), bytes->size()));
  return base::ToUpperASCII(ns);
}

}  // namespace

base::Result<DesktopState> ReadDesktopState(DB& db, const base::Context& ctx) {
  if (!hasDB(&db)) return idleRecord();
  store::DesktopState out;
  auto r = readTx(ctx, &db, [&](Tx& tx) -> base::Result<int64_t> {
    out = TRY(readDesktop(tx));
    return 0;
  });
  if (!r) return r.error();
  return out;
}

base::Result<DesktopState> ActivateDesktop(DB& db, const base::Context& ctx, std::string_view profile,
                                               std::string_view operation, int64_t expected) {
  if (!validProfileID(profile) || !validOperationID(operation) || expected < 0) return errInvalid;
  return desktopChange(ctx, &db, [&](const store::DesktopState& cur) -> base::Result<store::DesktopState> {
    if (cur.Phase == DesktopActive && cur.ProfileID == profile && cur.Operation == operation &&
        expected < std::numeric_limits<int64_t>::max() && cur.Generation == expected + 1) {
      return cur;  // a repeat
    }
    if (cur.Generation == expected && (cur.Phase == DesktopIdle || cur.Phase == DesktopStopped) &&
        expected < std::numeric_limits<int64_t>::max()) {
      return store::DesktopState{.Version = 1,
                                 .ProfileID = std::string(profile),
                                 .Generation = expected + 1,
                                 .Phase = std::string(DesktopActive),
                                 .Operation = std::string(operation)};
    }
    return ErrConflict;
  });
}

base::Result<DesktopState> BeginDesktopStop(DB& db, const base::Context& ctx, int64_t generation,
                                                std::string_view operation, std::string_view reason) {
  if (!validOperationID(operation) || !validStopReason(reason)) return errInvalid;
  return desktopChange(ctx, &db, [&](const store::DesktopState& cur) -> base::Result<store::DesktopState> {
    if (cur.Generation != generation || cur.Phase == DesktopIdle) return ErrConflict;
    if (cur.Phase == DesktopStopping || cur.Phase == DesktopStopped) {
      if (cur.Operation == operation && cur.Reason == reason) return cur;  // a repeat
      return ErrConflict;
    }
    store::DesktopState next = cur;
    next.Phase = DesktopStopping;
    next.Operation = operation;
    next.Reason = reason;
    return next;
  });
}

base::Result<DesktopState> ConfirmDesktopStop(DB& db, const base::Context& ctx, int64_t generation,
                                                  std::string_view operation) {
  return desktopChange(ctx, &db, [&](const store::DesktopState& cur) -> base::Result<store::DesktopState> {
    if (cur.Generation != generation || cur.Operation != operation ||
        (cur.Phase != DesktopStopping && cur.Phase != DesktopStopped)) {
      return ErrConflict;
    }
    store::DesktopState next = cur;
    next.Phase = DesktopStopped;
    return next;
  });
}

base::Result<std::string> DesktopKeychainNamespace(DB& db, const base::Context& ctx, bool isolate) {
  std::string ns;
  TRY(withWrite(ctx, &db, {.Op = "desktop_keychain_namespace"}, [&](Tx& tx) -> base::Result<int64_t> {
    auto st = TRY(tx.Query(selectLifecycleSetting, keyKeychainNamespace));
    if (TRY(st.Step())) {
      // Fixed at the first activation: whatever is stored stays.
      ns = st.Text(0);
      return 0;
    }
    std::string fresh;
    if (isolate) fresh = TRY(newNamespace());
    TRY(tx.Exec(insertSetting, keyKeychainNamespace, fresh));
    ns = std::move(fresh);
    return 1;
  }));
  return ns;
}

}  // namespace ostrel::store
