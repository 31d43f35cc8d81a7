// The migrations folder of state.db, carried in the program: one text per
// file, named "<version>_<name>.sql". Never edit a released migration; add the
// next number instead.
#include "internal/store/schema.h"

namespace ostrel::store {

namespace {

constexpr std::string_view m001 = R"sql(
-- Processes, folders, grants, confirmations, markers and session folders.
CREATE TABLE processes (
  process_id TEXT PRIMARY KEY,
  agent_session_id TEXT NOT NULL,
  session_mark TEXT NOT NULL,
  pid INTEGER,
  pgid INTEGER,
  started_at INTEGER,
  state TEXT NOT NULL CHECK (state IN ('starting', 'running', 'ended')),
  created_at INTEGER NOT NULL
);

CREATE TABLE local_folders (
  idem_key TEXT PRIMARY KEY,
  ref TEXT UNIQUE,
  scope TEXT NOT NULL CHECK (scope IN ('project', 'employee_default')),
  project_id TEXT,
  employee_id TEXT,
  name TEXT NOT NULL,
  path TEXT NOT NULL,
  bookmark BLOB,
  mode TEXT NOT NULL CHECK (mode IN ('ro', 'rw')),
  trust TEXT NOT NULL CHECK (trust IN ('trusted', 'restricted', 'revoked')),
  state TEXT NOT NULL CHECK (state IN ('registering', 'active', 'removed')),
  owner_user_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  CHECK ((scope = 'project') = (project_id IS NOT NULL)),
  CHECK ((scope = 'employee_default') = (employee_id IS NOT NULL))
);

-- At most one live folder per path, scope and owner identifier.
CREATE UNIQUE INDEX local_folders_live ON local_folders (
  path, scope, COALESCE(project_id, ''), COALESCE(employee_id, '')
) WHERE state <> 'removed';

CREATE TABLE sessions (
  agent_session_id TEXT PRIMARY KEY,
  jti TEXT NOT NULL UNIQUE,
  grant_exp INTEGER NOT NULL,
  folder_ref TEXT NOT NULL,
  first_seen INTEGER NOT NULL
);

CREATE TABLE confirmations (
  id TEXT PRIMARY KEY,
  key TEXT NOT NULL,
  agent_session_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  op TEXT NOT NULL,
  target TEXT NOT NULL,
  folder_ref TEXT NOT NULL,
  cause TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending', 'approved', 'denied', 'expired')),
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  decided_at INTEGER,
  decided_by TEXT,
  closed_at INTEGER
);

-- At most one open question per request key.
CREATE UNIQUE INDEX confirmations_open ON confirmations (key) WHERE closed_at IS NULL;

CREATE TABLE markers (
  kind TEXT PRIMARY KEY CHECK (kind IN ('replaced', 'revoked', 'disabled')),
  reason TEXT NOT NULL,
  at INTEGER NOT NULL
);

CREATE TABLE session_dirs (
  agent_session_id TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL,
  last_process_at INTEGER,
  outputs_uploaded INTEGER NOT NULL DEFAULT 0 CHECK (outputs_uploaded IN (0, 1)),
  recycled_at INTEGER
);

CREATE TABLE session_outputs (
  agent_session_id TEXT NOT NULL,
  path_key TEXT NOT NULL,
  digest TEXT NOT NULL,
  uploaded_at INTEGER NOT NULL,
  PRIMARY KEY (agent_session_id, path_key)
);

CREATE TABLE session_changes (
  agent_session_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  kind TEXT NOT NULL,
  rel TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (agent_session_id, seq)
);
)sql";

constexpr std::string_view m002 = R"sql(
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

constexpr std::string_view m003 = R"sql(
-- Set on a removed folder until the server has confirmed its deletion.
ALTER TABLE local_folders ADD COLUMN delete_pending INTEGER NOT NULL DEFAULT 0 CHECK (delete_pending IN (0, 1));
)sql";

constexpr std::string_view m004 = R"sql(
CREATE TABLE network_allowances (
  folder_ref TEXT PRIMARY KEY,
  folder_name TEXT NOT NULL,
  created_at INTEGER NOT NULL
);

CREATE TABLE network_task_allows (
  agent_session_id TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL
);
)sql";

constexpr std::string_view m005 = R"sql(
CREATE TABLE session_baselines (
  agent_session_id TEXT PRIMARY KEY,
  folder_ref TEXT NOT NULL,
  file_count INTEGER NOT NULL,
  truncated INTEGER NOT NULL CHECK (truncated IN (0, 1)),
  at INTEGER NOT NULL
);

