#include "internal/store/db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/store/conn.h"
#include "internal/store/settings.h"
#include "internal/store/store_testing.h"
#include "internal/store/tx.h"

namespace ostrel::store {
namespace {

using testing::Exists;
using testing::PermOf;
using testing::RawDB;
using testing::StoreTest;

std::string ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void MustSymlink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << strerror(errno);
}

// ---- Opening ---------------------------------------------------------------

using OpenTest = StoreTest;

TEST_F(OpenTest, CreatesPrivateFolderAndFilesAtCurrentVersion) {
  const std::string dir = tmp.Join("a/b/data");
  ::umask(022);
  auto db = DB::Open(ctx, {.DataDir = dir, .Log = &logger});
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_FALSE((*db)->ReadOnly());
  EXPECT_EQ(PermOf(tmp.Join("a")), 0700u) << "missing parents are made private too";
  EXPECT_EQ(PermOf(dir), 0700u);
  for (std::string suffix : {"", "-wal", "-shm"}) {
    ASSERT_TRUE(Exists(dir + "/state.db" + suffix)) << suffix;
    EXPECT_EQ(PermOf(dir + "/state.db" + suffix), 0600u) << suffix;
  }
  RawDB raw(dir + "/state.db");
  EXPECT_EQ(raw.One("PRAGMA user_version"), "12");
  EXPECT_EQ(raw.One("PRAGMA journal_mode"), "wal");

  auto open = log->Ops("open");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["result"], "ok");
}

TEST_F(OpenTest, TightensAnExistingFolderAndFile) {
  ASSERT_EQ(::mkdir(DataDir().c_str(), 0755), 0);
  { RawDB raw(DBPath()); raw.Exec("CREATE TABLE junk (x)"); }
  ASSERT_EQ(::chmod(DBPath().c_str(), 0644), 0);
  auto db = MustOpen();
  EXPECT_EQ(PermOf(DataDir()), 0700u);
  EXPECT_EQ(PermOf(DBPath()), 0600u);
}

struct RefusalCase {
  const char* name;
  void (*arrange)(const std::string& tmp, const std::string& dir);
  const base::Error* want;
  bool needsRoot;
};

const RefusalCase refusals[] = {
    {"db file is a link",
     [](const std::string& tmp, const std::string& dir) {
       ::mkdir(dir.c_str(), 0700);
       { RawDB other(tmp + "/elsewhere.db"); other.Exec("CREATE TABLE x (y)"); }
       MustSymlink(tmp + "/elsewhere.db", dir + "/state.db");
     },
     &errSymlink, false},
    {"write-ahead log is a link",
     [](const std::string& tmp, const std::string& dir) {
       ::mkdir(dir.c_str(), 0700);
       { RawDB db(dir + "/state.db"); db.Exec("CREATE TABLE x (y)"); }
       MustSymlink(tmp + "/elsewhere-wal", dir + "/state.db-wal");
     },
     &errSymlink, false},
    {"data dir is a link",
     [](const std::string& tmp, const std::string& dir) {
       ::mkdir((tmp + "/real").c_str(), 0700);
       MustSymlink(tmp + "/real", dir);
     },
     &errSymlink, false},
    // SQLite would wait forever for a writer on a FIFO.
    {"db file is a fifo",
     [](const std::string&, const std::string& dir) {
       ::mkdir(dir.c_str(), 0700);
       ASSERT_EQ(::mkfifo((dir + "/state.db").c_str(), 0600), 0);
     },
     &errInvalid, false},
    {"shared memory file is a fifo",
     [](const std::string&, const std::string& dir) {
       ::mkdir(dir.c_str(), 0700);
       { RawDB db(dir + "/state.db"); db.Exec("CREATE TABLE x (y)"); }
       ASSERT_EQ(::mkfifo((dir + "/state.db-shm").c_str(), 0600), 0);
     },
     &errInvalid, false},
    {"data dir is a file",
     [](const std::string&, const std::string& dir) { std::ofstream(dir) << "x"; },
     &errNotDir, false},
    {"data dir of another user",
     [](const std::string&, const std::string& dir) {
       ::mkdir(dir.c_str(), 0700);
       ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
     },
     &errOwner, true},
    {"db file of another user",
     [](const std::string&, const std::string& dir) {
       ::mkdir(dir.c_str(), 0700);
       { RawDB db(dir + "/state.db"); db.Exec("CREATE TABLE x (y)"); }
       ASSERT_EQ(::chown((dir + "/state.db").c_str(), 65534, 65534), 0);
     },
     &errOwner, true},
};

