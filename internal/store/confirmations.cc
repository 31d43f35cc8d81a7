// Confirmation rows and the transaction handle of the confirmation gate.
#include "internal/store/confirmations.h"

#include <optional>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/tx.h"

namespace ostrel::store {

namespace {

// Every query that answers confirmations selects these columns in this
// order (see scanConfirmation).
#define CONFIRM_COLUMNS                                                                                   \
  "id, key, agent_session_id, kind, op, target, folder_ref, cause, status, created_at, expires_at, " \
  "decided_at, decided_by, closed_at"

constexpr std::string_view selectOpen = "SELECT " CONFIRM_COLUMNS
                                        " FROM confirmations WHERE key = ? AND closed_at IS NULL";
constexpr std::string_view selectByID = "SELECT " CONFIRM_COLUMNS " FROM confirmations WHERE id = ?";
constexpr std::string_view insertRow =
    "INSERT INTO confirmations (id, key, agent_session_id, kind, op, target, folder_ref, cause, status, "
    "created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view decide =
    "UPDATE confirmations SET status = ?, decided_at = ?, decided_by = ? WHERE id = ?";
constexpr std::string_view setStatusOnly = "UPDATE confirmations SET status = ? WHERE id = ?";
constexpr std::string_view closeRow = "UPDATE confirmations SET closed_at = ? WHERE id = ?";
constexpr std::string_view countPending =
    "SELECT COALESCE(SUM(agent_session_id = ?), 0), COUNT(*) FROM confirmations "
    "WHERE status = 'pending' AND closed_at IS NULL AND expires_at > ?";
constexpr std::string_view closeOpen =
    "UPDATE confirmations SET closed_at = ? WHERE closed_at IS NULL AND kind = ? AND folder_ref = ?";
constexpr std::string_view trustFolder =
    "UPDATE local_folders SET trust = 'trusted' WHERE ref = ? AND state = 'active' AND trust <> 'revoked'";
constexpr std::string_view selectPending = "SELECT " CONFIRM_COLUMNS
                                           " FROM confirmations WHERE status = 'pending' AND closed_at IS NULL "
                                           "AND expires_at > ? ORDER BY created_at, id";
constexpr std::string_view selectDue = "SELECT " CONFIRM_COLUMNS
                                       " FROM confirmations WHERE status = 'pending' AND expires_at <= ? "
                                       "ORDER BY created_at, id";
constexpr std::string_view expireDue =
    "UPDATE confirmations SET status = 'expired' WHERE status = 'pending' AND expires_at <= ?";
constexpr std::string_view purge =
    "DELETE FROM confirmations WHERE COALESCE(closed_at, decided_at, expires_at) < ?";

#undef CONFIRM_COLUMNS

Confirmation scanConfirmation(Stmt& st) {
  Confirmation c;
  c.ID = st.Text(0);
  c.Key = st.Text(1);
  c.AgentSessionID = st.Text(2);
  c.Kind = st.Text(3);
  c.Op = st.Text(4);
  c.Target = st.Text(5);
  c.FolderRef = st.Text(6);
  c.Cause = st.Text(7);
  c.Status = st.Text(8);
  c.CreatedAt = st.Time(9);
  c.ExpiresAt = st.Time(10);
  c.DecidedAt = st.Time(11);
  c.DecidedBy = st.Text(12);
  c.ClosedAt = st.Time(13);
  return c;
}

// The single-row reader of the transaction handle: no row is nullopt.
base::Result<std::optional<Confirmation>> one(Tx& tx, std::string_view query, std::string_view arg) {
  auto st = TRY(tx.Query(query, arg));
  if (!TRY(st.Step())) return std::nullopt;
  return scanConfirmation(st);
}

}  // namespace

// ---- The gate's transaction ------------------------------------------------

base::Result<std::optional<Confirmation>> ConfirmTx::Open(std::string_view key) { return one(tx_, selectOpen, key); }

base::Result<std::optional<Confirmation>> ConfirmTx::ByID(std::string_view id) { return one(tx_, selectByID, id); }

base::Error ConfirmTx::Insert(const Confirmation& c) {
  auto r = tx_.Exec(insertRow, c.ID, c.Key, c.AgentSessionID, c.Kind, c.Op, c.Target, c.FolderRef, c.Cause, c.Status,
                    c.CreatedAt, c.ExpiresAt);
  return r ? base::Error() : r.error();
}

base::Error ConfirmTx::SetStatus(std::string_view id, std::string_view status, std::string_view decidedBy,
                                 base::TimePoint at) {
  auto r = isZero(at) ? tx_.Exec(setStatusOnly, status, id) : tx_.Exec(decide, status, at, NullIfEmpty{decidedBy}, id);
  return r ? base::Error() : r.error();
}

base::Error ConfirmTx::Close(std::string_view id, base::TimePoint at) {
  if (isZero(at)) return errInvalid;
  auto r = tx_.Exec(closeRow, at, id);
  return r ? base::Error() : r.error();
}

base::Result<PendingCount> ConfirmTx::CountPending(std::string_view agentSessionID, base::TimePoint now) {
  if (isZero(now)) return errInvalid;
  auto st = TRY(tx_.Query(countPending, agentSessionID, now));
  if (!TRY(st.Step())) return PendingCount{};
  return PendingCount{.Session = st.Int(0), .Total = st.Int(1)};
}

base::Result<int64_t> ConfirmTx::CloseOpen(std::string_view kind, std::string_view folderRef, base::TimePoint at) {
  if (!validFolderRef(folderRef) || isZero(at)) return errInvalid;
  return tx_.Exec(closeOpen, at, kind, folderRef);
}

base::Error ConfirmTx::TrustFolder(std::string_view ref) {
  if (!validFolderRef(ref)) return errInvalid;
  int64_t n = TRY(tx_.Exec(trustFolder, ref));
  return n == 0 ? ErrNotFound : base::Error();
}

// ---- Operations of the handle ----------------------------------------------

base::Error RunConfirmTx(DB& db, const base::Context& ctx, const std::function<base::Error(store::ConfirmTx&)>& fn) {
  return withWrite(ctx, &db, {.Op = "confirm_tx"}, [&](Tx& tx) -> base::Result<int64_t> {
    store::ConfirmTx ctx2(ctx, tx);
    TRY(fn(ctx2));
    return 0;
  });
}

base::Result<std::vector<Confirmation>> PendingConfirmations(DB& db, const base::Context& ctx, base::TimePoint now) {
  constexpr std::string_view op = "confirm_pending";
  std::vector<Confirmation> out;
  if (isZero(now)) {
    logRead(ctx, &db, 0, errInvalid, {.Op = op});
    return errInvalid;
  }
  if (!hasDB(&db)) {
    logRead(ctx, &db, 0, {}, {.Op = op});
    return out;
  }
  TRY(withRead(ctx, &db, {.Op = op}, [&](Tx& tx) {
    return tx.QueryEach(selectPending, [&](Stmt& st) { out.push_back(scanConfirmation(st)); }, now);
  }));
  return out;
}

base::Result<ConfirmationSweep> SweepConfirmations(DB& db, const base::Context& ctx, base::TimePoint now,
                                                       base::TimePoint purgeBefore) {
  ConfirmationSweep out;
  TRY(withWrite(ctx, &db, {.Op = "confirm_sweep"}, [&](Tx& tx) -> base::Result<int64_t> {
    if (isZero(now) || isZero(purgeBefore)) return errInvalid;
    out = {};
    TRY(tx.QueryEach(selectDue, [&](Stmt& st) { out.Expired.push_back(scanConfirmation(st)); }, now));
    TRY(tx.Exec(expireDue, now));
    out.Purged = TRY(tx.Exec(purge, purgeBefore));
    return out.Purged + static_cast<int64_t>(out.Expired.size());
  }));
  return out;
}

}  // namespace ostrel::store
