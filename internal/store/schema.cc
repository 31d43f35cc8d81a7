#include "internal/store/schema.h"

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "base/text.h"
#include "internal/obs/redact.h"

namespace ostrel::store {

namespace {

// Trimmed, one final ";" removed, trimmed again.
std::string_view finishStatement(std::string_view s) {
  s = base::TrimSpaceASCII(s);
  if (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return base::TrimSpaceASCII(s);
}

base::Error migrateFailed(const base::Error& cause) {
  return base::Mask(errMigrate, fmt::format("{}: {}", errMigrate.message(), obs::ErrKind(cause)));
}

base::Result<bool> hasSpaceColumn(Conn& conn, std::string_view table) {
  // Reset before any later statement: a pending one would block an ALTER.
  auto st = TRY(conn.Prepare("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = 'space_id'", true));
  st.Bind(1, table);
  if (!TRY(st.Step())) return errNoRows;
  return st.Int(0) > 0;
}

// Version 6 rebuilds local_folders from a fixed list of columns. When an
// older program has already added space_id to it, the rebuilt table gets the
// column too (appended last, where ensureSpaceColumns would put it) and the
// copy carries its values over instead of dropping them.
base::Result<std::string> keepSpaceColumn(Conn& conn, const std::string& stmt) {
  if (!stmt.starts_with("INSERT INTO local_folders_new")) return stmt;
  TRY(conn.ExecOnce("ALTER TABLE local_folders_new ADD COLUMN space_id TEXT NOT NULL DEFAULT ''"));
  // The column list and the select list both end with delete_pending.
  constexpr std::string_view last = "created_at, delete_pending\n";
  std::string out = stmt;
  int n = 0;
  for (size_t at = out.find(last); at != std::string::npos; at = out.find(last, at + last.size())) {
    out.insert(at + last.size() - 1, ", space_id");
    ++n;
  }
  if (n != 2) return errMigrate;
  return out;
}

}  // namespace

std::optional<int> migrationVersion(std::string_view name) {
  if (!name.ends_with(".sql")) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - 4);
  auto us = stem.find('_');
  if (us == std::string_view::npos || us == 0) return std::nullopt;
  int64_t v = 0;
  for (char c : stem.substr(0, us)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > INT_MAX) return std::nullopt;
  }
  if (v < 1) return std::nullopt;
  return static_cast<int>(v);
}

base::Result<std::vector<Migration>> loadMigrations(std::span<const MigrationFile> files) {
  std::vector<Migration> out;
  for (const auto& f : files) {
    if (f.Dir) continue;
    auto v = migrationVersion(f.Name);
    if (!v) return errMigrate;
    out.push_back({*v, std::string(f.Body)});
  }
  std::stable_sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.Version < b.Version; });
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].Version != static_cast<int>(i) + 1) return errMigrate;  // a gap or a repeat
  }
  return out;
}

base::Result<int> maxMigration(std::span<const MigrationFile> files) {
  auto set = TRY(loadMigrations(files));
  if (set.empty()) return errMigrate;
  return set.back().Version;
}

std::vector<std::string> splitSQL(std::string_view body) {
  std::vector<std::string> out;
  std::string cur;
  auto finish = [&] {
    auto s = finishStatement(cur);
    if (!s.empty()) out.emplace_back(s);
    cur.clear();
  };
  while (!body.empty()) {
    auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::TrimSpaceASCII(line);
    if (line.empty() || line.starts_with("--")) continue;
    cur.append(line).push_back('\n');
    if (line.ends_with(';')) finish();
  }
  finish();
  return out;
}

base::Result<int> readUserVersion(const base::Context&, const std::string& path) {
  auto conn = Conn::OpenReading(path);
  if (!conn) return mapDB(conn.error());
  auto v = (*conn)->QueryInt("PRAGMA user_version");
  (void)(*conn)->Close();
  if (!v) return mapDB(v.error());
  return static_cast<int>(*v);
}

base::Error migrate(const base::Context&, Conn& conn, int current, int max, std::span<const MigrationFile> files) {
  if (max < current) return errVersion;
  if (max == current) return {};
  auto set = TRY(loadMigrations(files));
  for (const auto& m : set) {
    if (m.Version <= current) continue;
    if (m.Version > max) break;
    bool carrySpace = false;
    if (m.Version == 6) {
      auto has = hasSpaceColumn(conn, "local_folders");
      if (!has) return migrateFailed(has.error());
      carrySpace = *has;
    }
    for (auto& stmt : splitSQL(m.Body)) {
      if (carrySpace) {
        auto kept = keepSpaceColumn(conn, stmt);
        if (!kept) return migrateFailed(kept.error());
        stmt = std::move(*kept);
      }
      if (auto err = conn.ExecOnce(stmt)) return migrateFailed(err);
    }
    if (auto err = conn.ExecOnce(fmt::format("PRAGMA user_version = {}", m.Version))) return migrateFailed(err);
  }
  return {};
}

base::Error ensureSpaceColumns(const base::Context&, Conn& conn) {
  for (std::string_view table : spaceColumns) {
    if (TRY(hasSpaceColumn(conn, table))) continue;
    // The table name comes from the fixed list above, never from outside.
    TRY(conn.ExecOnce(fmt::format("ALTER TABLE {} ADD COLUMN space_id TEXT NOT NULL DEFAULT ''", table)));
  }
  return {};
}

base::Error migrateLocked(const base::Context& ctx, Conn& conn, int max) {
  if (auto err = conn.Begin(true)) return mapDB(err);
  auto fail = [&](const base::Error& err) {
    conn.Rollback();
    return mapDB(err);
  };
  auto current = conn.QueryInt("PRAGMA user_version");
  if (!current) return fail(current.error());
  if (*current > max) return fail(errVersion);
  if (auto err = migrate(ctx, conn, static_cast<int>(*current), max)) return fail(err);
  if (auto err = ensureSpaceColumns(ctx, conn)) return fail(err);
  if (auto err = conn.Commit()) return fail(err);
  return {};
}

}  // namespace ostrel::store
