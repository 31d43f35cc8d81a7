#include "internal/store/folders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/network_allowances.h"
#include "internal/store/settings.h"
#include "internal/store/store_testing.h"

namespace ostrel::store {
namespace {

using testing::RawDB;
using testing::StoreTest;
using namespace std::chrono_literals;

using testing::Ref;

Folder Project(std::string idem, std::string path, std::string ref = "", std::string state = "active") {
  return Folder{.IdemKey = std::move(idem),
                .Ref = std::move(ref),
                .ProjectID = "prj_1",
                .Name = "Site",
                .Path = std::move(path),
                .Scope = "project",
                .Mode = "rw",
                .Trust = "restricted",
                .State = std::move(state),
                .OwnerUserID = "usr_1"};
}

Folder Task(std::string idem, std::string taskID, std::string path) {
  Folder f = Project(std::move(idem), std::move(path));
  f.ProjectID.clear();
  f.TaskID = std::move(taskID);
  f.Scope = "task";
  return f;
}

class FoldersTest : public StoreTest {
 protected:
  void SetUp() override { db = MustOpen(&clock); }
  int64_t Count(const std::string& where = "1") {
    RawDB raw(DBPath());
    return std::stoll(raw.One("SELECT COUNT(*) FROM local_folders WHERE " + where));
  }
  base::FakeClock clock;
  std::unique_ptr<DB> db;
};

TEST_F(FoldersTest, RepeatedPutCompletesTheSameRow) {
  ASSERT_TRUE(store::PutFolder(*db, ctx, Project("k1", "/w/site", "", "registering")).ok());
  const auto firstCreated = clock.Now();
  clock.Advance(5s);
  Folder done = Project("k1", "/w/site", Ref('a'));
  done.Bookmark = std::vector<uint8_t>{1, 2, 3};
  done.SpaceID = "spc_1";
  ASSERT_TRUE(store::PutFolder(*db, ctx, done).ok());
  EXPECT_EQ(Count(), 1);

  auto got = store::FolderByRef(*db, ctx, Ref('a'));
  ASSERT_TRUE(got) << got.error().message();
  done.CreatedAt = firstCreated;  // the first put's time stays
  EXPECT_EQ(*got, done);

  auto line = log->Ops("put_folder");
  ASSERT_EQ(line.size(), 2u);
  EXPECT_FALSE(line[0].contains("ref"));
  EXPECT_EQ(line[1]["ref"], Ref('a'));
}

TEST_F(FoldersTest, PendingFlagSurvivesOnlyARemovedPut) {
  ASSERT_TRUE(store::PutFolder(*db, ctx, Project("k1", "/w/site", Ref('a'))).ok());
  ASSERT_TRUE(store::MarkFolderRemoved(*db, ctx, "k1"));
  ASSERT_TRUE(store::PutFolder(*db, ctx, Project("k1", "/w/site", Ref('a'), "removed")).ok());
  EXPECT_TRUE(store::FolderByRef(*db, ctx, Ref('a'))->DeletePending);
  ASSERT_TRUE(store::PutFolder(*db, ctx, Project("k1", "/w/site", Ref('a'))).ok());
  EXPECT_FALSE(store::FolderByRef(*db, ctx, Ref('a'))->DeletePending);
  // A new row put as removed owes nothing.
  ASSERT_TRUE(store::PutFolder(*db, ctx, Project("k2", "/w/other", Ref('b'), "removed")).ok());
  EXPECT_FALSE(store::FolderByRef(*db, ctx, Ref('b'))->DeletePending);
}

TEST_F(FoldersTest, UniquenessRules) {
  // Two registering rows without a ref do not clash on it.
  ASSERT_TRUE(store::PutFolder(*db, ctx, Project("k1", "/w/a", "", "registering")).ok());
  ASSERT_TRUE(store::PutFolder(*db, ctx, Project("k2", "/w/b", "", "registering")).ok());
  // A second live row of the same path, scope and project clashes...
  ASSERT_TRUE(store::PutFolder(*db, ctx, Project("k3", "/w/c", Ref('c'))).ok());
  auto err = store::PutFolder(*db, ctx, Project("k4", "/w/c"));
  EXPECT_TRUE(base::Is(err, ErrConflict)) << err.message();
  // ...as does a ref used by another row, and the row is left as it was.
  err = store::PutFolder(*db, ctx, Project("k1", "/w/a", Ref('c')));
  EXPECT_TRUE(base::Is(err, ErrConflict)) << err.message();
  EXPECT_EQ(store::LiveFolderByIdem(*db, ctx, "k1")->State, "registering");
  EXPECT_EQ(Count("ref IS NULL"), 2);
  // A removed row does not block a new one of its path.
  ASSERT_TRUE(store::MarkFolderRemoved(*db, ctx, "k3"));
  EXPECT_TRUE(store::PutFolder(*db, ctx, Project("k4", "/w/c")).ok());
  // Another project at the same path is another folder.
  Folder other = Project("k5", "/w/c");
  other.ProjectID = "prj_2";
  EXPECT_TRUE(store::PutFolder(*db, ctx, other).ok());
}

TEST_F(FoldersTest, PutRefusesMalformedFolders) {
  const struct {
    const char* name;
    std::function<void(Folder&)> spoil;
  } cases[] = {
      {"task scope with a project id", [](Folder& f) { f.Scope = "task", f.TaskID = "t1"; }},
      {"project without its id", [](Folder& f) { f.ProjectID.clear(); }},
      {"employee scope with a project id", [](Folder& f) { f.Scope = "employee_default", f.EmployeeID = "e1"; }},
      {"unknown scope", [](Folder& f) { f.Scope = "home"; }},
      {"mode", [](Folder& f) { f.Mode = "wr"; }},
      {"trust", [](Folder& f) { f.Trust = "Trusted"; }},
      {"state", [](Folder& f) { f.State = "gone"; }},
      {"empty owner", [](Folder& f) { f.OwnerUserID.clear(); }},
      {"empty name", [](Folder& f) { f.Name.clear(); }},
      {"empty path", [](Folder& f) { f.Path.clear(); }},
      {"empty idempotency key", [](Folder& f) { f.IdemKey.clear(); }},
      {"upper-case ref", [](Folder& f) { f.Ref = "lfd_" + std::string(26, 'A'); }},
      {"short ref", [](Folder& f) { f.Ref = "lfd_" + std::string(25, 'a'); }},
      {"ref with a digit outside base-32", [](Folder& f) { f.Ref = "lfd_" + std::string(25, 'a') + "8"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->Clear();
    Folder f = Project("k1", "/w/a", Ref('a'));
    c.spoil(f);
    auto err = store::PutFolder(*db, ctx, f);
    EXPECT_TRUE(base::Is(err, errInvalid)) << err.message();
    EXPECT_EQ(Count(), 0);
    auto line = log->Ops("put_folder");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0]["result"], "fail");
    if (!f.Ref.empty() && f.Ref != Ref('a')) {
      EXPECT_FALSE(line[0].contains("ref")) << "a malformed ref is not logged";
    }
  }
}

TEST_F(FoldersTest, RemovalOwesADeletionOnlyWhenTheServerKnowsTheFolder) {
  ASSERT_TRUE(store::PutFolder(*db, ctx, Project("k1", "/w/a", Ref('a'))).ok());
  ASSERT_TRUE(store::PutFolder(*db, ctx, Project("k2", "/w/b", "", "registering")).ok());

  auto withRef = store::MarkFolderRemoved(*db, ctx, "k1");
  ASSERT_TRUE(withRef);
  EXPECT_EQ(withRef->State, "removed");
  EXPECT_TRUE(withRef->DeletePending);
  auto noRef = store::MarkFolderRemoved(*db, ctx, "k2");
  ASSERT_TRUE(noRef);
  EXPECT_FALSE(noRef->DeletePending);
  EXPECT_EQ(log->Ops("delete_folder").size(), 2u);

  auto pending = store::PendingFolderDeletes(*db, ctx);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].IdemKey, "k1");

