#include "internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "internal/brand/brand.h"
#include "internal/config/paths.h"
#include "qev-executor-sdk/channel/tables.h"
#include "testsupport/stale_temps.h"
#include "testsupport/temp_dir.h"

namespace ostrel::config {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A temporary HOME with no OSTREL_* variables set.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    for (const char* v : {"OSTREL_DATA_DIR", "OSTREL_API_URL", "OSTREL_QEV_BASE_URL", "OSTREL_EXECUTOR_WS_URL"})
      ::unsetenv(v);
  }
  std::string support() const { return home.path() + "/Library/Application Support/" + brand::DirName(); }
  std::string dataDir() const { return support() + "/service"; }
  std::string configPath() const { return dataDir() + "/config.json"; }

  void writeConfig(const std::string& text, mode_t mode = 0600, const std::string& dir = "") {
    const std::string d = dir.empty() ? dataDir() : dir;
    fs::create_directories(d);
    const std::string p = d + "/config.json";
    {
      std::ofstream out(p, std::ios::trunc);
      out << text;
    }
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }

  testsupport::TempDir home;
};

TEST_F(ConfigTest, DefaultsWithoutFile) {
  auto c = Load();
  ASSERT_TRUE(c.has_value()) << c.error().message();
  const std::string h = home.path();
  const std::string dn = brand::DirName();
  auto ep = Endpoints(APIEnv);
  ASSERT_TRUE(ep.has_value());
  EXPECT_EQ(c->DataDir, dataDir());
  EXPECT_EQ(c->RunDir, support() + "/run");
  EXPECT_EQ(c->LogDir, h + "/Library/Logs/" + dn + "/service");
  EXPECT_EQ(c->WorkRoot, dataDir() + "/work");
  EXPECT_EQ(c->SessionFilesRoot, support() + "/sessions");
  EXPECT_EQ(c->ProductAPI, ep->ProductAPI);
  EXPECT_EQ(c->QEVBaseURL, ep->QEVBaseURL);
  EXPECT_EQ(c->ExecutorWSURL, "");
  EXPECT_TRUE(c->LocalConfirmation);
  EXPECT_FALSE(c->MachineScopedToken);
  EXPECT_TRUE(c->LocalBrain);
  EXPECT_EQ(c->CredentialStore, "keyring");
  EXPECT_EQ(c->BrainMaxTurns, 100);
  EXPECT_EQ(c->TaskRoot, h + "/" + dn + "/Tasks");
  EXPECT_EQ(c->OrgRoot, h + "/" + dn + "/Organizations");
  ASSERT_EQ(c->MediaOrigins.size(), 1u);
  EXPECT_TRUE(c->MediaOrigins[0].starts_with("wss://"));
  EXPECT_FALSE(c->IsolatedDesktopData);
  EXPECT_EQ(c->CuaDriverPath, support() + "/Computer Use/" + dn + " Computer Use.app/Contents/Resources/cua-driver");
  EXPECT_TRUE(c->BrainRuntimeDir.ends_with("/qev-executor")) << c->BrainRuntimeDir;
  EXPECT_EQ(c->SocketPath(), support() + "/run/service.sock");
  EXPECT_FALSE(fs::exists(support())) << "Load creates nothing";
}

TEST_F(ConfigTest, EnvironmentVariables) {
  ::setenv("OSTREL_DATA_DIR", "~/elsewhere/", 1);
  ::setenv("OSTREL_API_URL", "https://api.example", 1);
  ::setenv("OSTREL_QEV_BASE_URL", "https://exec.example/api/v1/", 1);
  ::setenv("OSTREL_EXECUTOR_WS_URL", "wss://ws.example/x", 1);
  writeConfig(R"({"local_brain": false})", 0600, home.path() + "/elsewhere");
  auto c = Load();
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->DataDir, home.path() + "/elsewhere");
  EXPECT_EQ(c->WorkRoot, home.path() + "/elsewhere/work");
  EXPECT_EQ(c->RunDir, support() + "/run");
  EXPECT_EQ(c->ProductAPI, "https://api.example");
  EXPECT_EQ(c->QEVBaseURL, "https://exec.example");
  EXPECT_EQ(c->ExecutorWSURL, "wss://ws.example/x");
  EXPECT_FALSE(c->LocalBrain) << "config.json is read from the moved data directory";
  EXPECT_TRUE(c->IsolatedDesktopData);
}