TEST_F(OpenTest, RefusesLinksForeignOwnersAndNonFolders) {
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // chown needs root
    testsupport::TempDir t;
    const std::string dir = t.Join("data");
    c.arrange(t.path(), dir);
    auto db = DB::Open(ctx, {.DataDir = dir, .Log = &logger});
    ASSERT_FALSE(db);
    EXPECT_TRUE(base::Is(db.error(), *c.want)) << db.error().message();
    EXPECT_EQ(db.error().message(), c.want->message());
    EXPECT_FALSE(Exists(t.path() + "/elsewhere-wal")) << "nothing written through the link";
    // The read-only open applies the same tests to the folder and the file.
    if (std::string(c.name) != "write-ahead log is a link") {
      auto ro = DB::OpenRead(ctx, {.DataDir = dir, .Log = &logger});
      ASSERT_FALSE(ro);
      EXPECT_TRUE(base::Is(ro.error(), *c.want)) << ro.error().message();
    }
  }
}

TEST_F(OpenTest, NewerDatabaseIsRefusedAndLeftUntouched) {
  ASSERT_EQ(::mkdir(DataDir().c_str(), 0700), 0);
  {
    RawDB raw(DBPath());
    raw.Exec("CREATE TABLE future (x); INSERT INTO future VALUES (1); PRAGMA user_version = 13;");
  }
  const std::string before = ReadBytes(DBPath());
  auto db = DB::Open(ctx, {.DataDir = DataDir(), .Log = &logger});
  ASSERT_FALSE(db);
  EXPECT_TRUE(base::Is(db.error(), errVersion));
  EXPECT_EQ(db.error().message(), "store: version");
  EXPECT_EQ(ReadBytes(DBPath()), before);
  EXPECT_FALSE(Exists(DBPath() + "-wal"));
  EXPECT_FALSE(Exists(DBPath() + "-journal"));
  auto open = log->Ops("open");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["result"], "fail");
}

TEST_F(OpenTest, NotADatabaseIsAKindError) {
  ASSERT_EQ(::mkdir(DataDir().c_str(), 0700), 0);
  std::ofstream(DBPath()) << std::string(8192, 'z');
  auto db = DB::Open(ctx, {.DataDir = DataDir(), .Log = &logger});
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "store: other");
}

TEST_F(OpenTest, PathWithEscapedCharactersOpensThatVeryFile) {
  const std::string dir = tmp.Join("we%20ird?x=1#frag dir");
  auto db = DB::Open(ctx, {.DataDir = dir, .Log = &logger});
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(store::SetMarker(*(*db), ctx, "disabled", "user", {}).ok());
  EXPECT_TRUE(Exists(dir + "/state.db"));
  // Nothing else appeared next to the folder.
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(tmp.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"we%20ird?x=1#frag dir"});
  RawDB raw(dir + "/state.db");
  EXPECT_EQ(raw.One("SELECT reason FROM markers WHERE kind = 'disabled'"), "user");
}

TEST(FileDSNTest, EscapesOnlyTheFourCharacters) {
  EXPECT_EQ(fileDSN("/a b/c%d?e#f&g=h", "mode=ro"), "file:/a%20b/c%25d%3Fe%23f&g=h?mode=ro");
  EXPECT_EQ(fileDSN("%20", "q"), "file:%2520?q");
  // Not an authority: the path stays a path.
  EXPECT_EQ(fileDSN("//srv/x", "q"), "file:////srv/x?q");
}

