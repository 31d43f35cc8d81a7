#include "internal/store/schema.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "internal/store/store_testing.h"

namespace ostrel::store {
namespace {

using testing::RawDB;
using testing::StoreTest;

// ---- The migration set -----------------------------------------------------

TEST(MigrationSetTest, VersionOfAFileName) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"001_init.sql", 1},   {"12_x.sql", 12},      {"010_a_b.sql", 10}, {"000_zero.sql", std::nullopt},
      {"_x.sql", std::nullopt}, {"001.sql", std::nullopt}, {"001_init.txt", std::nullopt},
      {"0a1_x.sql", std::nullopt}, {"x_001.sql", std::nullopt}, {"99999999999_x.sql", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(migrationVersion(name), want) << name;
}

TEST(MigrationSetTest, EmbeddedSetRunsOneToTwelve) {
  auto set = loadMigrations();
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_EQ(set->size(), 12u);
  for (size_t i = 0; i < set->size(); ++i) EXPECT_EQ((*set)[i].Version, static_cast<int>(i) + 1);
  EXPECT_EQ(maxMigration().value_or(-1), 12);
}

TEST(MigrationSetTest, DefectiveSetsAreRefused) {
  const std::vector<MigrationFile> gap = {{"001_a.sql", "x"}, {"003_c.sql", "x"}};
  const std::vector<MigrationFile> repeat = {{"001_a.sql", "x"}, {"001_b.sql", "x"}};
  const std::vector<MigrationFile> badName = {{"001_a.sql", "x"}, {"notes.txt", "x"}};
  for (const auto* set : {&gap, &repeat, &badName}) {
    auto r = loadMigrations(*set);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), errMigrate));
  }
  // Folders are skipped; the order of the entries does not matter.
  const std::vector<MigrationFile> ok = {{"002_b.sql", "B"}, {"sub", "", true}, {"001_a.sql", "A"}};
  auto r = loadMigrations(ok);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Body, "A");
  auto empty = maxMigration(std::span<const MigrationFile>());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "store: migrate");
}