CREATE TABLE session_baseline_files (
  agent_session_id TEXT NOT NULL,
  rel TEXT NOT NULL,
  size INTEGER NOT NULL,
  is_binary INTEGER NOT NULL CHECK (is_binary IN (0, 1)),
  is_truncated INTEGER NOT NULL CHECK (is_truncated IN (0, 1)),
  digest TEXT NOT NULL,
  content BLOB,
  PRIMARY KEY (agent_session_id, rel)
);
)sql";

// SQLite cannot change a CHECK rule in place: the table is rebuilt with the
// scope 'task' and task_id, keeping every row and column.
constexpr std::string_view m006 = R"sql(
CREATE TABLE local_folders_new (
  idem_key TEXT PRIMARY KEY,
  ref TEXT UNIQUE,
  scope TEXT NOT NULL CHECK (scope IN ('project', 'employee_default', 'task')),
  project_id TEXT,
  employee_id TEXT,
  task_id TEXT,
  name TEXT NOT NULL,
  path TEXT NOT NULL,
  bookmark BLOB,
  mode TEXT NOT NULL CHECK (mode IN ('ro', 'rw')),
  trust TEXT NOT NULL CHECK (trust IN ('trusted', 'restricted', 'revoked')),
  state TEXT NOT NULL CHECK (state IN ('registering', 'active', 'removed')),
  owner_user_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  delete_pending INTEGER NOT NULL DEFAULT 0 CHECK (delete_pending IN (0, 1)),
  CHECK ((scope = 'project') = (project_id IS NOT NULL)),
  CHECK ((scope = 'employee_default') = (employee_id IS NOT NULL)),
  CHECK ((scope = 'task') = (task_id IS NOT NULL))
);

INSERT INTO local_folders_new (
  idem_key, ref, scope, project_id, employee_id, name, path, bookmark,
  mode, trust, state, owner_user_id, created_at, delete_pending
)
SELECT
  idem_key, ref, scope, project_id, employee_id, name, path, bookmark,
  mode, trust, state, owner_user_id, created_at, delete_pending
FROM local_folders;

DROP TABLE local_folders;

ALTER TABLE local_folders_new RENAME TO local_folders;

CREATE UNIQUE INDEX local_folders_live ON local_folders (
  path, scope, COALESCE(project_id, ''), COALESCE(employee_id, ''), COALESCE(task_id, '')
) WHERE state <> 'removed';

CREATE INDEX local_folders_task ON local_folders (task_id) WHERE task_id IS NOT NULL;
)sql";

constexpr std::string_view m007 = R"sql(
CREATE TABLE remote_viewers (
  viewer_id TEXT PRIMARY KEY,
  viewer_key TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('computer', 'phone', 'web')),
  account_label TEXT NOT NULL,
  paired_at INTEGER NOT NULL,
  last_used_at INTEGER
);

CREATE TABLE remote_pairing_limits (
  kind TEXT NOT NULL CHECK (kind IN ('start', 'cooldown')),
  viewer_id TEXT NOT NULL,
  at INTEGER NOT NULL
);
)sql";

constexpr std::string_view m008 = R"sql(
-- A temporary permission of older versions must not become the persistent
-- full-access setting.
DELETE FROM settings WHERE key IN ('full_access_allowed', 'full_access_until');
)sql";

constexpr std::string_view m009 = R"sql(
CREATE TABLE revoked_sessions (
  session_id TEXT PRIMARY KEY
);
)sql";

constexpr std::string_view m010 = R"sql(
CREATE TABLE renewed_grants (
  jti TEXT PRIMARY KEY,
  grant_exp INTEGER NOT NULL
);
)sql";

constexpr std::string_view m011 = R"sql(
-- The hourly pairing cap that counted these rows is gone.
DELETE FROM remote_pairing_limits WHERE kind = 'start';
)sql";

constexpr std::string_view m012 = R"sql(
-- The platform decides who may watch the screen; nothing is paired here.
DROP TABLE remote_viewers;
DROP TABLE remote_pairing_limits;
)sql";

constexpr MigrationFile files[] = {
    {"001_init.sql", m001},
    {"002_settings.sql", m002},
    {"003_folder_delete_pending.sql", m003},
    {"004_network.sql", m004},
    {"005_changes.sql", m005},
    {"006_task_folders.sql", m006},
    {"007_remote_viewers.sql", m007},
    {"008_persistent_full_access.sql", m008},
    {"009_revoked_sessions.sql", m009},
    {"010_renewed_grants.sql", m010},
    {"011_drop_pairing_starts.sql", m011},
    {"012_drop_remote_viewers.sql", m012},
};

}  // namespace

std::span<const MigrationFile> embeddedMigrations() { return files; }

}  // namespace ostrel::store
