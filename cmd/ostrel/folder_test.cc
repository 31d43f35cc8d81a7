#include "cmd/ostrel/folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmd/ostrel/cmd_testing.h"

namespace ostrel::cmd {
namespace {

namespace json = base::json;
using cmdtest::Captured;
using cmdtest::FakeService;
using cmdtest::FakeTTY;
using cmdtest::messageOf;
using cmdtest::ServiceError;

// folders.* as the service answers them, over a list the test fills.
struct Folders : ::testing::Test {
  FakeService svc;
  testsupport::TempDir home;
  std::vector<json::Value> folders;
  bool serverReachable = true;
  std::mutex mu;

  // The handlers reach this fixture: the service stops first.
  void TearDown() override { svc.Stop(); }
  void SetUp() override {
    svc.Handle("folders.add", ipc::GroupAddFolder, [this](const json::Value& p) -> base::Result<json::Value> {
      std::lock_guard lk(mu);
      for (const auto& f : folders)
        if (f["path"] == p["path"] && f["scope"] == p["scope"]) {
          ipc::Error e;
          e.Code = -32004;
          e.Message = "this folder is already registered for the same purpose";
          e.Data = {.Code = "folder_exists", .Ref = f["ref"].get<std::string>()};
          return ipc::MakeError(e);
        }
      json::Value f = {{"ref", "lfd_abcdefghijklmnopqrstuvwxyz"}, {"scope", p["scope"]}};
      if (p.contains("project_id")) f["project_id"] = p["project_id"];
      if (p.contains("employee_id")) f["employee_id"] = p["employee_id"];
      f["name"] = base::fs::SplitPath(p["path"].get<std::string>()).second;
      f["path"] = p["path"];
      f["mode"] = "rw";
      f["trust"] = "trusted";
      f["state"] = "active";
      f["created_at"] = "2025-01-02T03:04:05.123456789Z";
      folders.push_back(f);
      return f;
    });
    svc.Handle("folders.list", ipc::GroupRead, [this](auto&) -> base::Result<json::Value> {
      std::lock_guard lk(mu);
      return json::Value{{"folders", folders}};
    });
    svc.Handle("folders.remove", ipc::GroupAddFolder, [this](const json::Value& p) -> base::Result<json::Value> {
      std::lock_guard lk(mu);
      for (auto it = folders.begin(); it != folders.end(); ++it) {
        bool hit = (p.contains("ref") && it->value("ref", "") == p.value("ref", "")) ||
                   (p.contains("path") && it->value("path", "") == p.value("path", "")) ||
                   (p.contains("idem_key") && p["idem_key"] == "0123456789abcdef0123456789abcdef");
        if (hit) {
          folders.erase(it);
          return json::Value{{"server_unregistered", serverReachable}};
        }
      }
      return ServiceError(-32003, "folder_not_found", "no such folder");
    });
    svc.Start();
  }
  std::string mkdirIn(const std::string& rel) {
    std::string p = home.Join(rel);
    EXPECT_TRUE(base::fs::MkdirAll(p, 0700).ok());
    return p;
  }
  std::vector<json::Value> callsOf(const std::string& method) {
    std::vector<json::Value> out;
    for (auto& [m, p] : svc.Calls())
      if (m == method) out.push_back(p);
    return out;
  }
};

TEST_F(Folders, AddChecksComeFirst) {
  const std::string dir = mkdirIn("src/app");
  ASSERT_TRUE(base::fs::WriteFileAtomic(home.Join("file.txt"), "x").ok());
  struct Case {
    const char* name;
    std::string path;
    FolderAddFlags flags;
    bool tty = true;
    bool serviceUp = true;
    ipc::Class cls = ipc::Class::Terminal;
    std::string answer = "yes\n";
    int status;
    std::string message;
    bool asked = false;
  };
  const Case cases[] = {
      {.name = "both ids", .path = dir, .flags = {.Project = "prj_1", .Employee = "emp_1"}, .status = 2,
       .message = "use either --project or --employee, not both"},
      {.name = "no id", .path = dir, .flags = {}, .status = 2, .message = "one of --project or --employee is required"},
      {.name = "a file", .path = home.Join("file.txt"), .flags = {.Project = "prj_1"}, .status = 2, .message = "the path is not a folder"},
      {.name = "missing", .path = home.Join("gone"), .flags = {.Project = "prj_1"}, .status = 2, .message = "the folder does not exist"},
      {.name = "no terminal, service stopped", .path = dir, .flags = {.Project = "prj_1"}, .tty = false, .serviceUp = false, .status = 10,
       .message = "adding a folder needs a terminal to confirm in"},
      {.name = "terminal, service stopped", .path = dir, .flags = {.Project = "prj_1"}, .serviceUp = false, .status = 6,
       .message = "the service is not running"},
      {.name = "connection not a terminal", .path = dir, .flags = {.Project = "prj_1"}, .cls = ipc::Class::UI, .status = 10,
       .message = "the service does not treat this command as running in a terminal"},
      {.name = "capitals cancel", .path = dir, .flags = {.Project = "prj_1"}, .answer = "YES\n", .status = 1,
       .message = "cancelled; nothing was authorized", .asked = true},
      {.name = "empty line cancels", .path = dir, .flags = {.Project = "prj_1"}, .answer = "\n", .status = 1,
       .message = "cancelled; nothing was authorized", .asked = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Captured a;
    FakeService stopped;
    (c.serviceUp ? svc : stopped).Install(a.app);
    svc.cls = c.cls;
    FakeTTY tty;
    tty.present = c.tty;
    tty.Install(a.app, c.answer);
    base::Error err = RunFolderAdd(base::Context::Background(), a.env, c.path, c.flags);
    EXPECT_EQ(ExitCode(err), c.status);
    EXPECT_TRUE(messageOf(err).starts_with(c.message)) << messageOf(err);
    EXPECT_EQ(!tty.Written().empty(), c.asked);
    EXPECT_TRUE(callsOf("folders.add").empty());
  }
  svc.cls = ipc::Class::Terminal;
}

TEST_F(Folders, AddALinkRegistersItsTarget) {
  const std::string target = mkdirIn("src/real-app");
  ASSERT_EQ(::symlink(target.c_str(), home.Join("link").c_str()), 0);
  Captured a;
  svc.Install(a.app);
  a.app.Home = [this]() -> base::Result<std::string> { return home.path(); };
  FakeTTY tty;
  tty.Install(a.app, "  yes \n");
  ASSERT_TRUE(RunFolderAdd(base::Context::Background(), a.env, home.Join("link"), {.Employee = "emp_7"}).ok());
  EXPECT_EQ(a.Out(), "Added real-app (lfd_abcdefghijklmnopqrstuvwxyz) for employee emp_7, read and write.\n");
  char* r = ::realpath(target.c_str(), nullptr);
  const std::string real = r;
  ::free(r);
  EXPECT_EQ(tty.Written(), "\nLet Ostrel agents use this folder?\n\n"
                           "  Name:     real-app\n"
                           "  Path:     " + real + "\n"
                           "  Used for: default folder of employee emp_7\n"
                           "  Access:   read and write. Agents can change and delete files in this folder,\n"
                           "            except protected paths such as .git/hooks.\n\n"
                           "What an agent reads is sent to the cloud AI as tool results. The full path is not "
                           "uploaded.\n\nType yes to continue: ");
  auto sent = callsOf("folders.add");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], json::Value::parse(R"({"path":")" + real + R"(","mode":"rw","scope":"employee_default",)"
                                        R"("employee_id":"emp_7"})"));

