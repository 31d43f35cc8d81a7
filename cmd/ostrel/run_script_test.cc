// scripts/run (`make run`) on the built programs in a temporary run folder:
// the fake cloud, the service in the foreground, Ctrl+C to the group, and a
// pairing from a second process, and a later run that registers with the
// kept token.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "testsupport/ostrel_world.h"
#include "testsupport/temp_dir.h"

namespace ostrel::cmd {
namespace {

using namespace std::chrono_literals;

std::string scriptSlurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string buildDir() {
  return std::filesystem::path(OSTREL_BIN).parent_path().parent_path().parent_path().string();
}

// The source tree the build was configured from (its cache names it).
std::string sourceDir() {
  std::istringstream cache(scriptSlurp(buildDir() + "/CMakeCache.txt"));
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);)
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  return {};
}

// One `scripts/run <build>` in its own process group, its output in a file.
struct scriptRun {
  std::unique_ptr<base::Process> Proc;
  std::string OutPath;

  scriptRun(const std::string& runDir, const std::string& outPath, std::vector<std::string> args = {})
      : OutPath(outPath) {
    const std::string cwd = std::filesystem::path(runDir).parent_path().string();
    auto out = base::fs::Open(outPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600).value();
    std::vector<std::string> argv{"/bin/bash", sourceDir() + "/scripts/run", buildDir()};
    argv.insert(argv.end(), args.begin(), args.end());
    Proc = base::Process::Spawn({.Path = "/bin/bash",
                                 .Args = argv,
                                 .Env = {"PATH=/usr/bin:/bin", "HOME=" + runDir, "RUN_DIR=" + runDir},
                                 .Dir = cwd,
                                 .Stdout = base::Stdio::FromFd(out.fd()),
                                 .Stderr = base::Stdio::FromFd(out.fd())})
               .value();
  }
  std::string Output() const { return scriptSlurp(OutPath); }
  bool WaitOutput(std::string_view text, base::Duration timeout = 90s) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (Output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  int Interrupt() {
    EXPECT_FALSE(Proc->SignalGroup(SIGINT));
    auto st = Proc->Wait(base::Context::Background(), 90s);
    return st ? (st->Exited() ? st->Code : -st->Signal) : -1000;
  }
};

TEST(RunScript, ServiceAgainstTheFakeCloud) {
  testsupport::TempDir tmp;
  const std::string run = tmp.Join("r");
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);

  scriptRun first(run, tmp.Join("out1"));
  ASSERT_TRUE(first.WaitOutput("not paired: run `ostrel service pair` in another terminal")) << first.Output();
  const std::string cloudPID = scriptSlurp(run + "/cloud/pid");
  ASSERT_FALSE(cloudPID.empty());

