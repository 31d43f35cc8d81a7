// The schema of state.db and the numbered migrations that build it.
// Module-internal: DB::Open is the only caller outside tests.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/store/conn.h"
#include "internal/store/errors_internal.h"

namespace ostrel::store {

// One embedded file of the migrations folder. Dir marks a folder entry,
// which the loader skips.
struct MigrationFile {
  std::string_view Name;
  std::string_view Body;
  bool Dir = false;
};

// The migrations folder carried in the program ("001_init.sql", ...).
std::span<const MigrationFile> embeddedMigrations();

struct Migration {
  int Version = 0;
  std::string Body;
};

// The tables that receive the space_id column outside the numbered
// migrations, in this order.
inline constexpr std::string_view spaceColumns[] = {"local_folders", "sessions"};

// The version of a migration file name: "<digits>_<name>.sql" with a value
// of at least 1 ("001_init.sql" is 1); nullopt otherwise.
std::optional<int> migrationVersion(std::string_view name);

// The migration set ordered by version. The versions must run 1, 2, 3, ...
// without gap or repeat; any defect is errMigrate.
base::Result<std::vector<Migration>> loadMigrations(std::span<const MigrationFile> files = embeddedMigrations());

// The highest version of the set; errMigrate for an empty or broken set.
base::Result<int> maxMigration(std::span<const MigrationFile> files = embeddedMigrations());

// Splits a migration body into statements: line by line, skipping blank lines
// and lines that begin with "--"; a statement ends at a line that ends in
// ";". A ";" inside a line never splits.
std::vector<std::string> splitSQL(std::string_view body);

// The user_version of the file at path, read through its own read-only
// connection. Errors are mapped.
base::Result<int> readUserVersion(const base::Context& ctx, const std::string& path);

// Applies the migrations above current, each followed by its user_version.
// Runs inside the caller's write transaction on conn. A failing statement is
// errMigrate with the failure's kind word ("store: migrate: other").
base::Error migrate(const base::Context& ctx, Conn& conn, int current, int max,
                    std::span<const MigrationFile> files = embeddedMigrations());

// Adds space_id to the tables of spaceColumns that lack it. Inside the
// caller's write transaction; errors raw.
base::Error ensureSpaceColumns(const base::Context& ctx, Conn& conn);

// The migration transaction of a writing open: one immediate transaction
// that applies every pending migration and the added columns, or nothing.
base::Error migrateLocked(const base::Context& ctx, Conn& conn, int max);

}  // namespace ostrel::store