  // The same again: the service's refusal names the registration.
  Captured again;
  svc.Install(again.app);
  FakeTTY tty2;
  tty2.Install(again.app, "yes\n");
  base::Error err = RunFolderAdd(base::Context::Background(), again.env, target, {.Employee = "emp_7"});
  EXPECT_EQ(ExitCode(err), 5);
  EXPECT_EQ(messageOf(err),
            "this folder is already registered for the same purpose (lfd_abcdefghijklmnopqrstuvwxyz)");
  EXPECT_EQ(base::As<ipc::Error>(err)->Data.Ref, "");
}

TEST_F(Folders, AddJSONIsTheFolderOnly) {
  const std::string dir = mkdirIn("w");
  Captured a(true);
  svc.Install(a.app);
  FakeTTY tty;
  tty.Install(a.app, "yes\n");
  ASSERT_TRUE(RunFolderAdd(base::Context::Background(), a.env, dir, {.Project = "prj_1"}).ok());
  auto v = json::Value::parse(a.Out());
  EXPECT_EQ(v["created_at"], "2025-01-02T03:04:05.123456789Z");
  EXPECT_EQ(v["project_id"], "prj_1");
  EXPECT_FALSE(v.contains("employee_id"));
  EXPECT_EQ(a.Err(), "");
}

TEST(FolderPrivacy, ProtectedPlaces) {
  struct Case {
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {"/home/bo/Documents", true},         {"/home/bo/Documents/x", true},
      {"/home/bo/Documents2", false},       {"/home/bo/DocumentsX/y", false},
      {"/home/bo/Desktop/a", true},         {"/home/bo/Downloads", true},
      {"/home/bo/Library/Mobile Documents/c", true}, {"/Volumes/usb", true},
      {"/Volumes", true},                   {"/VolumesX", false},
      {"/home/bo/src", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(privacyProtected(c.path, "/home/bo"), c.want);
  }
  EXPECT_FALSE(privacyProtected("/Documents", ""));
  const std::string line = "This place is protected by the system's privacy controls";
  EXPECT_NE(folderPrompt("/home/bo/Documents/x", "project", "prj_1", true).find(line), std::string::npos);
  EXPECT_EQ(folderPrompt("/home/bo/src", "project", "prj_1", false).find(line), std::string::npos);
  EXPECT_NE(folderPrompt("/w/a\x1b[2J", "project", "prj_1", false).find("  Name:     a?[2J\n"), std::string::npos);
}

TEST_F(Folders, List) {
  for (bool asJSON : {false, true}) {
    Captured a(asJSON);
    svc.Install(a.app);
    ASSERT_TRUE(RunFolderList(base::Context::Background(), a.env).ok());
    EXPECT_EQ(a.Out(), asJSON ? "{\"folders\":[]}\n"
                                  : "No folders yet. Add one with: ostrel folder add <path> --project prj_...\n");
  }
  folders = {
      json::Value::parse(R"({"ref":"","scope":"project","project_id":"prj_1","name":"app","path":"/w/app",
        "mode":"rw","trust":"trusted","state":"registering","created_at":"2025-01-02T03:04:05Z"})"),
      json::Value::parse(R"({"ref":"lfd_b","scope":"employee_default","employee_id":"emp_2","name":"n\u001b\u202e",
        "mode":"ro","trust":"restricted","state":"missing","created_at":"2025-01-02T03:04:05Z"})"),
      json::Value::parse(R"({"ref":"lfd_c","scope":"task","task_id":"tsk_9","name":"t","path":"/w/t",
        "mode":"rw","trust":"trusted","state":"active","created_at":"2025-01-02T03:04:05Z","space_id":"sp"})"),
  };
  Captured a;
  svc.Install(a.app);
  ASSERT_TRUE(RunFolderList(base::Context::Background(), a.env).ok());
  EXPECT_EQ(a.Out(),
            "REF    NAME  FOR             ACCESS  TRUST       STATE        PATH\n"
            "-      app   project prj_1   rw      trusted     registering  /w/app\n"
            "lfd_b  n??   employee emp_2  ro      restricted  missing      -\n"
            "lfd_c  t     task tsk_9      rw      trusted     active       /w/t\n");
  Captured j(true);
  svc.Install(j.app);
  ASSERT_TRUE(RunFolderList(base::Context::Background(), j.env).ok());
  auto v = json::Value::parse(j.Out());
  EXPECT_EQ(v["folders"][2], folders[2]);
}