  // Nothing live is left to remove.
  auto again = store::MarkFolderRemoved(*db, ctx, "k1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store::MarkFolderRemoved(*db, ctx, "").error(), errInvalid));

  // Deleting an already removed row changes nothing, the flag included.
  ASSERT_TRUE(store::DeleteFolder(*db, ctx, Ref('a')).ok());
  EXPECT_TRUE(store::FolderByRef(*db, ctx, Ref('a'))->DeletePending);

  ASSERT_TRUE(store::ClearFolderDeletePending(*db, ctx, Ref('a')).ok());
  ASSERT_TRUE(store::ClearFolderDeletePending(*db, ctx, Ref('a')).ok());
  EXPECT_TRUE(store::PendingFolderDeletes(*db, ctx)->empty());
  EXPECT_TRUE(base::Is(store::ClearFolderDeletePending(*db, ctx, Ref('z')), ErrNotFound));
}

TEST_F(FoldersTest, DeleteFolderOfALiveRowOwesNothing) {
  ASSERT_TRUE(store::PutFolder(*db, ctx, Project("k1", "/w/a", Ref('a'))).ok());
  ASSERT_TRUE(store::DeleteFolder(*db, ctx, Ref('a')).ok());
  auto f = store::FolderByRef(*db, ctx, Ref('a'));
  EXPECT_EQ(f->State, "removed");
  EXPECT_FALSE(f->DeletePending);
  EXPECT_TRUE(base::Is(store::DeleteFolder(*db, ctx, Ref('b')), ErrNotFound));
}

// Every operation that takes a ref refuses a malformed one inside its
// transaction: a failed log line, without the ref.
TEST_F(FoldersTest, MalformedRefsAreRefusedAndNotLogged) {
  ASSERT_TRUE(store::PutFolder(*db, ctx, Project("k1", "/w/a", Ref('a'))).ok());
  const std::string bad[] = {"lfd_" + std::string(26, 'A'), "lfd_" + std::string(25, 'a'), Ref('a') + "a",
                             "/etc/passwd", ""};
  const struct {
    const char* op;
    std::function<base::Error(const std::string&)> call;
  } ops[] = {
      {"delete_folder", [&](const std::string& r) { return store::DeleteFolder(*db, ctx, r); }},
      {"update_folder_location",
       [&](const std::string& r) { return store::UpdateFolderLocation(*db, ctx, r, "/w/x", {}); }},
      {"set_folder_trust", [&](const std::string& r) { return store::SetFolderTrust(*db, ctx, r, "trusted"); }},
      {"clear_folder_delete", [&](const std::string& r) { return store::ClearFolderDeletePending(*db, ctx, r); }},
  };
  for (const auto& o : ops) {
    for (const auto& r : bad) {
      SCOPED_TRACE(std::string(o.op) + " " + r);
      log->Clear();
      EXPECT_TRUE(base::Is(o.call(r), errInvalid));
      auto line = log->Ops(o.op);
      ASSERT_EQ(line.size(), 1u);
      EXPECT_EQ(line[0]["result"], "fail");
      EXPECT_FALSE(line[0].contains("ref"));
    }
  }
  auto f = store::FolderByRef(*db, ctx, Ref('a'));
  EXPECT_EQ(f->Trust, "restricted");
  EXPECT_EQ(f->Path, "/w/a");
  // A lookup by a malformed ref simply finds nothing.
  EXPECT_TRUE(base::Is(store::FolderByRef(*db, ctx, "LFD_x").error(), ErrNotFound));
}

TEST_F(FoldersTest, LocationAndTrust) {
  Folder a = Project("k1", "/w/a", Ref('a'));
  a.Bookmark = std::vector<uint8_t>{9};
  ASSERT_TRUE(store::PutFolder(*db, ctx, a).ok());
  ASSERT_TRUE(store::PutFolder(*db, ctx, Project("k2", "/w/b", Ref('b'))).ok());

  ASSERT_TRUE(store::UpdateFolderLocation(*db, ctx, Ref('a'), "/w/moved", std::nullopt).ok());
  auto moved = store::FolderByRef(*db, ctx, Ref('a'));
  EXPECT_EQ(moved->Path, "/w/moved");
  EXPECT_FALSE(moved->Bookmark.has_value());
  ASSERT_TRUE(store::UpdateFolderLocation(*db, ctx, Ref('a'), "/w/moved", std::vector<uint8_t>{}).ok());
  EXPECT_EQ(store::FolderByRef(*db, ctx, Ref('a'))->Bookmark, std::vector<uint8_t>{})
      << "an empty bookmark is not none";

  // Onto another live folder of the same project: a clash, nothing changes.
  EXPECT_TRUE(base::Is(store::UpdateFolderLocation(*db, ctx, Ref('a'), "/w/b", std::nullopt), ErrConflict));
  EXPECT_EQ(store::FolderByRef(*db, ctx, Ref('a'))->Path, "/w/moved");
  EXPECT_TRUE(base::Is(store::UpdateFolderLocation(*db, ctx, Ref('a'), "", std::nullopt), errInvalid));
  EXPECT_TRUE(base::Is(store::UpdateFolderLocation(*db, ctx, Ref('c'), "/w/c", std::nullopt), ErrNotFound));

  for (const char* t : {"trusted", "revoked", "restricted"}) {
    ASSERT_TRUE(store::SetFolderTrust(*db, ctx, Ref('b'), t).ok());
    EXPECT_EQ(store::FolderByRef(*db, ctx, Ref('b'))->Trust, t);
  }
  EXPECT_TRUE(base::Is(store::SetFolderTrust(*db, ctx, Ref('b'), "owner"), errInvalid));
  EXPECT_TRUE(base::Is(store::SetFolderTrust(*db, ctx, Ref('c'), "trusted"), ErrNotFound));
  // A removed row keeps taking trust changes.
  ASSERT_TRUE(store::DeleteFolder(*db, ctx, Ref('b')).ok());
  EXPECT_TRUE(store::SetFolderTrust(*db, ctx, Ref('b'), "revoked").ok());
}

TEST_F(FoldersTest, Lookups) {
  Folder emp = Project("k2", "/w/a");
  emp.ProjectID.clear();
  emp.EmployeeID = "emp_1";
  emp.Scope = "employee_default";
  ASSERT_TRUE(store::PutFolder(*db, ctx, Project("k1", "/w/a", Ref('a'))).ok());
  clock.Advance(1s);
  ASSERT_TRUE(store::PutFolder(*db, ctx, emp).ok());
  clock.Advance(1s);
  ASSERT_TRUE(store::PutFolder(*db, ctx, Task("t-old", "task_1", "/w/t1")).ok());
  clock.Advance(1s);
  ASSERT_TRUE(store::PutFolder(*db, ctx, Task("t-new", "task_1", "/w/t2")).ok());
  ASSERT_TRUE(store::MarkFolderRemoved(*db, ctx, "t-new"));

  auto found = store::FindFolder(*db, ctx, "/w/a", "project", "prj_1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->IdemKey, "k1");
  found = store::FindFolder(*db, ctx, "/w/a", "employee_default", "emp_1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->IdemKey, "k2");
  found = store::FindFolder(*db, ctx, "/w/a", "project", "prj_2");
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  EXPECT_TRUE(base::Is(store::FindFolder(*db, ctx, "/w/t1", "task", "task_1").error(), errInvalid));

  // The newest task folder, even when removed.
  EXPECT_EQ(store::TaskFolderByTaskID(*db, ctx, "task_1")->IdemKey, "t-new");
  EXPECT_TRUE(base::Is(store::TaskFolderByTaskID(*db, ctx, "task_2").error(), ErrNotFound));

  auto byPath = store::LiveFoldersByPath(*db, ctx, "/w/a");
  ASSERT_TRUE(byPath);
  ASSERT_EQ(byPath->size(), 2u);
  EXPECT_EQ((*byPath)[0].IdemKey, "k1");
  EXPECT_EQ((*byPath)[1].IdemKey, "k2");

  auto all = store::ListFolders(*db, ctx);
  ASSERT_TRUE(all);
  std::vector<std::string> keys;
  for (const auto& f : *all) keys.push_back(f.IdemKey);
  EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2", "t-old"}));

  EXPECT_EQ(store::LiveFolderByIdem(*db, ctx, "k2")->EmployeeID, "emp_1");
  EXPECT_TRUE(base::Is(store::LiveFolderByIdem(*db, ctx, "t-new").error(), ErrNotFound));

  // Empty arguments are refused before any log line.
  log->Clear();
  EXPECT_TRUE(base::Is(store::TaskFolderByTaskID(*db, ctx, "").error(), errInvalid));
  EXPECT_TRUE(base::Is(store::LiveFolderByIdem(*db, ctx, "").error(), errInvalid));
  EXPECT_TRUE(base::Is(store::LiveFoldersByPath(*db, ctx, "").error(), errInvalid));
  EXPECT_TRUE(log->Records().empty());
}

TEST_F(FoldersTest, ForgetDeviceRemovesWhatBelongsToThePairing) {
  ASSERT_TRUE(store::PutFolder(*db, ctx, Project("k1", "/w/a", Ref('a'))).ok());
  ASSERT_TRUE(store::PutFolder(*db, ctx, Project("k2", "/w/b", "", "registering")).ok());
  ASSERT_TRUE(store::AllowProject(*db, ctx, Ref('a'), "Site").ok());
  ASSERT_TRUE(store::AllowTask(*db, ctx, "sess-1").ok());
  for (const char* m : {"revoked", "replaced", "disabled"}) ASSERT_TRUE(store::SetMarker(*db, ctx, m, "r", {}).ok());
  ASSERT_TRUE(store::SetRemoteScreenEnabled(*db, ctx, true).ok());
  ASSERT_TRUE(store::SetFullAccessAllowed(*db, ctx, true).ok());
  ASSERT_TRUE(store::SetComputerUseEnabled(*db, ctx, true).ok());

  ASSERT_TRUE(store::ForgetDevice(*db, ctx).ok());
  auto line = log->Ops("forget_device");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]["rows"], 2);

  EXPECT_TRUE(store::ListFolders(*db, ctx)->empty());
  auto pending = store::PendingFolderDeletes(*db, ctx);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].IdemKey, "k1");
  EXPECT_TRUE(store::ListNetworkAllowances(*db, ctx)->empty());
  EXPECT_TRUE(store::NetworkOpen(*db, ctx, "sess-1").value_or(false)) << "session allowances stay";
  auto markers = store::ReadMarkers(*db, ctx);
  EXPECT_FALSE(markers->Revoked);
  EXPECT_TRUE(markers->Replaced && markers->Disabled);
  EXPECT_FALSE(store::RemoteScreenSetting(*db, ctx)->Set);
  EXPECT_FALSE(store::FullAccessAllowed(*db, ctx).value_or(true));
  EXPECT_TRUE(store::ComputerUseEnabled(*db, ctx).value_or(false));
}