TEST_F(OpenTest, LinksAboveTheDataFolderAndDoubleSlashesAreFine) {
  // A home folder under a link, as with /home -> /var/home.
  ASSERT_EQ(::mkdir(tmp.Join("var").c_str(), 0700), 0);
  MustSymlink(tmp.Join("var"), tmp.Join("home"));
  for (std::string dir : {tmp.Join("home/u/data"), "/" + tmp.Join("double")}) {
    SCOPED_TRACE(dir);
    auto db = DB::Open(ctx, {.DataDir = dir});
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(store::SetMarker(*(*db), ctx, "disabled", "user", {}).ok());
    ASSERT_TRUE((*db)->Close().ok());
    auto ro = DB::OpenRead(ctx, {.DataDir = dir});
    ASSERT_TRUE(ro) << ro.error().message();
    auto m = store::ReadMarkers(*(*ro), ctx);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(m->Disabled.has_value());
  }
  EXPECT_TRUE(Exists(tmp.Join("var/u/data/state.db")));
}

// ---- Read-only handles -----------------------------------------------------

using OpenReadTest = StoreTest;

TEST_F(OpenReadTest, MissingFolderOrFileGivesAHandleWithoutDatabase) {
  ASSERT_EQ(::mkdir(tmp.Join("empty").c_str(), 0700), 0);
  for (std::string dir : {tmp.Join("missing"), tmp.Join("empty")}) {
    SCOPED_TRACE(dir);
    auto db = DB::OpenRead(ctx, {.DataDir = dir, .Log = &logger});
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_TRUE((*db)->ReadOnly());
    EXPECT_FALSE((*db)->HasDatabase());
    EXPECT_TRUE((*db)->QuickCheck(ctx).ok());
    auto markers = store::ReadMarkers(*(*db), ctx);
    ASSERT_TRUE(markers);
    EXPECT_FALSE(markers->Disabled);
    EXPECT_TRUE(base::Is(store::SetMarker(*(*db), ctx, "disabled", "user", {}), errReadOnly));
    EXPECT_TRUE((*db)->Close().ok());
    EXPECT_TRUE((*db)->Close().ok());
    EXPECT_FALSE(Exists(dir + "/state.db")) << "a reader never creates the file";
  }
  EXPECT_FALSE(Exists(tmp.Join("missing")));
}

TEST_F(OpenReadTest, ReadsWhatTheWriterCommittedAndRefusesWrites) {
  auto writer = MustOpen();
  ASSERT_TRUE(store::SetMarker(*writer, ctx, "replaced", "4004", {}).ok());
  auto reader = DB::OpenRead(ctx, {.DataDir = DataDir(), .Log = &logger});
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_TRUE((*reader)->HasDatabase());
  auto m = store::ReadMarkers(*(*reader), ctx);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(m->Replaced);
  EXPECT_EQ(m->Replaced->Reason, "4004");

  ASSERT_TRUE(store::SetMarker(*writer, ctx, "disabled", "user", {}).ok());
  m = store::ReadMarkers(*(*reader), ctx);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Disabled) << "a later read sees the writer's next commit";

  log->Clear();
  auto err = store::ClearMarker(*(*reader), ctx, "replaced");
  EXPECT_TRUE(base::Is(err, errReadOnly));
  EXPECT_EQ(err.message(), "store: read only");
  ASSERT_EQ(log->Ops("clear_marker").size(), 1u) << "refused through the write wrapper, with its line";
  EXPECT_TRUE((*reader)->QuickCheck(ctx).ok());
}

TEST_F(OpenReadTest, DoesNotWaitForALockedDatabase) {
  auto writer = MustOpen();
  ASSERT_TRUE(writer->Close().ok());
  RawDB locker(DBPath());
  locker.Exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO settings VALUES ('k', 'v');");
  auto reader = DB::OpenRead(ctx, {.DataDir = DataDir(), .Log = &logger});
  ASSERT_TRUE(reader) << reader.error().message();
  auto started = std::chrono::steady_clock::now();
  auto v = store::FullAccessAllowed(*(*reader), ctx);
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Is(v.error(), ErrBusy)) << v.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "no busy timeout on readers";
  locker.Exec("ROLLBACK");
}

// ---- Transactions ----------------------------------------------------------

using TxTest = StoreTest;

