// The reference of cli_bench: reads the two computer-use settings rows of a
// state database with raw SQLite, read-only, and prints them.
//   settings_reference <state.db>
#include <sqlite3.h>

#include <cstdio>
#include <initializer_list>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE key = ?", -1, &q, nullptr) != SQLITE_OK) return 1;
  for (const char* key : {"computer_use_enabled", "computer_use_approval"}) {
    sqlite3_bind_text(q, 1, key, -1, SQLITE_STATIC);
    if (sqlite3_step(q) == SQLITE_ROW) std::printf("%s=%s\n", key, sqlite3_column_text(q, 0));
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  return 0;
}
