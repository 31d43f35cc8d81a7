// Session grants and revocations (sessions, renewed_grants,
// revoked_sessions).
#include "internal/store/grants.h"

#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/tx.h"

namespace ostrel::store {

namespace {

constexpr std::string_view selectByJTI = "SELECT agent_session_id, folder_ref, space_id FROM sessions WHERE jti = ?";
constexpr std::string_view selectRenewed = "SELECT 1 FROM renewed_grants WHERE jti = ?";
constexpr std::string_view selectSessionSpace = "SELECT space_id FROM sessions WHERE agent_session_id = ?";
constexpr std::string_view insertSession =
    "INSERT INTO sessions (agent_session_id, jti, grant_exp, folder_ref, first_seen, space_id) "
    "VALUES (?, ?, ?, ?, ?, ?)";
// The current grant, only when the new one may replace it: same folder,
// still valid, extended by the new one, and the session not revoked.
constexpr std::string_view selectRenewable =
    "SELECT s.jti, s.grant_exp FROM sessions s WHERE s.agent_session_id = ? AND s.folder_ref = ? "
    "AND s.grant_exp > ? AND s.grant_exp < ? "
    "AND NOT EXISTS (SELECT 1 FROM revoked_sessions r WHERE r.session_id = s.agent_session_id)";
constexpr std::string_view insertRenewed = "INSERT INTO renewed_grants (jti, grant_exp) VALUES (?, ?)";
constexpr std::string_view updateGrant = "UPDATE sessions SET jti = ?, grant_exp = ? WHERE agent_session_id = ?";
constexpr std::string_view selectToRenew =
    "SELECT s.agent_session_id, s.jti, s.folder_ref, s.grant_exp FROM sessions s "
    "WHERE s.grant_exp > ? AND s.grant_exp <= ? "
    "AND NOT EXISTS (SELECT 1 FROM revoked_sessions r WHERE r.session_id = s.agent_session_id) "
    "ORDER BY s.grant_exp, s.agent_session_id";
constexpr std::string_view pruneRenewed = "DELETE FROM renewed_grants WHERE grant_exp < ?";
constexpr std::string_view pruneSessions = "DELETE FROM sessions WHERE grant_exp < ?";
constexpr std::string_view insertRevoked =
    "INSERT INTO revoked_sessions (session_id) VALUES (?) ON CONFLICT(session_id) DO NOTHING";
constexpr std::string_view deleteStarting =
    "DELETE FROM processes WHERE agent_session_id = ? AND state = 'starting'";
constexpr std::string_view selectRevoked =
    "SELECT EXISTS (SELECT 1 FROM revoked_sessions WHERE session_id = ?) "
    "OR EXISTS (SELECT 1 FROM sessions WHERE agent_session_id = ? AND grant_exp <= ?)";
constexpr std::string_view selectExpired =
    "SELECT s.agent_session_id FROM sessions s WHERE s.grant_exp <= ? "
    "AND (NOT EXISTS (SELECT 1 FROM revoked_sessions r WHERE r.session_id = s.agent_session_id) "
    "OR EXISTS (SELECT 1 FROM processes p WHERE p.agent_session_id = s.agent_session_id "
    "AND p.state IN ('starting', 'running'))) "
    "ORDER BY s.grant_exp, s.agent_session_id";

// The row count of a binding: nothing changed, a new binding, a renewal.
constexpr int64_t bindSame = 0, bindNew = 1, bindRenewed = 2;

base::Result<int64_t> renew(Tx& tx, base::TimePoint now, std::string_view jti, std::string_view sessionID,
                            std::string_view folderRef, base::TimePoint expiry) {
  std::string oldJTI;
  base::TimePoint oldExp;
  auto found = tx.QueryRow(
      selectRenewable,
      [&](Stmt& st) {
        oldJTI = st.Text(0);
        oldExp = st.Time(1);
      },
      sessionID, folderRef, now, expiry);
  // Another folder, an expired grant, one the new grant does not extend, or
  // a revoked session.
  if (base::Is(found, errNoRows)) return ErrConflict;
  TRY(found);
  TRY(tx.Exec(insertRenewed, oldJTI, oldExp));
  TRY(tx.Exec(updateGrant, jti, expiry, sessionID));
  return bindRenewed;
}

}  // namespace

base::Error BindGrantInSpace(DB& db, const base::Context& ctx, std::string_view jti, std::string_view sessionID,
                                 std::string_view folderRef, std::string_view spaceID, base::TimePoint expiry) {
  LogFields fields{.Op = "bind_grant", .Ref = logRef(folderRef), .SessionID = logSession(sessionID)};
  return withWrite(ctx, &db, fields, [&](Tx& tx) -> base::Result<int64_t> {
    if (jti.empty() || !validSessionID(sessionID) || !validFolderRef(folderRef) || isZero(expiry)) {
      return errInvalid;
    }
    {
      auto st = TRY(tx.Query(selectByJTI, jti));
      if (TRY(st.Step())) {
        // The same binding again keeps its first expiry; the token bound
        // anywhere else is a reuse.
        if (st.Text(0) == sessionID && st.Text(1) == folderRef && st.Text(2) == spaceID) return bindSame;
        return ErrConflict;
      }
    }
    {
      auto st = TRY(tx.Query(selectRenewed, jti));
      if (TRY(st.Step())) return ErrConflict;  // replaced by a renewal: never again
    }
    base::TimePoint now = clockOf(&db).Now();
    std::optional<std::string> space;
    {
      auto st = TRY(tx.Query(selectSessionSpace, sessionID));
      if (TRY(st.Step())) space = st.Text(0);
    }
    if (!space) {
      TRY(tx.Exec(insertSession, sessionID, jti, expiry, folderRef, now, spaceID));
      return bindNew;
    }
    if (*space != spaceID) return ErrConflict;
    return renew(tx, now, jti, sessionID, folderRef, expiry);
  });
}

base::Result<std::string> SessionSpace(DB& db, const base::Context& ctx, std::string_view sessionID) {
  std::string out;
  TRY(withRead(ctx, &db, {.Op = "session_space", .SessionID = logSession(sessionID)},
               [&](Tx& tx) -> base::Result<int64_t> {
                 out = TRY(tx.QueryValue<std::string>(selectSessionSpace, sessionID));
                 return 1;
               }));
  return out;
}

base::Result<std::vector<GrantToRenew>> GrantsToRenew(DB& db, const base::Context& ctx, base::TimePoint now,
                                                          base::TimePoint before) {
  std::vector<GrantToRenew> out;
  TRY(withRead(ctx, &db, {.Op = "grants_to_renew"}, [&](Tx& tx) -> base::Result<int64_t> {
    if (isZero(now) || isZero(before)) return errInvalid;
    return tx.QueryEach(
        selectToRenew,
        [&](Stmt& st) {
          out.push_back(GrantToRenew{
              .SessionID = st.Text(0), .JTI = st.Text(1), .FolderRef = st.Text(2), .Expiry = st.Time(3)});
        },
        now, before);
  }));
  return out;
}

base::Result<int64_t> PruneGrants(DB& db, const base::Context& ctx, base::TimePoint expiredBefore) {
  constexpr std::string_view op = "prune_grants";
  if (!hasDB(&db)) {
    logRead(ctx, &db, 0, {}, {.Op = op});
    return 0;
  }
  int64_t pruned = 0;
  TRY(withWrite(ctx, &db, {.Op = op}, [&](Tx& tx) -> base::Result<int64_t> {
    if (isZero(expiredBefore)) return errInvalid;
    TRY(tx.Exec(pruneRenewed, expiredBefore));
    pruned = TRY(tx.Exec(pruneSessions, expiredBefore));
    return pruned;
  }));
  return pruned;
}

base::Error RevokeSession(DB& db, const base::Context& ctx, std::string_view sessionID) {
  return withWrite(ctx, &db, {.Op = "revoke_session", .SessionID = logSession(sessionID)},
                   [&](Tx& tx) -> base::Result<int64_t> {
                     if (!validSessionID(sessionID)) return errInvalid;
                     TRY(tx.Exec(insertRevoked, sessionID));
                     // Running processes are the caller's to stop.
                     return tx.Exec(deleteStarting, sessionID);
                   });
}

base::Result<bool> SessionRevoked(DB& db, const base::Context& ctx, std::string_view sessionID) {
  bool revoked = false;
  TRY(withRead(ctx, &db, {.Op = "session_revoked", .SessionID = logSession(sessionID)},
               [&](Tx& tx) -> base::Result<int64_t> {
                 base::TimePoint now = clockOf(&db).Now();
                 revoked = TRY(tx.QueryValue<bool>(selectRevoked, sessionID, sessionID, now));
                 return revoked ? 1 : 0;
               }));
  return revoked;
}

base::Result<std::vector<std::string>> ExpiredSessionsToStop(DB& db, const base::Context& ctx, base::TimePoint now) {
  std::vector<std::string> out;
  TRY(withRead(ctx, &db, {.Op = "expired_sessions"}, [&](Tx& tx) -> base::Result<int64_t> {
    if (isZero(now)) return errInvalid;
    return tx.QueryEach(selectExpired, [&](Stmt& st) { out.push_back(st.Text(0)); }, now);
  }));
  return out;
}

}  // namespace ostrel::store