TEST_F(TxTest, FailedCallbackRollsBackEverything) {
  auto db = MustOpen();
  auto err = withWrite(ctx, db.get(), {.Op = "test"}, [&](Tx& tx) -> base::Result<int64_t> {
    TRY(tx.Exec("INSERT INTO settings (key, value) VALUES (?, ?)", "a", "1"));
    return errInvalid;
  });
  EXPECT_TRUE(base::Is(err, errInvalid));
  RawDB raw(DBPath());
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM settings"), "0");
}

TEST_F(TxTest, UniquenessViolationIsConflictAndRollsBack) {
  auto db = MustOpen();
  auto err = withWrite(ctx, db.get(), {.Op = "test"}, [&](Tx& tx) -> base::Result<int64_t> {
    TRY(tx.Exec("INSERT INTO settings (key, value) VALUES (?, ?)", "a", "1"));
    return tx.Exec("INSERT INTO settings (key, value) VALUES (?, ?)", "a", "2");
  });
  EXPECT_TRUE(base::Is(err, ErrConflict)) << err.message();
  EXPECT_EQ(err.message(), "store: conflict");
  RawDB raw(DBPath());
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM settings"), "0");
}

TEST_F(TxTest, ReadTransactionRefusesWritingStatements) {
  auto db = MustOpen();
  auto err = withRead(ctx, db.get(), {.Op = "test"}, [&](Tx& tx) -> base::Result<int64_t> {
    return tx.Exec("INSERT INTO settings (key, value) VALUES ('a', '1')");
  });
  EXPECT_TRUE(base::Is(err, errReadOnly)) << err.message();
}

TEST_F(TxTest, OneStatementReadReadsAndRefusesASecondStatementOrAWrite) {
  auto db = MustOpen();
  ASSERT_TRUE(withWrite(ctx, db.get(), {.Op = "test"}, [&](Tx& tx) {
                return tx.Exec("INSERT INTO settings (key, value) VALUES ('a', '1')");
              }).ok());
  std::string got;
  auto err = withReadOne(ctx, db.get(), {.Op = "test"}, [&](Tx& tx) -> base::Result<int64_t> {
    got = TRY(tx.QueryValue<std::string>("SELECT value FROM settings WHERE key = ?", "a"));
    return 1;
  });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(got, "1");

  err = withReadOne(ctx, db.get(), {.Op = "test"}, [&](Tx& tx) -> base::Result<int64_t> {
    TRY(tx.QueryValue<std::string>("SELECT value FROM settings WHERE key = ?", "a"));
    return tx.QueryValue<int64_t>("SELECT COUNT(*) FROM settings");
  });
  EXPECT_TRUE(base::Is(err, errOneStatement)) << err.message();

  err = withReadOne(ctx, db.get(), {.Op = "test"}, [&](Tx& tx) -> base::Result<int64_t> {
    return tx.Exec("INSERT INTO settings (key, value) VALUES ('b', '2')");
  });
  EXPECT_TRUE(base::Is(err, errReadOnly)) << err.message();
  EXPECT_TRUE(base::Is(withReadOne(ctx, db.get(), {.Op = "test"}, [&](Tx& tx) -> base::Result<int64_t> {
                         return tx.QueryValue<int64_t>("SELECT 1 FROM settings WHERE key = ?", "none");
                       }),
                       ErrNotFound));

  // No snapshot is left open: the next read sees a row another connection
  // committed meanwhile.
  RawDB raw(DBPath());
  raw.Exec("INSERT INTO settings (key, value) VALUES ('c', '3')");
  int64_t count = 0;
  ASSERT_TRUE(withReadOne(ctx, db.get(), {.Op = "test"}, [&](Tx& tx) -> base::Result<int64_t> {
                count = TRY(tx.QueryValue<int64_t>("SELECT COUNT(*) FROM settings"));
                return 1;
              }).ok());
  EXPECT_EQ(count, 2);
}