TEST_F(ConfigTest, DataDirLinkedToTheDefaultIsNotIsolated) {
  fs::create_directories(dataDir());
  fs::create_directory_symlink(dataDir(), home.path() + "/alias");
  ::setenv("OSTREL_DATA_DIR", (home.path() + "/alias").c_str(), 1);
  auto c = Load();
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_FALSE(c->IsolatedDesktopData);
}

TEST_F(ConfigTest, BuildEnvironmentAndHome) {
  EXPECT_TRUE(base::Is(Load({.APIEnv = "development"}).error(), ErrAPIEnv));
  EXPECT_EQ(ErrAPIEnv.message(), "config: this build names an unknown environment (want \"production\" or \"staging\")");
  auto prod = Endpoints("production");
  auto stag = Endpoints("staging");
  ASSERT_TRUE(prod && stag);
  EXPECT_NE(prod->ProductAPI, stag->ProductAPI);
  EXPECT_TRUE(prod->ProductAPI.starts_with("https://") && stag->QEVBaseURL.starts_with("https://"));
  EXPECT_TRUE(base::Is(Endpoints("prod").error(), ErrAPIEnv));
  auto s = Load({.APIEnv = "staging"});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ProductAPI, stag->ProductAPI);
  EXPECT_EQ(s->QEVBaseURL, stag->QEVBaseURL);
  EXPECT_NE(s->MediaOrigins, Load({.APIEnv = "production"})->MediaOrigins);
  EXPECT_FALSE(CheckAPIEnv()) << "this build is stamped with a known environment";

  for (const char* h : {"", "relative/home"}) {
    ::setenv("HOME", h, 1);
    EXPECT_TRUE(base::Is(Load().error(), ErrHomeUnavailable)) << h;
  }
  ::unsetenv("HOME");
  EXPECT_TRUE(base::Is(Load().error(), ErrHomeUnavailable));
}

// One config.json per case; want is the fixed error, or nullptr for success
// with check run on the result.
struct FileCase {
  const char* name;
  std::string text;
  const base::Error* want;
  std::function<void(const Config&, const std::string& home)> check = nullptr;
  std::string platform = "";
};

