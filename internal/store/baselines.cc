// Session baselines and change lists: the snapshot of a session's folder
// taken once at its first launch, and the paths changed since.
#include <algorithm>
#include <span>

#include "internal/store/baselines.h"
#include "internal/store/db.h"
#include "internal/store/tx.h"

namespace ostrel::store {

namespace {

constexpr std::string_view selectBaselineExists = "SELECT 1 FROM session_baselines WHERE agent_session_id = ?";
constexpr std::string_view insertFile =
    "INSERT INTO session_baseline_files (agent_session_id, rel, size, is_binary, is_truncated, digest, content) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view insertBaseline =
    "INSERT INTO session_baselines (agent_session_id, folder_ref, file_count, truncated, at) VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view selectBaseline =
    "SELECT folder_ref, file_count, truncated, at FROM session_baselines WHERE agent_session_id = ?";
constexpr std::string_view selectFiles =
    "SELECT rel, size, is_binary, is_truncated, digest FROM session_baseline_files "
    "WHERE agent_session_id = ? ORDER BY rel";
constexpr std::string_view selectFile =
    "SELECT rel, size, is_binary, is_truncated, digest, content FROM session_baseline_files "
    "WHERE agent_session_id = ? AND rel = ?";
constexpr std::string_view selectSessionFolder = "SELECT folder_ref FROM sessions WHERE agent_session_id = ?";
constexpr std::string_view deleteChanges = "DELETE FROM session_changes WHERE agent_session_id = ?";
constexpr std::string_view insertChange =
    "INSERT INTO session_changes (agent_session_id, seq, kind, rel, at) VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view selectChanges =
    "SELECT seq, kind, rel, at FROM session_changes WHERE agent_session_id = ? ORDER BY seq";

bool validFile(const BaselineFile& f) {
  return ValidRel(f.Rel) && validHexDigest(f.Digest) && f.Size >= 0 && f.Content.size() <= MaxBaselineContent &&
         !(f.Binary && !f.Content.empty());
}

bool validKind(std::string_view k) { return k == ChangeAdded || k == ChangeModified || k == ChangeDeleted; }

Blob bytesOf(const std::string& s) {
  return Blob{std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())};
}

// A read's arguments that fail their check: the log line carries the error
// but not the id.
base::Error refuseRead(const base::Context& ctx, const DB* db, std::string_view op) {
  logRead(ctx, db, 0, errInvalid, {.Op = op});
  return errInvalid;
}

}  // namespace