TEST_F(TxTest, SameStatementCanBeNestedAndReused) {
  auto db = MustOpen();
  ASSERT_TRUE(withWrite(ctx, db.get(), {.Op = "test"}, [&](Tx& tx) -> base::Result<int64_t> {
                for (const char* k : {"a", "b", "c"}) TRY(tx.Exec("INSERT INTO settings (key, value) VALUES (?, ?)", k, k));
                return 3;
              }).ok());
  constexpr std::string_view all = "SELECT key FROM settings ORDER BY key";
  std::vector<std::string> pairs;
  auto err = withRead(ctx, db.get(), {.Op = "test"}, [&](Tx& tx) -> base::Result<int64_t> {
    return tx.QueryEach(all, [&](Stmt& outer) -> base::Error {
      std::string o = outer.Text(0);
      TRY(tx.QueryEach(all, [&](Stmt& inner) { pairs.push_back(o + inner.Text(0)); }));
      return {};
    });
  });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(pairs.size(), 9u);
  EXPECT_EQ(pairs.front(), "aa");
  EXPECT_EQ(pairs.back(), "cc");
}

TEST_F(TxTest, QueryValueAnswersNotFoundWithoutRow) {
  auto db = MustOpen();
  auto err = withRead(ctx, db.get(), {.Op = "test"}, [&](Tx& tx) -> base::Result<int64_t> {
    TRY(tx.QueryValue<std::string>("SELECT value FROM settings WHERE key = ?", "nope"));
    return 1;
  });
  EXPECT_TRUE(base::Is(err, ErrNotFound)) << err.message();
}

TEST_F(TxTest, ClosedHandleRefusesAndCloseIsIdempotent) {
  auto db = MustOpen();
  EXPECT_TRUE(db->Close().ok());
  EXPECT_TRUE(db->Close().ok());
  EXPECT_TRUE(base::Is(store::SetMarker(*db, ctx, "disabled", "", {}), ErrClosed));
  auto r = store::ReadMarkers(*db, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "store: closed");
  EXPECT_TRUE(base::Is(db->QuickCheck(ctx), ErrClosed));
  // The last writer's close removes the write-ahead log.
  EXPECT_FALSE(Exists(DBPath() + "-wal"));
}

TEST_F(TxTest, EndedContextIsRefusedBeforeBegin) {
  auto db = MustOpen();
  auto [c, cancel] = base::WithCancel(ctx);
  cancel();
  auto err = store::SetMarker(*db, c, "disabled", "user", {});
  EXPECT_EQ(err.message(), "store: other");
  EXPECT_TRUE(base::Is(err, base::Canceled));
  auto [d, stop] = base::WithTimeout(ctx, std::chrono::nanoseconds(1));
  while (!d.Done()) std::this_thread::yield();
  EXPECT_EQ(store::SetMarker(*db, d, "disabled", "user", {}).message(), "store: timeout");
  stop();
  auto m = store::ReadMarkers(*db, ctx);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Disabled);
}