  // Pairing from a second terminal (a write command: it needs one): the
  // fake authorizes the offer at its first poll and the running service
  // binds and registers.
  auto pair = testsupport::PtyCommand::StartProgram(
      "/bin/bash", {sourceDir() + "/scripts/run", buildDir(), "service", "pair"},
      {"PATH=/usr/bin:/bin", "HOME=" + run, "RUN_DIR=" + run});
  ASSERT_TRUE(pair.has_value()) << pair.error().message();
  auto pst = (*pair)->Wait(90s);
  ASSERT_TRUE(pst.has_value());
  EXPECT_EQ(pst->Code, 0) << (*pair)->Output();
  EXPECT_NE((*pair)->Output().find("Paired."), std::string::npos) << (*pair)->Output();
  EXPECT_TRUE(first.WaitOutput("cloud: pairing pair_1 offered\n")) << first.Output();
  EXPECT_TRUE(first.WaitOutput("cloud: pairing pair_1 bound to device ")) << first.Output();
  bool registered = false;
  std::string status;
  for (auto until = std::chrono::steady_clock::now() + 90s; !registered && std::chrono::steady_clock::now() < until;) {
    scriptRun s(run, tmp.Join("status"), {"service", "status"});
    auto sst = s.Proc->Wait(base::Context::Background(), 90s);
    status = s.Output();
    registered = sst && sst->Code == 0 && status.find("Connection:  registered\n") != std::string::npos;
    if (!registered) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(registered) << status;
  EXPECT_NE(status.find("Paired:      yes (device "), std::string::npos) << status;

  EXPECT_EQ(first.Interrupt(), 0);
  const std::string out = first.Output();
  std::istringstream lines(out);
  std::string l1, l2, l3;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, l3);
  EXPECT_TRUE(std::regex_match(
      l1, std::regex(R"(run: fake cloud: product API http://127\.0\.0\.1:\d+, executor http://127\.0\.0\.1:\d+)")))
      << l1;
  EXPECT_EQ(l2, "run: ostrel service run, data in r/data; Ctrl+C stops it");
  EXPECT_EQ(l3, "run: pair it from another terminal: make run ARGS=\"service pair\"");
  EXPECT_NE(out.find("run: the service ended with status 0; r keeps its data (make clean removes it)\n"),
            std::string::npos)
      << out;
  // The fake is gone; the data and the day's log stay.
  EXPECT_NE(::kill(std::stoi(cloudPID), 0), 0);
  EXPECT_TRUE(std::filesystem::exists(run + "/data/state.db"));
  EXPECT_FALSE(std::filesystem::is_empty(run + "/logs"));
  struct stat st{};
  ASSERT_EQ(::stat((run + "/data/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* d : {"data", "run", "logs", "sessions", "tasks", "tmp"}) {
    ASSERT_EQ(::stat((run + "/" + d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }

  // The next run registers at once with the kept token, on the same ports,
  // without pairing again.
  auto saved = base::json::Parse(scriptSlurp(run + "/cloud/state.json"), 1 << 16).value();
  const std::string api = "http://127.0.0.1:" + std::to_string(saved["product_port"].get<int>());
  scriptRun second(run, tmp.Join("out2"));
  ASSERT_TRUE(second.WaitOutput("cloud: executor registered (ostrel ")) << second.Output();
  EXPECT_EQ(second.Output().find("cloud: pairing"), std::string::npos) << second.Output();
  EXPECT_NE(second.Output().find("product API " + api + ","), std::string::npos) << second.Output();

  // A second service beside it ends 5 and leaves the first alone.
  const std::string runningCloud = scriptSlurp(run + "/cloud/pid");
  scriptRun third(run, tmp.Join("out3"));
  auto st3 = third.Proc->Wait(base::Context::Background(), 90s);
  ASSERT_TRUE(st3.has_value());
  EXPECT_EQ(st3->Code, 5) << third.Output();
  EXPECT_NE(third.Output().find("service already running (pid "), std::string::npos) << third.Output();
  EXPECT_EQ(scriptSlurp(run + "/cloud/pid"), runningCloud) << "it used the running fake";
  EXPECT_EQ(::kill(std::stoi(runningCloud), 0), 0);

  // A command in the same environment reaches the running service's folder.
  scriptRun cmd(run, tmp.Join("out4"), {"service", "desktop-status"});
  auto st4 = cmd.Proc->Wait(base::Context::Background(), 90s);
  ASSERT_TRUE(st4.has_value());
  EXPECT_EQ(st4->Code, 0) << cmd.Output();
  EXPECT_NE(cmd.Output().find("\"phase\":\"idle\""), std::string::npos) << cmd.Output();

  EXPECT_EQ(second.Interrupt(), 0) << second.Output();
}

TEST(RunScript, RefusesALongSocketPath) {
  testsupport::TempDir tmp;
  const std::string run = tmp.Join(std::string(120, 'x'));
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  scriptRun r(run, tmp.Join("out"));
  auto st = r.Proc->Wait(base::Context::Background(), 90s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Code, 1);
  EXPECT_NE(r.Output().find("use a shorter checkout path"), std::string::npos) << r.Output();
  EXPECT_FALSE(std::filesystem::exists(run + "/data")) << "nothing made";
}

}  // namespace
}  // namespace ostrel::cmd