bool ValidRel(std::string_view rel) {
  if (rel.empty() || rel.size() > MaxRelLength) return false;
  if (rel.front() == '/' || rel.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t end = rel.find('/', start);
    std::string_view part = rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    // A byte below 0x80 is always the character itself in UTF-8, so the
    // control characters are found byte by byte.
    for (unsigned char c : part) {
      if (c < 0x20 || c == 0x7f) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

base::Result<std::optional<BaselineMeta>> Baseline(DB& db, const base::Context& ctx, std::string_view sessionID) {
  constexpr std::string_view op = "baseline";
  if (!validSessionID(sessionID)) return refuseRead(ctx, &db, op);
  std::optional<BaselineMeta> out;
  const LogFields f{.Op = op, .SessionID = sessionID};
  if (!hasDB(&db)) {
    logRead(ctx, &db, 0, {}, f);
    return out;
  }
  TRY(withRead(ctx, &db, f, [&](Tx& tx) -> base::Result<int64_t> {
    auto st = TRY(tx.Query(selectBaseline, sessionID));
    if (!TRY(st.Step())) return 0;
    out = BaselineMeta{
        .FolderRef = st.Text(0), .FileCount = st.Int(1), .Truncated = st.Int(2) == 1, .At = st.Time(3)};
    return 1;
  }));
  return out;
}

base::Error SaveBaseline(DB& db, const base::Context& ctx, std::string_view sessionID, std::string_view folderRef,
                             bool truncated, const std::vector<store::BaselineFile>& files) {
  if (!validSessionID(sessionID) || !validFolderRef(folderRef) || files.size() > MaxBaselineFiles) return errInvalid;
  if (!std::all_of(files.begin(), files.end(), validFile)) return errInvalid;
  return withWrite(ctx, &db, {.Op = "save_baseline", .Ref = folderRef, .SessionID = sessionID},
                   [&](Tx& tx) -> base::Result<int64_t> {
                     // The first baseline of a session stays: later saves
                     // change nothing.
                     auto exists = TRY(tx.Query(selectBaselineExists, sessionID));
                     if (TRY(exists.Step())) return 0;
                     for (const auto& file : files) {
                       // A binary file stores NULL; a text file its bytes,
                       // an empty content as an empty value.
                       auto content = file.Binary ? std::optional<Blob>() : std::optional<Blob>(bytesOf(file.Content));
                       // A repeated path breaks the key: a conflict, and
                       // the whole save is rolled back.
                       TRY(tx.Exec(insertFile, sessionID, file.Rel, file.Size, file.Binary, file.Truncated,
                                   file.Digest, content));
                     }
                     TRY(tx.Exec(insertBaseline, sessionID, folderRef, static_cast<int64_t>(files.size()),
                                 truncated, clockOf(&db).Now()));
                     return static_cast<int64_t>(files.size());
                   });
}

base::Result<std::vector<store::BaselineFile>> ListBaseline(DB& db, const base::Context& ctx,
                                                                std::string_view sessionID) {
  constexpr std::string_view op = "list_baseline";
  if (!validSessionID(sessionID)) return refuseRead(ctx, &db, op);
  std::vector<store::BaselineFile> out;
  const LogFields f{.Op = op, .SessionID = sessionID};
  if (!hasDB(&db)) {
    logRead(ctx, &db, 0, {}, f);
    return out;
  }
  TRY(withRead(ctx, &db, f, [&](Tx& tx) {
    out.clear();
    return tx.QueryEach(
        selectFiles,
        [&](Stmt& st) {
          out.push_back(store::BaselineFile{.Rel = st.Text(0),
                                            .Size = st.Int(1),
                                            .Binary = st.Int(2) == 1,
                                            .Truncated = st.Int(3) == 1,
                                            .Digest = st.Text(4)});
        },
        sessionID);
  }));
  return out;
}

base::Result<std::optional<store::BaselineFile>> ReadBaselineFile(DB& db, const base::Context& ctx,
                                                                  std::string_view sessionID, std::string_view rel) {
  constexpr std::string_view op = "baseline_file";
  if (!validSessionID(sessionID) || !ValidRel(rel)) return refuseRead(ctx, &db, op);
  std::optional<store::BaselineFile> out;
  const LogFields f{.Op = op, .SessionID = sessionID};
  if (!hasDB(&db)) {
    logRead(ctx, &db, 0, {}, f);
    return out;
  }
  TRY(withRead(ctx, &db, f, [&](Tx& tx) -> base::Result<int64_t> {
    auto st = TRY(tx.Query(selectFile, sessionID, rel));
    if (!TRY(st.Step())) return 0;
    auto content = st.Bytes(5);
    out = store::BaselineFile{.Rel = st.Text(0),
                              .Size = st.Int(1),
                              .Binary = st.Int(2) == 1,
                              .Truncated = st.Int(3) == 1,
                              .Digest = st.Text(4),
                              .Content = std::string(content.begin(), content.end())};
    return 1;
  }));
  return out;
}

base::Result<std::string> SessionFolder(DB& db, const base::Context& ctx, std::string_view sessionID) {
  constexpr std::string_view op = "session_folder";
  if (!validSessionID(sessionID)) return refuseRead(ctx, &db, op);
  const LogFields f{.Op = op, .SessionID = sessionID};
  if (!hasDB(&db)) {
    logRead(ctx, &db, 0, ErrNotFound, f);
    return ErrNotFound;
  }
  std::string ref;
  TRY(withRead(ctx, &db, f, [&](Tx& tx) -> base::Result<int64_t> {
    ref = TRY(tx.QueryValue<std::string>(selectSessionFolder, sessionID));  // no row: ErrNotFound
    return 1;
  }));
  return ref;
}

base::Error ReplaceSessionChanges(DB& db, const base::Context& ctx, std::string_view sessionID,
                                      const std::vector<SessionChange>& changes) {
  if (!validSessionID(sessionID) || changes.size() > MaxSessionChanges) return errInvalid;
  std::vector<SessionChange> sorted = changes;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SessionChange& a, const SessionChange& b) { return a.Rel < b.Rel; });
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (!validKind(sorted[i].Kind) || !ValidRel(sorted[i].Rel)) return errInvalid;
    if (i > 0 && sorted[i].Rel == sorted[i - 1].Rel) return errInvalid;
  }
  return withWrite(ctx, &db, {.Op = "session_changes", .SessionID = sessionID}, [&](Tx& tx) -> base::Result<int64_t> {
    TRY(tx.Exec(deleteChanges, sessionID));
    base::TimePoint at = clockOf(&db).Now();
    int64_t seq = 0;
    for (const auto& c : sorted) {
      ++seq;
      TRY(tx.Exec(insertChange, sessionID, seq, c.Kind, c.Rel, at));
    }
    return seq;
  });
}

base::Result<std::vector<SessionChange>> ListSessionChanges(DB& db, const base::Context& ctx,
                                                                std::string_view sessionID) {
  constexpr std::string_view op = "list_session_changes";
  if (!validSessionID(sessionID)) return refuseRead(ctx, &db, op);
  std::vector<SessionChange> out;
  const LogFields f{.Op = op, .SessionID = sessionID};
  if (!hasDB(&db)) {
    logRead(ctx, &db, 0, {}, f);
    return out;
  }
  TRY(withRead(ctx, &db, f, [&](Tx& tx) {
    out.clear();
    return tx.QueryEach(
        selectChanges,
        [&](Stmt& st) {
          out.push_back(SessionChange{.Seq = st.Int(0), .Kind = st.Text(1), .Rel = st.Text(2), .At = st.Time(3)});
        },
        sessionID);
  }));
  return out;
}

}  // namespace ostrel::store
