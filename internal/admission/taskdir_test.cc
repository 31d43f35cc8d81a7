#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/admission/admitter.h"
#include "internal/admission/admitter_testing.h"
#include "internal/admission/refusals.h"

namespace ostrel::admission::testing {
namespace {

namespace fs = std::filesystem;

const std::string kSpace = "spc_0123456789";

class TaskDirTest : public AdmitterTest {
 protected:
  std::string TaskRoot() { return Home() + "/Ostrel/Tasks"; }
  std::string OrgRoot() { return Home() + "/Ostrel/Organizations"; }
  // A task session: its grant names ref, the server registers ref for task.
  void AddTask(const std::string& id, const std::string& ref, const std::string& task, int n, bool org = false) {
    json::Value c = Claims(ref, JTI(n));
    Metadata md;
    if (org) c["sph"] = SpaceHash("organization", kSpace);
    qevexecutor::SessionContext sc{.ID = id, .EnvironmentID = "mch_1", .Metadata = {{"ostrel_grant", Token(c)}}};
    if (org) sc.Metadata["ostrel_space"] = R"({"id":")" + kSpace + R"(","kind":"organization"})";
    contexts.Set(sc);
    taskFolders.Add({.Ref = ref, .Scope = "task", .TaskID = task, .Mode = "rw", .State = "active"});
  }
  std::string Cause() { return Records().back().Str("cause"); }
  static mode_t Mode(const std::string& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(TaskDirTest, TaskFolderByDateAndTime) {
  auto adm = Make();
  AddTask("sess1", RefOf('t'), "task-0000-89abcdef", 1);
  AddTask("sess2", RefOf('u'), "task-1111-89abcdef", 2);
  auto s = adm->Admit(ctx, KindTransfer, Cloud("sess1"));
  ASSERT_TRUE(s) << s.error().message();
  std::string want = fs::canonical(TaskRoot()).string() + "/2026-12-15/153012-89abcdef";
  EXPECT_EQ(s->Folder.Root, want);
  EXPECT_EQ(Mode(want), 0700u);
  EXPECT_EQ(Mode(fs::path(want).parent_path()), 0700u);
  auto row = store::FolderByRef(*db, ctx, RefOf('t')).value();
  EXPECT_EQ(row.Path, want);
  EXPECT_EQ(row.Scope, "task");
  EXPECT_EQ(row.IdemKey, "task-" + RefOf('t'));
  EXPECT_EQ(row.Name, "153012-89abcdef");
  EXPECT_EQ(row.OwnerUserID, "usr_1");
  EXPECT_EQ(foldersAdded, 1);
  auto tf = Records("task folder");
  ASSERT_EQ(tf.size(), 1u);
  EXPECT_EQ(tf[0].Str("result"), "created");

  // Another task with the same last 8 characters in the same second.
  auto s2 = adm->Admit(ctx, KindTransfer, Cloud("sess2"));
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->Folder.Root, want + "-2");

  // Deleted by the person: made again, empty, at the same path.
  fs::remove_all(want);
  auto again = adm->Admit(ctx, KindTransfer, Cloud("sess1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Folder.Root, want);
  EXPECT_TRUE(fs::is_directory(want));
  EXPECT_EQ(taskFolders.calls, 2) << "the row is found; the server is not asked again";
}

TEST_F(TaskDirTest, LinkInTheTaskFolderPathIsRefused) {
  auto adm = Make();
  AddTask("sess1", RefOf('t'), "task-0000-89abcdef", 1);
  auto s = adm->Admit(ctx, KindTransfer, Cloud("sess1"));
  ASSERT_TRUE(s);
  std::string date = fs::path(s->Folder.Root).parent_path().string();
  fs::remove_all(date);
  fs::create_directories(Home() + "/elsewhere");
  fs::create_directory_symlink(Home() + "/elsewhere", date);
  auto r = adm->Admit(ctx, KindTransfer, Cloud("sess1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(reasonOf(r.error()), "workspace_unavailable");
  EXPECT_EQ(Cause(), "task_folder_dir");
  EXPECT_TRUE(fs::is_empty(Home() + "/elsewhere")) << "nothing is made through the link";
  EXPECT_EQ(Records("task folder refused").size(), 1u);
}

TEST_F(TaskDirTest, OrganisationFolderFoundByItsMarker) {
  auto adm = Make();
  AddTask("sess1", RefOf('o'), "task-0000-00000001", 1, true);
  auto s = adm->Admit(ctx, KindTransfer, Cloud("sess1"));
  ASSERT_TRUE(s) << s.error().message();
  std::string orgDir = fs::canonical(OrgRoot()).string() + "/Acme_R&D_ Lab (456789)";
  EXPECT_EQ(s->Folder.Root, orgDir + "/Tasks/2026-12-15/153012-00000001");
  EXPECT_EQ(Mode(orgDir + "/.ostrel-space.json"), 0600u);
  std::ifstream in(orgDir + "/.ostrel-space.json");
  std::string marker((std::istreambuf_iterator<char>(in)), {});
  auto m = json::Parse(marker, 4096).value();
  EXPECT_EQ(m["space_id"], kSpace);
  EXPECT_EQ(m["name"], "Acme/R&D: Lab");
  EXPECT_EQ(m["device_id"], "dev_1");
  EXPECT_EQ(m["created_at"], "2026-12-15T20:30:12Z");
  EXPECT_EQ(store::FolderByRef(*db, ctx, RefOf('o'))->SpaceID, kSpace);

  // Renamed by the person: the next task of the space finds it by its marker.
  fs::rename(orgDir, fs::path(orgDir).parent_path() / "Renamed");
  AddTask("sess2", RefOf('p'), "task-0000-00000002", 2, true);
  auto s2 = adm->Admit(ctx, KindTransfer, Cloud("sess2"));
  ASSERT_TRUE(s2) << s2.error().message();
  EXPECT_EQ(s2->Folder.Root, fs::canonical(OrgRoot()).string() + "/Renamed/Tasks/2026-12-15/153012-00000002");

  // A marker that is a link is not recognised: a new folder beside it.
  std::string renamed = fs::canonical(OrgRoot()).string() + "/Renamed";
  fs::rename(renamed + "/.ostrel-space.json", Home() + "/marker.json");
  fs::create_symlink(Home() + "/marker.json", renamed + "/.ostrel-space.json");
  AddTask("sess3", RefOf('q'), "task-0000-00000003", 3, true);
  auto s3 = adm->Admit(ctx, KindTransfer, Cloud("sess3"));
  ASSERT_TRUE(s3);
  EXPECT_EQ(s3->Folder.Root, orgDir + "/Tasks/2026-12-15/153012-00000003");
}

TEST_F(TaskDirTest, RegistrationRefusals) {
  auto adm = Make();
  struct {
    const char* name;
    Registration reg;
    std::string cause;
  } cases[] = {
      {"not a task", {.Scope = "project", .TaskID = "task-0000-00000001", .Mode = "rw", .State = "active"},
       "task_folder_not_task"},
      {"short task id", {.Scope = "task", .TaskID = "short", .Mode = "rw", .State = "active"}, "task_folder_not_task"},
      {"task id with a slash", {.Scope = "task", .TaskID = "task/../../0001", .Mode = "rw", .State = "active"},
       "task_folder_not_task"},
      {"bad mode", {.Scope = "task", .TaskID = "task-0000-00000001", .Mode = "full", .State = "active"},
       "task_folder_not_task"},
      {"removed", {.Scope = "task", .TaskID = "task-0000-00000001", .Mode = "rw", .State = "removed"},
       "task_folder_not_task"},
  };
  int n = 0;
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    std::string ref = RefOf(static_cast<char>('a' + n));
    std::string id = "s" + std::to_string(++n);
    AddSession(id, ref, JTI(n));
    c.reg.Ref = ref;
    taskFolders.Add(c.reg);
    auto r = adm->Admit(ctx, KindTransfer, Cloud(id));
    ASSERT_FALSE(r);
    EXPECT_EQ(reasonOf(r.error()), "workspace_unavailable");
    EXPECT_EQ(Cause(), c.cause);
  }
  AddSession("unknown", RefOf('z'), JTI(90));
  EXPECT_FALSE(adm->Admit(ctx, KindTransfer, Cloud("unknown")));
  EXPECT_EQ(Cause(), "task_folder_not_found");

  taskFolders.err = base::New("service: not ready");
  auto r = adm->Admit(ctx, KindTransfer, Cloud("unknown"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTransient(r.error()));
  EXPECT_EQ(r.error().message(),
            "admission: cannot check the session right now (folder registration); it can be retried");
  EXPECT_EQ(Cause(), "task_folder_other");
  EXPECT_FALSE(fs::exists(TaskRoot())) << "no folder made for a refused registration";

  auto o = Opts();
  o.TaskFolders = nullptr;
  auto none = Admitter::New(o).value();
  EXPECT_FALSE(none->Admit(ctx, KindTransfer, Cloud("unknown")));
  EXPECT_EQ(Cause(), "folder_missing");
}

TEST_F(TaskDirTest, EnsureTaskDir) {
  PrivateDirs priv = Private();
  std::string real = Home() + "/real-root";
  fs::create_directories(real);
  fs::create_directory_symlink(real, Home() + "/link-root");
  std::string rr = fs::canonical(real).string();
  struct {
    std::string path;
    std::string want;  // "ok" or the error
  } cases[] = {
      {rr + "/2026-12-15/x", "ok"},
      {"relative/x", errTaskOutside.message()},
      {rr + "/a/../b", errTaskOutside.message()},
      {rr, errTaskOutside.message()},
      {Home() + "/other/x", errTaskOutside.message()},
      {Home() + "/link-root/x", errTaskOutside.message()},  // written through the root's link
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = EnsureTaskDir(Home() + "/link-root", c.path, priv);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.want);
  }
  EXPECT_TRUE(fs::is_directory(rr + "/2026-12-15/x"));
  // A component that is a file.
  std::ofstream(rr + "/file") << "x";
  auto r = EnsureTaskDir(real, rr + "/file/x", priv);
  EXPECT_TRUE(base::Is(r.error(), errTaskLink));
}

TEST(OrgDirName, MakesNamesSafe) {
  struct {
    std::string name, space, want;
  } cases[] = {
      {"  Acme/R&D: Lab  ", "spc_0123456789", "Acme_R&D_ Lab (456789)"},
      {" . . ", "spc_0123456789", "456789"},
      {"", "abc", "abc"},
      {"Tab\there\u200bzw", "spc_0123456789", "Tab_here_zw (456789)"},
      {"..dots..", "spc_0123456789", "dots (456789)"},
      {std::string(70, 'a'), "x1234567", std::string(60, 'a') + " (234567)"},
      {std::string(59, 'a') + " .b", "x1234567", std::string(59, 'a') + " (234567)"},
      {"\u00e9" + std::string(61, 'e'), "x1234567", "\u00e9" + std::string(59, 'e') + " (234567)"},
      {"a\\b*c?d\"e<f>g|h", "x1234567", "a_b_c_d_e_f_g_h (234567)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OrgDirName(c.name, c.space), c.want);
  }
}

}  // namespace
}  // namespace ostrel::admission::testing