TEST_F(TxTest, ManyTasksAndTwoHandlesShareTheFile) {
  auto a = MustOpen();
  auto b = MustOpen();  // a second connection to the same file, as a second process would hold
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      DB* db = i % 2 ? a.get() : b.get();
      for (int j = 0; j < 6; ++j) {
        if (store::SetMarker(*db, ctx, "disabled", std::to_string(i), {})) failures++;
        if (!store::ReadMarkers(*db, ctx)) failures++;
        if (!store::ComputerUseEnabled(*db, ctx)) failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(TxFnTest, RefusesCallbacksAnsweringABareError) {
  // Such a callback's success would turn into a failed result and roll back.
  auto bad = [](Tx&) { return base::Error(); };
  auto good = [](Tx& tx) { return tx.Exec("SELECT 1"); };
  static_assert(!std::is_constructible_v<TxFn, decltype(bad)&>);
  static_assert(std::is_constructible_v<TxFn, decltype(good)&>);
}

// ---- Error mapping ---------------------------------------------------------

TEST(MapDBTest, MapsEveryFailureToTheModuleValues) {
  struct Case {
    const char* name;
    base::Error in;
    std::string want;
  };
  const Case cases[] = {
      {"busy", sqliteError(SQLITE_BUSY), "store: busy"},
      {"locked", sqliteError(SQLITE_LOCKED), "store: busy"},
      {"busy recovery", sqliteError(SQLITE_BUSY_RECOVERY), "store: busy"},
      {"constraint", sqliteError(SQLITE_CONSTRAINT), "store: conflict"},
      {"unique", sqliteError(SQLITE_CONSTRAINT_UNIQUE), "store: conflict"},
      {"check", sqliteError(SQLITE_CONSTRAINT_CHECK), "store: conflict"},
      {"not null", sqliteError(SQLITE_CONSTRAINT_NOTNULL), "store: conflict"},
      {"io error", sqliteError(SQLITE_IOERR), "store: other"},
      {"no rows", base::Wrap(errNoRows, "ctx"), "store: not found"},
      {"missing file", base::PathError("open", "/x/y", base::Errno(ENOENT)), "store: not_exist"},
      {"denied", base::PathError("open", "/x/y", base::Errno(EACCES)), "store: permission"},
      {"deadline", base::Wrap(base::DeadlineExceeded, "ctx"), "store: timeout"},
      {"own value", base::Wrap(errInvalid, "inner"), "inner: store: invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mapDB(c.in).message(), c.want) << c.name;
  }
  EXPECT_TRUE(mapDB(base::Error()).ok());
  EXPECT_TRUE(base::Is(mapDB(sqliteError(SQLITE_BUSY_SNAPSHOT)), ErrBusy));
  EXPECT_TRUE(base::Is(mapDB(base::Wrap(ErrSessionRevoked, "x")), ErrSessionRevoked));
  EXPECT_TRUE(base::Is(osErr(base::PathError("lstat", "/secret/path", base::Errno(ENOENT))), base::Errno(ENOENT)));
  EXPECT_EQ(osErr(base::PathError("lstat", "/secret/path", base::Errno(ENOENT))).message(), "store: not_exist");
}

// ---- Integrity -------------------------------------------------------------

using QuickCheckTest = StoreTest;

TEST_F(QuickCheckTest, HealthyThenDamaged) {
  {
    auto db = MustOpen();
    ASSERT_TRUE(withWrite(ctx, db.get(), {.Op = "fill"}, [&](Tx& tx) -> base::Result<int64_t> {
                  for (int i = 0; i < 300; ++i)
                    TRY(tx.Exec("INSERT INTO settings (key, value) VALUES (?, ?)", "key" + std::to_string(i),
                                std::string(100, 'v')));
                  return 300;
                }).ok());
    log->Clear();
    EXPECT_TRUE(db->QuickCheck(ctx).ok());
    auto line = log->Ops("quick_check");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0]["result"], "ok");
  }
  // Scribble over the middle of the last pages, which hold the rows just
  // written.
  {
    const auto size = std::filesystem::file_size(DBPath());
    std::fstream f(DBPath(), std::ios::in | std::ios::out | std::ios::binary);
    for (uint64_t page = size / 4096 - 3; page <= size / 4096; ++page) {
      f.seekp(static_cast<std::streamoff>((page - 1) * 4096 + 2000));
      f << std::string(300, '\xff');
    }
  }
  auto db = DB::OpenRead(ctx, {.DataDir = DataDir(), .Log = &logger});
  ASSERT_TRUE(db) << db.error().message();
  auto err = (*db)->QuickCheck(ctx);
  EXPECT_TRUE(base::Is(err, ErrCorrupt)) << err.message() << " / " << err.cause().message();
  EXPECT_EQ(err.message(), "store: quick_check failed");
}

// ---- Operation log ---------------------------------------------------------

using LogLineTest = StoreTest;

TEST_F(LogLineTest, CarriesTheFixedAttributesInOrder) {
  auto db = MustOpen();
  log->Clear();
  ASSERT_TRUE(store::SetMarker(*db, ctx, "disabled", "user", {}).ok());
  EXPECT_TRUE(base::Is(store::SetMarker(*db, ctx, "paused", "user", {}), errInvalid));

  auto lines = log->Records();
  ASSERT_EQ(lines.size(), 2u);
  const auto& ok = lines[0];
  EXPECT_EQ(ok["msg"], "store");
  EXPECT_EQ(ok["level"], "INFO");
  EXPECT_EQ(ok["event"], "store");
  EXPECT_EQ(ok["op"], "set_marker");
  EXPECT_EQ(ok["result"], "ok");
  EXPECT_EQ(ok["rows"], 1);
  EXPECT_TRUE(ok["ms"].is_number_integer());
  EXPECT_EQ(ok["err_kind"], "");
  EXPECT_EQ(ok["marker"], "disabled");
  EXPECT_FALSE(ok.contains("ref"));
  EXPECT_FALSE(ok.contains("session_id"));
  EXPECT_FALSE(ok.contains("process_id"));

  const auto& bad = lines[1];
  EXPECT_EQ(bad["result"], "fail");
  EXPECT_EQ(bad["err_kind"], "other");
  EXPECT_FALSE(bad.contains("marker")) << "an unknown kind is not logged";
}

TEST_F(LogLineTest, AttributeOrderAndOptionalFields) {
  const std::string ref = "lfd_abcdefghijklmnopqrstuvwxyz";
  logOp(ctx, logger, 3, {}, base::RealClock(), base::RealClock().Now(),
        {.Op = "x", .Ref = ref, .ProcessID = "p1", .SessionID = "s1", .Marker = "m"});
  auto raw = log->Lines();
  ASSERT_EQ(raw.size(), 1u);
  const std::string& l = raw[0];
  size_t pos = 0;
  for (std::string key : std::vector<std::string>{"\"msg\":\"store\"", "\"event\":\"store\"", "\"op\":\"x\"", "\"result\":\"ok\"", "\"rows\":3",
                          "\"ms\":0", "\"err_kind\":\"\"", "\"ref\":\"" + ref + "\"", "\"process_id\":\"p1\"",
                          "\"session_id\":\"s1\"", "\"marker\":\"m\""}) {
    auto at = l.find(key, pos);
    ASSERT_NE(at, std::string::npos) << key << " in " << l;
    pos = at;
  }
}

// ---- Identifiers -----------------------------------------------------------

TEST(IdentifierTest, Shapes) {
  const std::string hex64(64, 'a');
  struct Case {
    bool (*check)(std::string_view);
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {validSessionID, "a", true},
      {validSessionID, "A9_.-x", true},
      {validSessionID, std::string(128, 'a'), true},
      {validSessionID, std::string(129, 'a'), false},
      {validSessionID, "", false},
      {validSessionID, "_a", false},
      {validSessionID, "a/b", false},
      {validSessionID, "a b", false},
      {validFolderRef, "lfd_abcdefghijklmnopqrstuvwxyz", true},
      {validFolderRef, "lfd_234567abcdefghijklmnopqrst", true},
      {validFolderRef, "lfd_ABCDEFGHIJKLMNOPQRSTUVWXYZ", false},
      {validFolderRef, "lfd_abcdefghijklmnopqrstuvwxy", false},
      {validFolderRef, "lfd_abcdefghijklmnopqrstuvwxy1", false},
      {validFolderRef, "lfx_abcdefghijklmnopqrstuvwxyz", false},
      {validProfileID, hex64, true},
      {validProfileID, std::string(64, 'A'), false},
      {validProfileID, std::string(63, 'a'), false},
      {validOperationID, "op-1_a", true},
      {validOperationID, std::string(128, 'x'), true},
      {validOperationID, std::string(129, 'x'), false},
      {validOperationID, "a.b", false},
      {validOperationID, "", false},
      {validHexDigest, hex64, true},
      {validHexDigest, std::string(64, 'g'), false},
      {validDigestRef, "sha256:" + hex64, true},
      {validDigestRef, "sha256:" + std::string(63, 'a'), false},
      {validDigestRef, "SHA256:" + hex64, false},
      {validDigestRef, hex64, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.in), c.ok) << c.in;
  EXPECT_EQ(logRef("lfd_abcdefghijklmnopqrstuvwxyz"), "lfd_abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(logRef("/etc/passwd"), "");
}

}  // namespace
}  // namespace ostrel::store