TEST(SplitSQLTest, Statements) {
  struct Case {
    const char* body;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"CREATE TABLE a (x);\nCREATE TABLE b (y);", {"CREATE TABLE a (x)", "CREATE TABLE b (y)"}},
      {"CREATE TABLE a (\n  x INTEGER,\n  y TEXT\n);\n", {"CREATE TABLE a (\nx INTEGER,\ny TEXT\n)"}},
      {"INSERT INTO t VALUES ('a;b'); SELECT 1\n;", {"INSERT INTO t VALUES ('a;b'); SELECT 1"}},
      {"-- header\nCREATE TABLE a (\n-- inside\n  x -- kept\n);", {"CREATE TABLE a (\nx -- kept\n)"}},
      {"\r\n  SELECT 1;  \r\n\r\n", {"SELECT 1"}},
      {"SELECT 1;\n;\n  ;  \nSELECT 2", {"SELECT 1", "SELECT 2"}},
      {"", {}},
      {"-- only a comment\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitSQL(c.body), c.want) << c.body;
}

// ---- The current schema ----------------------------------------------------

struct Col {
  std::string name, type;
  bool notnull;
  std::string dflt;  // the default's SQL text as pragma_table_info reports it; "NULL" for none
  int pk;
};

// The version-12 schema, column by column.
const std::map<std::string, std::vector<Col>>& WantSchema() {
  static const std::map<std::string, std::vector<Col>> s = {
      {"processes",
       {{"process_id", "TEXT", false, "NULL", 1},
        {"agent_session_id", "TEXT", true, "NULL", 0},
        {"session_mark", "TEXT", true, "NULL", 0},
        {"pid", "INTEGER", false, "NULL", 0},
        {"pgid", "INTEGER", false, "NULL", 0},
        {"started_at", "INTEGER", false, "NULL", 0},
        {"state", "TEXT", true, "NULL", 0},
        {"created_at", "INTEGER", true, "NULL", 0}}},
      {"local_folders",
       {{"idem_key", "TEXT", false, "NULL", 1},
        {"ref", "TEXT", false, "NULL", 0},
        {"scope", "TEXT", true, "NULL", 0},
        {"project_id", "TEXT", false, "NULL", 0},
        {"employee_id", "TEXT", false, "NULL", 0},
        {"task_id", "TEXT", false, "NULL", 0},
        {"name", "TEXT", true, "NULL", 0},
        {"path", "TEXT", true, "NULL", 0},
        {"bookmark", "BLOB", false, "NULL", 0},
        {"mode", "TEXT", true, "NULL", 0},
        {"trust", "TEXT", true, "NULL", 0},
        {"state", "TEXT", true, "NULL", 0},
        {"owner_user_id", "TEXT", true, "NULL", 0},
        {"created_at", "INTEGER", true, "NULL", 0},
        {"delete_pending", "INTEGER", true, "0", 0},
        {"space_id", "TEXT", true, "''", 0}}},
      {"sessions",
       {{"agent_session_id", "TEXT", false, "NULL", 1},
        {"jti", "TEXT", true, "NULL", 0},
        {"grant_exp", "INTEGER", true, "NULL", 0},
        {"folder_ref", "TEXT", true, "NULL", 0},
        {"first_seen", "INTEGER", true, "NULL", 0},
        {"space_id", "TEXT", true, "''", 0}}},
      {"revoked_sessions", {{"session_id", "TEXT", false, "NULL", 1}}},
      {"renewed_grants", {{"jti", "TEXT", false, "NULL", 1}, {"grant_exp", "INTEGER", true, "NULL", 0}}},
      {"confirmations",
       {{"id", "TEXT", false, "NULL", 1},
        {"key", "TEXT", true, "NULL", 0},
        {"agent_session_id", "TEXT", true, "NULL", 0},
        {"kind", "TEXT", true, "NULL", 0},
        {"op", "TEXT", true, "NULL", 0},
        {"target", "TEXT", true, "NULL", 0},
        {"folder_ref", "TEXT", true, "NULL", 0},
        {"cause", "TEXT", true, "NULL", 0},
        {"status", "TEXT", true, "NULL", 0},
        {"created_at", "INTEGER", true, "NULL", 0},
        {"expires_at", "INTEGER", true, "NULL", 0},
        {"decided_at", "INTEGER", false, "NULL", 0},
        {"decided_by", "TEXT", false, "NULL", 0},
        {"closed_at", "INTEGER", false, "NULL", 0}}},
      {"markers",
       {{"kind", "TEXT", false, "NULL", 1}, {"reason", "TEXT", true, "NULL", 0}, {"at", "INTEGER", true, "NULL", 0}}},
      {"settings", {{"key", "TEXT", false, "NULL", 1}, {"value", "TEXT", true, "NULL", 0}}},
      {"network_allowances",
       {{"folder_ref", "TEXT", false, "NULL", 1},
        {"folder_name", "TEXT", true, "NULL", 0},
        {"created_at", "INTEGER", true, "NULL", 0}}},
      {"network_task_allows",
       {{"agent_session_id", "TEXT", false, "NULL", 1}, {"created_at", "INTEGER", true, "NULL", 0}}},
      {"session_dirs",
       {{"agent_session_id", "TEXT", false, "NULL", 1},
        {"created_at", "INTEGER", true, "NULL", 0},
        {"last_process_at", "INTEGER", false, "NULL", 0},
        {"outputs_uploaded", "INTEGER", true, "0", 0},
        {"recycled_at", "INTEGER", false, "NULL", 0}}},
      {"session_outputs",
       {{"agent_session_id", "TEXT", true, "NULL", 1},
        {"path_key", "TEXT", true, "NULL", 2},
        {"digest", "TEXT", true, "NULL", 0},
        {"uploaded_at", "INTEGER", true, "NULL", 0}}},
      {"session_baselines",
       {{"agent_session_id", "TEXT", false, "NULL", 1},
        {"folder_ref", "TEXT", true, "NULL", 0},
        {"file_count", "INTEGER", true, "NULL", 0},
        {"truncated", "INTEGER", true, "NULL", 0},
        {"at", "INTEGER", true, "NULL", 0}}},
      {"session_baseline_files",
       {{"agent_session_id", "TEXT", true, "NULL", 1},
        {"rel", "TEXT", true, "NULL", 2},
        {"size", "INTEGER", true, "NULL", 0},
        {"is_binary", "INTEGER", true, "NULL", 0},
        {"is_truncated", "INTEGER", true, "NULL", 0},
        {"digest", "TEXT", true, "NULL", 0},
        {"content", "BLOB", false, "NULL", 0}}},
      {"session_changes",
       {{"agent_session_id", "TEXT", true, "NULL", 1},
        {"seq", "INTEGER", true, "NULL", 2},
        {"kind", "TEXT", true, "NULL", 0},
        {"rel", "TEXT", true, "NULL", 0},
        {"at", "INTEGER", true, "NULL", 0}}},
  };
  return s;
}

// Checks the file at path against the version-12 schema: tables, columns,
// named indexes, no foreign keys.
void ExpectCurrentSchema(RawDB& raw) {
  EXPECT_EQ(raw.One("PRAGMA user_version"), "12");
  std::set<std::string> tables;
  for (auto& r : raw.Rows("SELECT name FROM sqlite_master WHERE type = 'table'")) tables.insert(r[0]);
  std::set<std::string> want;
  for (auto& [t, _] : WantSchema()) want.insert(t);
  EXPECT_EQ(tables, want);

  for (const auto& [table, cols] : WantSchema()) {
    SCOPED_TRACE(table);
    auto got = raw.Rows("SELECT name, type, \"notnull\", COALESCE(dflt_value, 'NULL'), pk FROM pragma_table_info('" +
                        table + "') ORDER BY cid");
    ASSERT_EQ(got.size(), cols.size());
    for (size_t i = 0; i < cols.size(); ++i) {
      SCOPED_TRACE(cols[i].name);
      EXPECT_EQ(got[i][0], cols[i].name);
      EXPECT_EQ(got[i][1], cols[i].type);
      EXPECT_EQ(got[i][2], cols[i].notnull ? "1" : "0");
      EXPECT_EQ(got[i][3], cols[i].dflt);
      EXPECT_EQ(got[i][4], std::to_string(cols[i].pk));
    }
    EXPECT_EQ(raw.One("SELECT COUNT(*) FROM pragma_foreign_key_list('" + table + "')"), "0");
  }

  // Named indexes: name -> (table, unique, partial).
  auto idx = [&](const std::string& table) {
    std::map<std::string, std::string> out;
    for (auto& r : raw.Rows("SELECT name, \"unique\", partial FROM pragma_index_list('" + table + "') WHERE origin = 'c'"))
      out[r[0]] = r[1] + r[2];
    return out;
  };
  EXPECT_EQ(idx("local_folders"), (std::map<std::string, std::string>{{"local_folders_live", "11"},
                                                                      {"local_folders_task", "01"}}));
  EXPECT_EQ(idx("confirmations"), (std::map<std::string, std::string>{{"confirmations_open", "11"}}));
  auto live = raw.Rows("SELECT cid, name FROM pragma_index_info('local_folders_live') ORDER BY seqno");
  ASSERT_EQ(live.size(), 5u) << "path, scope and the three identifiers";
  EXPECT_EQ(live[0][1], "path");
  EXPECT_EQ(live[1][1], "scope");
  EXPECT_EQ(live[4][0], "-2") << "an expression over task_id";
  EXPECT_EQ(raw.One("SELECT name FROM pragma_index_info('local_folders_task')"), "task_id");
  EXPECT_EQ(raw.One("SELECT name FROM pragma_index_info('confirmations_open')"), "key");
}

// The schema text of every table and index, to compare two files.
std::vector<std::vector<std::string>> SchemaText(RawDB& raw) {
  return raw.Rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

using SchemaTest = StoreTest;

TEST_F(SchemaTest, NewDatabaseHasTheCurrentSchema) {
  auto db = MustOpen();
  RawDB raw(DBPath());
  ExpectCurrentSchema(raw);
}

TEST_F(SchemaTest, RulesOfTheTablesHold) {
  auto db = MustOpen();
  ASSERT_TRUE(db->Close().ok());
  RawDB raw(DBPath());
  const std::string folderCols =
      "INSERT INTO local_folders (idem_key, ref, scope, project_id, employee_id, task_id, name, path, mode, trust, "
      "state, owner_user_id, created_at) VALUES ";
  raw.Exec(folderCols + "('k1', NULL, 'project', 'prj_1', NULL, NULL, 'n', '/p', 'rw', 'trusted', 'active', 'u', 1)");
  raw.Exec(folderCols + "('k2', NULL, 'project', 'prj_1', NULL, NULL, 'n', '/p', 'rw', 'trusted', 'removed', 'u', 1)");
  raw.Exec(folderCols + "('k3', NULL, 'task', NULL, NULL, 't1', 'n', '/p', 'rw', 'trusted', 'active', 'u', 1)");
  raw.Exec("INSERT INTO confirmations VALUES ('c1','key','s','k','op','t','f','c','pending',1,2,NULL,NULL,NULL)");
  raw.Exec("INSERT INTO confirmations VALUES ('c2','key','s','k','op','t','f','c','pending',1,2,NULL,NULL,5)");
  const std::string refused[] = {
      // A second live folder of the same path, scope and project.
      folderCols + "('k4', NULL, 'project', 'prj_1', NULL, NULL, 'n', '/p', 'rw', 'trusted', 'active', 'u', 1)",
      folderCols + "('k5', NULL, 'task', 'prj_1', NULL, 't2', 'n', '/q', 'rw', 'trusted', 'active', 'u', 1)",
      folderCols + "('k6', NULL, 'project', NULL, NULL, NULL, 'n', '/q', 'rw', 'trusted', 'active', 'u', 1)",
      folderCols + "('k7', NULL, 'other', NULL, NULL, NULL, 'n', '/q', 'rw', 'trusted', 'active', 'u', 1)",
      folderCols + "('k8', NULL, 'task', NULL, NULL, 't3', 'n', '/q', 'rx', 'trusted', 'active', 'u', 1)",
      folderCols + "('k9', NULL, 'task', NULL, NULL, 't3', 'n', '/q', 'ro', 'meh', 'active', 'u', 1)",
      folderCols + "('k10', NULL, 'task', NULL, NULL, 't3', 'n', '/q', 'ro', 'trusted', 'gone', 'u', 1)",
      "UPDATE local_folders SET delete_pending = 2 WHERE idem_key = 'k1'",
      "INSERT INTO confirmations VALUES ('c3','key','s','k','op','t','f','c','pending',1,2,NULL,NULL,NULL)",
      "INSERT INTO confirmations VALUES ('c4','k2','s','k','op','t','f','c','maybe',1,2,NULL,NULL,NULL)",
      "INSERT INTO markers VALUES ('paused', '', 1)",
      "INSERT INTO processes VALUES ('p', 's', 'm', NULL, NULL, NULL, 'zombie', 1)",
      "INSERT INTO session_dirs VALUES ('s', 1, NULL, 2, NULL)",
      "INSERT INTO session_baselines VALUES ('s', 'f', 1, 2, 1)",
      "INSERT INTO session_baseline_files VALUES ('s', 'r', 1, 0, 3, 'd', NULL)",
      "INSERT INTO settings (key) VALUES ('k')",
      "INSERT INTO sessions (agent_session_id, jti, grant_exp, folder_ref, first_seen) VALUES ('a', NULL, 1, 'f', 1)",
  };
  for (const auto& sql : refused) {
    int rc = raw.Exec(sql, true);
    EXPECT_EQ(rc & 0xff, SQLITE_CONSTRAINT) << sql;
  }
}

// ---- Migrating older files -------------------------------------------------

// Builds a database at `version` from the first migrations of the set, as an
// older program left it.
void BuildAt(const std::string& path, int version) {
  RawDB raw(path);
  raw.Exec("PRAGMA synchronous=OFF; BEGIN");  // a fixture need not survive a crash
  auto set = loadMigrations();
  ASSERT_TRUE(set);
  for (const auto& m : *set) {
    if (m.Version > version) break;
    for (const auto& stmt : splitSQL(m.Body)) raw.Exec(stmt);
    raw.Exec("PRAGMA user_version = " + std::to_string(m.Version));
  }
  raw.Exec("COMMIT");
}

// Rows an older program may have written at `version`.
void Seed(const std::string& path, int v) {
  RawDB raw(path);
  raw.Exec("PRAGMA synchronous=OFF; BEGIN");
  struct Commit {
    RawDB& raw;
    ~Commit() { raw.Exec("COMMIT"); }
  } commit{raw};
  if (v >= 1) {
    raw.Exec("INSERT INTO processes VALUES ('p1', 'sess', 'mark', 42, 42, 1000, 'running', 900)");
    raw.Exec("INSERT INTO processes VALUES ('p2', 'sess', 'mark', NULL, NULL, NULL, 'starting', 901)");
    raw.Exec("INSERT INTO local_folders (idem_key, ref, scope, project_id, employee_id, name, path, bookmark, mode, "
             "trust, state, owner_user_id, created_at) VALUES "
             "('i1', 'lfd_aaaaaaaaaaaaaaaaaaaaaaaaaa', 'project', 'prj_1', NULL, 'One', '/w/one', x'00ff10', "
             "'rw', 'trusted', 'active', 'u1', 111), "
             "('i2', NULL, 'employee_default', NULL, 'emp_1', 'Two', '/w/two', NULL, 'ro', 'restricted', "
             "'registering', 'u1', 112), "
             "('i3', 'lfd_bbbbbbbbbbbbbbbbbbbbbbbbbb', 'project', 'prj_1', NULL, 'One', '/w/one', NULL, 'rw', "
             "'revoked', 'removed', 'u1', 113)");
    raw.Exec("INSERT INTO sessions VALUES ('sess', 'jti-1', 5000, 'lfd_aaaaaaaaaaaaaaaaaaaaaaaaaa', 100)");
    raw.Exec("INSERT INTO confirmations VALUES ('cfm_1', 'key', 'sess', 'folder_trust', 'run', 't', 'f', 'c', "
             "'approved', 1, 2, 3, 'me', NULL)");
    raw.Exec("INSERT INTO markers VALUES ('replaced', '4004', 77)");
    raw.Exec("INSERT INTO session_dirs VALUES ('sess', 1, 2, 1, NULL)");
    raw.Exec("INSERT INTO session_outputs VALUES ('sess', 'pk', 'sha256:x', 3)");
    raw.Exec("INSERT INTO session_changes VALUES ('sess', 1, 'modified', 'a.txt', 4)");
  }
  if (v >= 2) {
    raw.Exec("INSERT INTO settings VALUES ('full_access_allowed', '1'), ('full_access_until', '999'), "
             "('computer_use_enabled', '1'), ('remote_screen_enabled', '0')");
  }
  if (v >= 3) raw.Exec("UPDATE local_folders SET delete_pending = 1 WHERE idem_key = 'i3'");
  if (v >= 4) {
    raw.Exec("INSERT INTO network_allowances VALUES ('lfd_aaaaaaaaaaaaaaaaaaaaaaaaaa', 'One', 5)");
    raw.Exec("INSERT INTO network_task_allows VALUES ('sess', 6)");
  }
  if (v >= 5) {
    raw.Exec("INSERT INTO session_baselines VALUES ('sess', 'lfd_aaaaaaaaaaaaaaaaaaaaaaaaaa', 1, 0, 7)");
    raw.Exec("INSERT INTO session_baseline_files VALUES ('sess', 'a.txt', 3, 0, 0, 'd', x'616263')");
  }
  if (v >= 6) {
    raw.Exec("INSERT INTO local_folders (idem_key, scope, task_id, name, path, mode, trust, state, owner_user_id, "
             "created_at) VALUES ('i4', 'task', 'task-1', 'Task', '/w/task', 'rw', 'trusted', 'active', 'u1', 114)");
  }
  if (v >= 7 && v <= 11) {
    raw.Exec("INSERT INTO remote_viewers VALUES ('v1', 'key', 'Phone', 'phone', 'me', 1, NULL)");
    raw.Exec("INSERT INTO remote_pairing_limits VALUES ('start', '', 1), ('cooldown', 'v1', 2)");
  }
  if (v >= 9) raw.Exec("INSERT INTO revoked_sessions VALUES ('old-sess')");
  if (v >= 10) raw.Exec("INSERT INTO renewed_grants VALUES ('jti-1', 6000)");
}

// The columns that `table` has in `before`, as quoted rows read from `after`,
// in a fixed order.
std::vector<std::vector<std::string>> SameColumns(RawDB& before, RawDB& after, const std::string& table) {
  std::string cols, order;
  int n = 0;
  for (auto& c : before.Rows("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid")) {
    cols += (cols.empty() ? "" : ", ") + ("quote(" + c[0] + ")");
    order += (order.empty() ? "" : ", ") + std::to_string(++n);
  }
  return after.Rows("SELECT " + cols + " FROM " + table + " ORDER BY " + order);
}

// Every row of every table, column by column (quoted), keyed by table.
std::map<std::string, std::vector<std::vector<std::string>>> Snapshot(RawDB& raw) {
  std::map<std::string, std::vector<std::vector<std::string>>> out;
  for (auto& t : raw.Rows("SELECT name FROM sqlite_master WHERE type = 'table'")) {
    out[t[0]] = SameColumns(raw, raw, t[0]);
  }
  return out;
}

using MigrateTest = StoreTest;

// One case per older version, so that they run side by side.
class MigrateFromTest : public StoreTest, public ::testing::WithParamInterface<int> {};

TEST_P(MigrateFromTest, ReachesTwelveAndKeepsItsRows) {
  // A reference built fresh by this program.
  testsupport::TempDir freshDir;
  ASSERT_TRUE(DB::Open(ctx, {.DataDir = freshDir.path(), .Log = &logger}).has_value());
  RawDB fresh(freshDir.Join("state.db"));

  const int v = GetParam();
  testsupport::TempDir t;
  const std::string path = t.Join("state.db");
  BuildAt(path, v);
  Seed(path, v);
  // A copy of the old file to compare against.
  const std::string old = t.Join("old.db");
  {
    RawDB src(path);
    src.Exec("VACUUM INTO '" + old + "'");
  }
  auto db = DB::Open(ctx, {.DataDir = t.path(), .Log = &logger});
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE((*db)->Close().ok());

  RawDB before(old), after(path);
  ExpectCurrentSchema(after);
  EXPECT_EQ(SchemaText(after), SchemaText(fresh)) << "the same schema as a new file";

  auto was = Snapshot(before);
  for (const auto& [table, rows] : was) {
    SCOPED_TRACE(table);
    if (table == "remote_viewers" || table == "remote_pairing_limits") continue;
    if (table == "settings") {
      // Migration 8 drops the temporary permission of older versions only.
      if (v < 8) {
        EXPECT_EQ(after.Rows("SELECT key, value FROM settings ORDER BY key"),
                  (std::vector<std::vector<std::string>>{{"computer_use_enabled", "1"},
                                                         {"remote_screen_enabled", "0"}}));
        continue;
      }
    }
    EXPECT_EQ(SameColumns(before, after, table), rows) << "every row and column kept";
  }
  // What the added columns hold for rows written before them.
  if (v < 3) {
    EXPECT_EQ(after.One("SELECT COUNT(*) FROM local_folders WHERE delete_pending <> 0"), "0");
  } else {
    EXPECT_EQ(after.One("SELECT idem_key FROM local_folders WHERE delete_pending = 1"), "i3");
  }
  if (v < 6) {
    EXPECT_EQ(after.One("SELECT COUNT(*) FROM local_folders WHERE task_id IS NOT NULL"), "0");
    EXPECT_EQ(after.One("SELECT scope FROM local_folders WHERE idem_key = 'i2'"), "employee_default");
  }
  EXPECT_EQ(after.One("SELECT COUNT(*) FROM local_folders WHERE space_id <> ''"), "0");
  EXPECT_EQ(after.One("SELECT quote(space_id) FROM sessions"), "''");
  EXPECT_EQ(after.One("SELECT COUNT(*) FROM local_folders"), v >= 6 ? "4" : "3");
}

INSTANTIATE_TEST_SUITE_P(OlderVersions, MigrateFromTest, ::testing::Range(1, 13));

TEST_F(MigrateTest, OpeningACurrentFileTwiceChangesNothing) {
  ASSERT_TRUE(MustOpen()->Close().ok());
  std::string schemaVersion;
  {
    RawDB raw(DBPath());
    schemaVersion = raw.One("PRAGMA schema_version");
  }
  ASSERT_TRUE(MustOpen()->Close().ok());
  RawDB raw(DBPath());
  EXPECT_EQ(raw.One("PRAGMA schema_version"), schemaVersion) << "no migration and no added column the second time";
  EXPECT_EQ(raw.One("PRAGMA user_version"), "12");
}

TEST_F(MigrateTest, SpaceColumnsAreAddedToACurrentFileWithoutThem) {
  ASSERT_EQ(::mkdir(DataDir().c_str(), 0700), 0);
  BuildAt(DBPath(), 12);
  {
    RawDB raw(DBPath());
    raw.Exec("INSERT INTO sessions VALUES ('s', 'j', 1, 'f', 2)");
  }
  auto db = MustOpen();
  RawDB raw(DBPath());
  EXPECT_EQ(raw.One("SELECT quote(space_id) FROM sessions WHERE agent_session_id = 's'"), "''");
  EXPECT_EQ(raw.One("PRAGMA user_version"), "12");
}

TEST_F(MigrateTest, TheFolderRebuildKeepsASpaceColumnAddedBefore) {
  testsupport::TempDir freshDir;
  ASSERT_TRUE(DB::Open(ctx, {.DataDir = freshDir.path()}).has_value());
  RawDB fresh(freshDir.Join("state.db"));

  ASSERT_EQ(::mkdir(DataDir().c_str(), 0700), 0);
  BuildAt(DBPath(), 5);
  Seed(DBPath(), 5);
  {
    // An older program added the column and filled it.
    RawDB raw(DBPath());
    raw.Exec("ALTER TABLE local_folders ADD COLUMN space_id TEXT NOT NULL DEFAULT ''");
    raw.Exec("UPDATE local_folders SET space_id = 'sp-' || idem_key");
  }
  auto db = MustOpen();
  RawDB raw(DBPath());
  EXPECT_EQ(raw.Rows("SELECT idem_key, space_id FROM local_folders ORDER BY idem_key"),
            (std::vector<std::vector<std::string>>{{"i1", "sp-i1"}, {"i2", "sp-i2"}, {"i3", "sp-i3"}}));
  ExpectCurrentSchema(raw);
  EXPECT_EQ(SchemaText(raw), SchemaText(fresh)) << "the same schema as a new file";
}

TEST_F(MigrateTest, AFailingMigrationLeavesTheOldFileAsItWas) {
  ASSERT_EQ(::mkdir(DataDir().c_str(), 0700), 0);
  BuildAt(DBPath(), 4);
  Seed(DBPath(), 4);
  // Migration 9 will find its table already there.
  {
    RawDB raw(DBPath());
    raw.Exec("CREATE TABLE revoked_sessions (x)");
  }
  std::vector<std::vector<std::string>> before;
  {
    RawDB raw(DBPath());
    before = SchemaText(raw);
  }
  auto db = DB::Open(ctx, {.DataDir = DataDir(), .Log = &logger});
  ASSERT_FALSE(db);
  EXPECT_TRUE(base::Is(db.error(), errMigrate));
  EXPECT_EQ(db.error().message(), "store: migrate: other");
  RawDB raw(DBPath());
  EXPECT_EQ(raw.One("PRAGMA user_version"), "4");
  EXPECT_EQ(SchemaText(raw), before) << "migrations 5 to 8 were rolled back with 9";
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM settings WHERE key = 'full_access_allowed'"), "1");
}

TEST_F(MigrateTest, VersionPeekReadsWithoutWriting) {
  ASSERT_EQ(::mkdir(DataDir().c_str(), 0700), 0);
  BuildAt(DBPath(), 7);
  auto v = readUserVersion(ctx, DBPath());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, 7);
  auto missing = readUserVersion(ctx, tmp.Join("nope.db"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("store: ")) << missing.error().message();
}

}  // namespace
}  // namespace ostrel::store
