// Session folders (made, last used, recycled) and the ledger of uploaded
// outputs. Each write is one upsert, so concurrent touches never lose a later
// use time or the first recycling time.
#include "internal/store/db.h"
#include "internal/store/session_dirs.h"
#include "internal/store/tx.h"

namespace ostrel::store {

namespace {

constexpr std::string_view touchDir =
    "INSERT INTO session_dirs (agent_session_id, created_at, last_process_at, recycled_at) VALUES (?1, ?2, ?2, NULL) "
    "ON CONFLICT (agent_session_id) DO UPDATE SET "
    "last_process_at = MAX(COALESCE(last_process_at, 0), excluded.last_process_at), recycled_at = NULL";
constexpr std::string_view markDirRecycled =
    "INSERT INTO session_dirs (agent_session_id, created_at, last_process_at, recycled_at) VALUES (?1, ?2, ?2, ?2) "
    "ON CONFLICT (agent_session_id) DO UPDATE SET recycled_at = COALESCE(recycled_at, excluded.recycled_at)";
constexpr std::string_view selectDirs =
    "SELECT agent_session_id, created_at, last_process_at, recycled_at FROM session_dirs "
    "ORDER BY created_at, agent_session_id";
constexpr std::string_view upsertOutput =
    "INSERT INTO session_outputs (agent_session_id, path_key, digest, uploaded_at) VALUES (?, ?, ?, ?) "
    "ON CONFLICT (agent_session_id, path_key) DO UPDATE SET "
    "digest = excluded.digest, uploaded_at = excluded.uploaded_at";
constexpr std::string_view selectOutputs =
    "SELECT path_key, digest FROM session_outputs WHERE agent_session_id = ?";
constexpr std::string_view deleteOutputs = "DELETE FROM session_outputs WHERE agent_session_id = ?";

}  // namespace

base::Error TouchSessionDir(DB& db, const base::Context& ctx, std::string_view sessionID, base::TimePoint at) {
  if (!validSessionID(sessionID) || isZero(at)) return errInvalid;
  return withWrite(ctx, &db, {.Op = "touch_session_dir", .SessionID = sessionID},
                   [&](Tx& tx) { return tx.Exec(touchDir, sessionID, at); });
}

base::Result<std::vector<SessionDir>> SessionDirs(DB& db, const base::Context& ctx) {
  std::vector<SessionDir> out;
  const LogFields f{.Op = "session_dirs"};
  if (!hasDB(&db)) {
    logRead(ctx, &db, 0, {}, f);
    return out;
  }
  TRY(withRead(ctx, &db, f, [&](Tx& tx) {
    out.clear();
    return tx.QueryEach(selectDirs, [&](Stmt& st) {
      base::TimePoint created = st.Time(1);
      out.push_back(SessionDir{.ID = st.Text(0),
                               .CreatedAt = created,
                               .LastActiveAt = st.IsNull(2) ? created : st.Time(2),
                               .RecycledAt = st.Time(3)});
    });
  }));
  return out;
}

base::Error MarkSessionDirRecycled(DB& db, const base::Context& ctx, std::string_view sessionID, base::TimePoint at) {
  if (!validSessionID(sessionID) || isZero(at)) return errInvalid;
  return withWrite(ctx, &db, {.Op = "mark_session_dir_recycled", .SessionID = sessionID},
                   [&](Tx& tx) { return tx.Exec(markDirRecycled, sessionID, at); });
}

base::Error RecordOutputUpload(DB& db, const base::Context& ctx, std::string_view sessionID, std::string_view pathKey,
                                   std::string_view digest, base::TimePoint at) {
  if (!validSessionID(sessionID) || !validHexDigest(pathKey) || !validDigestRef(digest) || isZero(at))
    return errInvalid;
  return withWrite(ctx, &db, {.Op = "record_output_upload", .SessionID = sessionID},
                   [&](Tx& tx) { return tx.Exec(upsertOutput, sessionID, pathKey, digest, at); });
}

base::Result<std::map<std::string, std::string>> OutputUploads(DB& db, const base::Context& ctx,
                                                                   std::string_view sessionID) {
  constexpr std::string_view op = "output_uploads";
  if (!validSessionID(sessionID)) {
    logRead(ctx, &db, 0, errInvalid, {.Op = op});
    return errInvalid;
  }
  std::map<std::string, std::string> out;
  const LogFields f{.Op = op, .SessionID = sessionID};
  if (!hasDB(&db)) {
    logRead(ctx, &db, 0, {}, f);
    return out;
  }
  TRY(withRead(ctx, &db, f, [&](Tx& tx) {
    out.clear();
    return tx.QueryEach(selectOutputs, [&](Stmt& st) { out[st.Text(0)] = st.Text(1); }, sessionID);
  }));
  return out;
}

base::Error DeleteOutputUploads(DB& db, const base::Context& ctx, std::string_view sessionID) {
  if (!validSessionID(sessionID)) return errInvalid;
  return withWrite(ctx, &db, {.Op = "delete_output_uploads", .SessionID = sessionID},
                   [&](Tx& tx) { return tx.Exec(deleteOutputs, sessionID); });
}

}  // namespace ostrel::store