TEST_F(FoldersTest, ForgetDeviceIsAllOrNothing) {
  ASSERT_TRUE(store::PutFolder(*db, ctx, Project("k1", "/w/a", Ref('a'))).ok());
  ASSERT_TRUE(store::SetMarker(*db, ctx, "revoked", "r", {}).ok());
  {
    // Make the last step fail: the settings delete is refused.
    RawDB raw(DBPath());
    raw.Exec("CREATE TRIGGER no_delete BEFORE DELETE ON settings BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  ASSERT_TRUE(store::SetRemoteScreenEnabled(*db, ctx, true).ok());
  EXPECT_FALSE(store::ForgetDevice(*db, ctx).ok());
  EXPECT_EQ(store::ListFolders(*db, ctx)->size(), 1u);
  EXPECT_TRUE(store::ReadMarkers(*db, ctx)->Revoked);
}

TEST_F(FoldersTest, ReadOnlyAndMissingDatabases) {
  ASSERT_TRUE(store::PutFolder(*db, ctx, Project("k1", "/w/a", Ref('a'))).ok());
  auto ro = DB::OpenRead(ctx, {.DataDir = DataDir(), .Log = &logger});
  ASSERT_TRUE(ro);
  DB& r = **ro;
  EXPECT_EQ(store::FolderByRef(r, ctx, Ref('a'))->IdemKey, "k1");
  EXPECT_EQ(store::ListFolders(r, ctx)->size(), 1u);
  const std::function<base::Error(DB&)> writes[] = {
      [&](DB& d) { return store::PutFolder(d, ctx, Project("k2", "/w/b")); },
      [&](DB& d) { return store::DeleteFolder(d, ctx, Ref('a')); },
      [&](DB& d) { return store::UpdateFolderLocation(d, ctx, Ref('a'), "/w/c", {}); },
      [&](DB& d) { return store::SetFolderTrust(d, ctx, Ref('a'), "trusted"); },
      [&](DB& d) {
        auto f = store::MarkFolderRemoved(d, ctx, "k1");
        return f ? base::Error() : f.error();
      },
      [&](DB& d) { return store::ForgetDevice(d, ctx); },
      [&](DB& d) { return store::ClearFolderDeletePending(d, ctx, Ref('a')); },
  };
  auto missing = DB::OpenRead(ctx, {.DataDir = tmp.Join("missing"), .Log = &logger});
  ASSERT_TRUE(missing);
  for (DB* d : {&r, missing->get()}) {
    for (const auto& w : writes) EXPECT_TRUE(base::Is(w(*d), errReadOnly));
  }
  DB& m = **missing;
  EXPECT_TRUE(store::ListFolders(m, ctx)->empty());
  EXPECT_TRUE(store::LiveFoldersByPath(m, ctx, "/w/a")->empty());
  EXPECT_TRUE(store::PendingFolderDeletes(m, ctx)->empty());
  EXPECT_FALSE(store::FindFolder(m, ctx, "/w/a", "project", "prj_1").value_or(Folder{}));
  EXPECT_TRUE(base::Is(store::FolderByRef(m, ctx, Ref('a')).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store::TaskFolderByTaskID(m, ctx, "t").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store::LiveFolderByIdem(m, ctx, "k1").error(), ErrNotFound));
}

}  // namespace
}  // namespace ostrel::store