TEST_F(ConfigTest, FileContents) {
  // A configured address on a retired executor host moves to its successor.
  const std::string retiredHostConfig =
      R"({"qev_base_url": "https://)" + qevexecutor::StartupTables().RetiredExecutorHosts.begin()->first + R"(:8443/"})";
  const FileCase cases[] = {
      {"not json", "{", &ErrInvalidFile},
      {"not an object", "[1]", &ErrInvalidFile},
      {"forbidden Token", R"({"Token": "x"})", &ErrForbiddenKey},
      {"forbidden deep in unknown key", R"({"extra": [{"ok": 1}, {"api_key": "x"}]})", &ErrForbiddenKey},
      {"forbidden inside word", R"({"product_api": "x", "monkeys": 1})", &ErrForbiddenKey},
      {"unknown", R"({"extra": 1})", &ErrUnknownField},
      {"scoped token in capitals", R"({"Machine_Scoped_Token": true})", &ErrUnknownField},
      {"scoped token", R"({"machine_scoped_token": true})", nullptr,
       [](const Config& c, const std::string&) { EXPECT_TRUE(c.MachineScopedToken); }},
      {"flag type", R"({"local_confirmation": "yes"})", &ErrNotBool},
      {"string null", R"({"product_api": null})", &ErrNotString},
      {"string number", R"({"run_dir": 5})", &ErrNotString},
      {"turns 256", R"({"brain_max_turns": 256})", nullptr,
       [](const Config& c, const std::string&) { EXPECT_EQ(c.BrainMaxTurns, 256); }},
      {"turns 7.0", R"({"brain_max_turns": 7.0})", nullptr,
       [](const Config& c, const std::string&) { EXPECT_EQ(c.BrainMaxTurns, 7); }},
      {"turns 0", R"({"brain_max_turns": 0})", &ErrBrainMaxTurns},
      {"turns 257", R"({"brain_max_turns": 257})", &ErrBrainMaxTurns},
      {"turns 2.5", R"({"brain_max_turns": 2.5})", &ErrBrainMaxTurns},
      {"turns text", R"({"brain_max_turns": "100"})", &ErrBrainMaxTurns},
      {"origins ok", R"({"media_origins": ["wss://rtc.example:8443", "wss://b.example"]})", nullptr,
       [](const Config& c, const std::string&) {
         EXPECT_EQ(c.MediaOrigins, (std::vector<std::string>{"wss://rtc.example:8443", "wss://b.example"}));
       }},
      {"origins empty list", R"({"media_origins": []})", nullptr,
       [](const Config& c, const std::string&) { EXPECT_TRUE(c.MediaOrigins.empty()); }},
      {"origin slash", R"({"media_origins": ["wss://rtc.example:8443/"]})", &ErrMediaOrigins},
      {"origin ws", R"({"media_origins": ["ws://rtc.example"]})", &ErrMediaOrigins},
      {"origin user", R"({"media_origins": ["wss://u@rtc.example"]})", &ErrMediaOrigins},
      {"origin capitals", R"({"media_origins": ["WSS://rtc.example"]})", &ErrMediaOrigins},
      {"origin query", R"({"media_origins": ["wss://rtc.example?a=1"]})", &ErrMediaOrigins},
      {"origin no host", R"({"media_origins": ["wss://"]})", &ErrMediaOrigins},
      {"origins not array", R"({"media_origins": "wss://a"})", &ErrNotArray},
      {"origins item", R"({"media_origins": [1]})", &ErrListItem},
      {"executables", R"({"trusted_desktop_executables": ["/Applications/D.app/Contents/MacOS/D"]})", nullptr,
       [](const Config& c, const std::string&) {
         EXPECT_EQ(c.TrustedDesktopExecutables, std::vector<std::string>{"/Applications/D.app/Contents/MacOS/D"});
       }},
      {"executable empty", R"({"trusted_desktop_executables": [""]})", &ErrPathEmpty},
      {"executable relative", R"({"trusted_desktop_executables": ["bin/d"]})", &ErrNotAbsolute},
      {"executables object", R"({"trusted_desktop_executables": {}})", &ErrNotArray},
      {"data_dir moves data and work only", R"({"data_dir": "~/alt"})", nullptr,
       [](const Config& c, const std::string& h) {
         EXPECT_EQ(c.DataDir, h + "/alt");
         EXPECT_EQ(c.WorkRoot, h + "/alt/work");
         EXPECT_TRUE(c.RunDir.ends_with("/run"));
         EXPECT_TRUE(c.LogDir.starts_with(h + "/Library/Logs/"));
         EXPECT_TRUE(c.SessionFilesRoot.ends_with("/sessions"));
         EXPECT_TRUE(c.IsolatedDesktopData);
       }},
      {"data_dir with work_root", R"({"data_dir": "/srv/d", "work_root": "~/w/../work"})", nullptr,
       [](const Config& c, const std::string& h) {
         EXPECT_EQ(c.DataDir, "/srv/d");
         EXPECT_EQ(c.WorkRoot, h + "/work");
       }},
      {"data_dir relative", R"({"data_dir": "alt"})", &ErrNotAbsolute},
      {"run_dir empty", R"({"run_dir": ""})", &ErrNotAbsolute},
      {"log_dir other user's home", R"({"log_dir": "~bob/logs"})", &ErrNotAbsolute},
      {"srt_win_path", R"({"srt_win_path": "~/srt"})", nullptr,
       [](const Config& c, const std::string& h) { EXPECT_EQ(c.SrtWinPath, h + "/srt"); }},
      {"brain_runtime_dir relative", R"({"brain_runtime_dir": "rt"})", &ErrNotAbsolute},
      {"product_api empty", R"({"product_api": ""})", nullptr,
       [](const Config& c, const std::string&) { EXPECT_EQ(c.ProductAPI, ""); }},
      {"qev api suffix", R"({"qev_base_url": "https://e.example:9/api/v1/"})", nullptr,
       [](const Config& c, const std::string&) { EXPECT_EQ(c.QEVBaseURL, "https://e.example:9"); }},
      {"qev only slashes", R"({"qev_base_url": "https://e.example//"})", nullptr,
       [](const Config& c, const std::string&) { EXPECT_EQ(c.QEVBaseURL, "https://e.example//"); }},
      {"qev without scheme", R"({"qev_base_url": "executor.example:8443"})", &ErrQEVBaseURL},
      {"qev without slashes", R"({"qev_base_url": "https:443/x"})", &ErrQEVBaseURL},
      {"qev retired host", retiredHostConfig, nullptr,
       [](const Config& c, const std::string&) {
         const auto& [from, to] = *qevexecutor::StartupTables().RetiredExecutorHosts.begin();
         EXPECT_EQ(c.QEVBaseURL, "https://" + to + ":8443") << from;
       }},
      {"task root home", R"({"task_root": "~"})", &ErrTaskRoot},
      {"task root slash", R"({"task_root": "/"})", &ErrTaskRoot},
      {"task root in Library", R"({"task_root": "~/Library/Tasks"})", &ErrTaskRoot},
      {"task root in data", R"({"task_root": "~/Library/Application Support/x/../..//../t"})", nullptr,
       [](const Config& c, const std::string& h) { EXPECT_EQ(c.TaskRoot, h + "/t"); }},
      {"task root holds data", R"({"task_root": "/", "data_dir": "/d"})", &ErrTaskRoot},
      {"task root contains run", R"({"task_root": "~/T", "run_dir": "~/T/run"})", &ErrTaskRoot},
      {"task root is Organizations", R"({"task_root": "~/W/Organizations"})", &ErrTaskRoot},
      {"org root holds data", R"({"task_root": "/srv/t/Tasks", "data_dir": "/srv/t/Organizations/d"})", &ErrTaskRoot},
      {"task root fine", R"({"task_root": "~/Work/Tasks"})", nullptr,
       [](const Config& c, const std::string& h) {
         EXPECT_EQ(c.TaskRoot, h + "/Work/Tasks");
         EXPECT_EQ(c.OrgRoot, h + "/Work/Organizations");
       }},
      // Platform differences: case folding and the credential stores.
      {"library folded on darwin", R"({"task_root": "~/library/Tasks"})", &ErrTaskRoot, nullptr, "darwin"},
      {"library exact on linux", R"({"task_root": "~/library/Tasks"})", nullptr, nullptr, "linux"},
      {"keyring on darwin", R"({"credential_store": "keyring"})", nullptr, nullptr, "darwin"},
      {"file on darwin", R"({"credential_store": "file"})", &ErrCredentialStore, nullptr, "darwin"},
      {"file on linux", R"({"credential_store": "file"})", nullptr,
       [](const Config& c, const std::string&) { EXPECT_EQ(c.CredentialStore, "file"); }, "linux"},
      {"other store on linux", R"({"credential_store": "vault"})", &ErrCredentialStore, nullptr, "linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.text);
    auto r = Load({.Platform = c.platform});
    if (c.want) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(base::Is(r.error(), *c.want)) << r.error().message();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      if (c.check) c.check(*r, home.path());
    }
  }
}

TEST_F(ConfigTest, FileItself) {
  writeConfig("{}", 0644);
  EXPECT_TRUE(base::Is(Load().error(), ErrFilePermission));
  writeConfig("{}", 0400);
  EXPECT_TRUE(base::Is(Load().error(), ErrFilePermission));

  const std::string real = home.Join("real.json");
  writeConfig("{}", 0600, home.path());
  fs::rename(home.Join("config.json"), real);
  fs::remove(configPath());
  fs::create_symlink(real, configPath());
  EXPECT_TRUE(base::Is(Load().error(), ErrNotRegular));

  fs::remove(configPath());
  fs::create_directory(configPath());
  EXPECT_TRUE(base::Is(Load().error(), ErrNotRegular));
}

TEST_F(ConfigTest, UnreadableDataDirIsAKindError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  writeConfig("{}");
  ASSERT_EQ(::chmod(dataDir().c_str(), 0700), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setuid(65534) != 0) _exit(3);
    ::setenv("HOME", home.path().c_str(), 1);
    auto r = Load();
    _exit(!r && r.error().message() == "read config: permission" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ConfigTest, EnsureDirs) {
  auto c = Load();
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE(EnsureDirs(*c));
  for (const auto& d : {c->DataDir, c->RunDir, c->LogDir}) EXPECT_EQ(modeOf(d), 0700u) << d;
  EXPECT_EQ(modeOf(home.path() + "/Library/Logs"), 0700u) << "missing parents are private too";

  ASSERT_EQ(::chmod(c->DataDir.c_str(), 0755), 0);
  ASSERT_FALSE(EnsureDirs(*c));
  EXPECT_EQ(modeOf(c->DataDir), 0700u);

  Config linked = *c;
  linked.RunDir = home.Join("runlink");
  fs::create_directory_symlink(c->RunDir, linked.RunDir);
  EXPECT_TRUE(base::Is(EnsureDirs(linked), ErrSymlinkDir));

  Config file = *c;
  file.LogDir = home.Join("plain");
  std::ofstream(file.LogDir) << "x";
  EXPECT_TRUE(base::Is(EnsureDirs(file), ErrNotDirectory));

  Config rel = *c;
  rel.DataDir = "relative";
  EXPECT_TRUE(base::Is(EnsureDirs(rel), ErrNotAbsolute));

  if (::geteuid() == 0) {
    Config other = *c;
    other.LogDir = home.Join("theirs");
    fs::create_directory(other.LogDir);
    ASSERT_EQ(::chown(other.LogDir.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(base::Is(EnsureDirs(other), ErrDirOwner));

    // Creating below a folder this user may not write: a kind word only.
    Config denied = *c;
    denied.DataDir = home.Join("locked/deeper/service");
    fs::create_directory(home.Join("locked"));
    ASSERT_EQ(::chmod(home.Join("locked").c_str(), 0700), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setuid(65534) != 0) _exit(3);
      base::Error err = EnsureDirs(denied);
      _exit(err.message() == "ensure directory: permission" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST_F(ConfigTest, AddTrustedDesktop) {
  const std::string dir = home.Join("data");
  EXPECT_TRUE(base::Is(AddTrustedDesktop(dir, "").error(), ErrPathEmpty));
  EXPECT_TRUE(base::Is(AddTrustedDesktop(dir, "/Applications/../D").error(), ErrNotAbsolute));
  EXPECT_TRUE(base::Is(AddTrustedDesktop(dir, "/Applications//D").error(), ErrNotAbsolute));
  EXPECT_TRUE(base::Is(AddTrustedDesktop(dir, "rel/D").error(), ErrNotAbsolute));
  EXPECT_FALSE(fs::exists(dir)) << "refused before touching the folder";

  auto added = AddTrustedDesktop(dir, "/Applications/D.app/Contents/MacOS/D");
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_TRUE(*added);
  EXPECT_EQ(modeOf(dir), 0700u);
  const std::string file = dir + "/config.json";
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(readAll(file), "{\n  \"trusted_desktop_executables\": [\n    \"/Applications/D.app/Contents/MacOS/D\"\n  ]\n}\n");

  // Listed in another letter case: already there on darwin, new on linux.
  auto again = AddTrustedDesktop(dir, "/applications/d.app/Contents/MacOS/D", {.Platform = "darwin"});
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(readAll(file).find("/applications"), std::string::npos) << "file untouched";

  // Other keys are kept and written sorted.
  writeConfig(R"({"local_brain": false, "brain_max_turns": 12, "product_api": "https://a.example/x?a=1&b=2",
                  "trusted_desktop_executables": ["/Applications/D.app/Contents/MacOS/D"]})",
              0600, dir);
  auto onLinux = AddTrustedDesktop(dir, "/applications/d.app/Contents/MacOS/D", {.Platform = "linux"});
  ASSERT_TRUE(onLinux.has_value());
  EXPECT_TRUE(*onLinux);
  EXPECT_EQ(readAll(file),
            "{\n"
            "  \"brain_max_turns\": 12,\n"
            "  \"local_brain\": false,\n"
            "  \"product_api\": \"https://a.example/x?a=1\\u0026b=2\",\n"
            "  \"trusted_desktop_executables\": [\n"
            "    \"/Applications/D.app/Contents/MacOS/D\",\n"
            "    \"/applications/d.app/Contents/MacOS/D\"\n"
            "  ]\n"
            "}\n");
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".config-")) << "no temporary file left";

  ::setenv("OSTREL_DATA_DIR", dir.c_str(), 1);
  auto cfg = Load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->TrustedDesktopExecutables.size(), 2u);
  EXPECT_EQ(cfg->BrainMaxTurns, 12);

  // A file Load refuses is refused unchanged and left as it was.
  writeConfig(R"({"token": "x"})", 0600, dir);
  EXPECT_TRUE(base::Is(AddTrustedDesktop(dir, "/X").error(), ErrForbiddenKey));
  EXPECT_EQ(readAll(file), R"({"token": "x"})");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_TRUE(base::Is(AddTrustedDesktop(dir, "/X").error(), ErrFilePermission));

  // A FIFO in place of the lock file beside it is refused, not waited on.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  fs::remove(dir + "/config.json.lock");
  ASSERT_EQ(::mkfifo((dir + "/config.json.lock").c_str(), 0600), 0);
  EXPECT_TRUE(base::Is(AddTrustedDesktop(dir, "/X").error(), ErrNotRegular));
}

// The data folder made by the first change is synced into its parent before
// the change is acknowledged.
// Loading sweeps the temporary copies a killed writer of the file left, and
// only those: a writer still at work and other names keep theirs.
TEST_F(ConfigTest, StaleTemporaryFilesAreSweptOnLoad) {
  const std::string dir = home.Join("data");
  ASSERT_TRUE(AddTrustedDesktop(dir, "/Applications/D.app/Contents/MacOS/D").has_value());
  const auto planted = testsupport::PlantTemps(dir, ".config-");
  ASSERT_FALSE(planted.empty());
  ::setenv("OSTREL_DATA_DIR", dir.c_str(), 1);
  auto cfg = Load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  for (const auto& t : planted) {
    SCOPED_TRACE(t.Name);
    EXPECT_EQ(testsupport::Present(dir, t.Name), !t.Swept);
  }
}

TEST_F(ConfigTest, AddTrustedDesktopSyncsTheFolderItMade) {
  const std::string dir = home.Join("data");
  base::fs::testing::FailDirSync(home.path(), base::Errno(EIO));
  auto added = AddTrustedDesktop(dir, "/Applications/D");
  base::fs::testing::FailDirSync("", {});
  EXPECT_FALSE(added.has_value()) << "acknowledged before the new folder was synced";
  added = AddTrustedDesktop(dir, "/Applications/D");
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_TRUE(*added);
}

// Two processes add 200 entries each at once: every acknowledged addition is
// in the file afterwards.
TEST_F(ConfigTest, AddTrustedDesktopFromTwoProcessesKeepsEveryEntry) {
  const std::string dir = home.Join("data");
  constexpr int each = 200;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char b;
      if (::read(go[0], &b, 1) != 0) _exit(2);  // released when the write end closes
      for (int i = 0; i < each; ++i) {
        auto added = AddTrustedDesktop(dir, "/Applications/P" + std::to_string(k) + "-" + std::to_string(i));
        if (!added || !*added) _exit(1);
      }
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ::setenv("OSTREL_DATA_DIR", dir.c_str(), 1);
  auto cfg = Load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->TrustedDesktopExecutables.size(), 2u * each);
}

TEST(ConfigPaths, CleanExpandInside) {
  using namespace detail;
  EXPECT_EQ(Expand("/h", "~"), "/h");
  EXPECT_EQ(Expand("/h", "~/x/"), "/h/x");
  EXPECT_EQ(Expand("/h", "~x"), "~x");
  EXPECT_TRUE(Inside("/a/b", "/a", false));
  EXPECT_TRUE(Inside("/a", "/a/", false));
  EXPECT_FALSE(Inside("/ab", "/a", false));
  EXPECT_FALSE(Inside("/A/b", "/a", false));
  EXPECT_TRUE(Inside("/A/b", "/a", true));
  EXPECT_EQ(OrgRootFor("/x/Tasks"), "/x/Organizations");
  EXPECT_EQ(OrgRootFor("/x/Organizations"), "/x/Organizations");
}

}  // namespace
}  // namespace ostrel::config