TEST_F(Folders, Remove) {
  const std::string shared = mkdirIn("shared");
  const std::string solo = mkdirIn("solo");
  const std::string pending = mkdirIn("pending");
  auto folder = [](std::string ref, std::string path, std::string scope) {
    return json::Value{{"ref", ref}, {"scope", scope}, {"name", "x"}, {"path", path}, {"mode", "rw"},
                       {"trust", "trusted"}, {"state", "active"}, {"created_at", "2025-01-02T03:04:05Z"}};
  };
  struct Case {
    const char* name;
    std::string arg;
    bool reachable = true;
    int status = 0;
    std::string out;   // or the error's message
    std::string sent;  // folders.remove params; empty: not called
    bool listed = true;
    std::string err;
  };
  const Case cases[] = {
      {.name = "by ref, no listing", .arg = "lfd_zzz", .status = 4, .out = "no such folder", .sent = R"({"ref":"lfd_zzz"})",
       .listed = false},
      {.name = "by path with a ref", .arg = solo, .out = "Removed lfd_solo. Commands that are already running continue until they "
                                          "end.\n",
       .sent = R"({"ref":"lfd_solo"})"},
      {.name = "by path without a ref", .arg = pending, .reachable = false,
       .out = "Removed the folder. Commands that are already running continue until they end.\n",
       .sent = R"({"path":")" + pending + R"("})",
       .err = "Note: the server could not be reached, so it still lists this folder. Local access is already "
              "removed.\n"},
      {.name = "shared path", .arg = shared, .status = 2,
       .out = "several registrations use this folder; remove one by its ref: lfd_p, lfd_e"},
      {.name = "idempotency key", .arg = "0123456789abcdef0123456789abcdef",
       .out = "Removed the folder. Commands that are already running continue until they end.\n",
       .sent = R"({"idem_key":"0123456789abcdef0123456789abcdef"})"},
      {.name = "unknown path", .arg = home.Join("nowhere"), .status = 4, .out = "no registered folder has this path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    folders = {folder("lfd_p", shared, "project"), folder("lfd_e", shared, "employee_default"),
               folder("lfd_solo", solo, "project"), folder("", pending, "project")};
    serverReachable = c.reachable;
    size_t before = svc.Calls().size();
    Captured a;
    svc.Install(a.app);
    base::Error err = RunFolderRemove(base::Context::Background(), a.env, c.arg);
    EXPECT_EQ(ExitCode(err), c.status);
    EXPECT_EQ(err ? messageOf(err) : a.Out(), c.out);
    EXPECT_EQ(a.Err(), c.err);
    std::string sent;
    bool listed = false;
    auto calls = svc.Calls();
    for (size_t i = before; i < calls.size(); ++i) {
      if (calls[i].first == "folders.remove") sent = json::Encode(calls[i].second).value();
      if (calls[i].first == "folders.list") listed = true;
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(listed, c.listed);
  }
}

TEST_F(Folders, RemoveJSONHasNoNote) {
  folders = {json::Value{{"ref", "lfd_a"}, {"scope", "project"}, {"name", "x"}, {"mode", "rw"}, {"trust", "t"},
                         {"state", "active"}, {"created_at", "2025-01-02T03:04:05Z"}}};
  serverReachable = false;
  Captured a(true);
  svc.Install(a.app);
  ASSERT_TRUE(RunFolderRemove(base::Context::Background(), a.env, "lfd_a").ok());
  EXPECT_EQ(a.Out(), "{\"ref\":\"lfd_a\",\"server_unregistered\":false}\n");
  EXPECT_EQ(a.Err(), "");
}

}  // namespace
}  // namespace ostrel::cmd
