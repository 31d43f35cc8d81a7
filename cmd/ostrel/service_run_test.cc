// `service run` in-process over a scripted service: phrases, statuses, where
// the log goes, and the desktop-managed differences.
#include "cmd/ostrel/service_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/signals.h"
#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/tree.h"
#include "internal/service/service.h"
#include "internal/store/lock.h"
#include "testsupport/temp_dir.h"

namespace ostrel::cmd {
namespace {

[[maybe_unused]] const bool runSignalsReady = !base::InitSignals();

struct RunOutcome {
  int Status = 0;
  std::string Err;
  std::string Daily;  // every daily log file's text
  bool RanDesktop = false;
};

// One `ostrel <args>` whose service the runner stands in for.
RunOutcome runScripted(const std::vector<std::string>& args, ServiceOutcome answer, const char* supervisor = nullptr,
                       bool configFails = false, bool stderrTerminal = false) {
  testsupport::TempDir tmp;
  if (supervisor)
    ::setenv("OSTREL_SUPERVISOR", supervisor, 1);
  else
    ::unsetenv("OSTREL_SUPERVISOR");
  auto ran = std::make_shared<RunOutcome>();
  AppEnv app;
  app.LoadConfig = [&tmp, configFails]() -> base::Result<config::Config> {
    if (configFails) return std::unexpected(config::ErrInvalidFile);
    return config::Config{.DataDir = tmp.Join("data"),
                          .RunDir = tmp.Join("run"),
                          .LogDir = tmp.Join("logs"),
                          .CredentialStore = "file"};
  };
  app.Secrets = [](const config::Config& cfg) {
    return keychain::Open(keychain::ServiceName(), cfg.CredentialStore, cfg.DataDir);
  };
  auto script = [answer](const base::Context&, const service::Options& o) {
    EXPECT_TRUE(o.Secrets);
    EXPECT_EQ(o.SocketPath, o.RunDir + "/service.sock");
    o.Log->Debug("scripted debug line");
    o.Log->Info("scripted info line");
    return answer;
  };
  app.RunService = script;
  app.IsTerminal = [stderrTerminal](int fd) { return stderrTerminal && fd == 2; };
  app.RunDesktop = [script, ran](const base::Context& ctx, const service::Options& o) {
    ran->RanDesktop = true;
    return script(ctx, o);
  };
  auto out = std::make_shared<StringOutput>();
  auto err = std::make_shared<StringOutput>();
  auto t = BuildTree(std::move(app), out, err);
  ran->Status = t->Execute(args);
  EXPECT_EQ(out->text, "");
  ran->Err = err->text;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(tmp.Join("logs"), ec)) {
    std::ifstream in(f.path());
    std::stringstream ss;
    ss << in.rdbuf();
    ran->Daily += ss.str();
  }
  ::unsetenv("OSTREL_SUPERVISOR");
  return *ran;
}

TEST(ServiceRun, StatusesAndPhrases) {
  struct Case {
    ServiceOutcome Answer;
    std::string Phrase;
  };
  const Case cases[] = {
      {{0, {}}, ""},
      {{1, base::New("x")}, "service failed: x\n"},
      {{1, service::ErrServiceFailed}, "service failed\n"},
      {{1, service::ServiceFailed(base::New("lock: read-only file system"))},
       "service failed: lock: read-only file system\n"},
      {{3, {}}, "not paired\n"},
      {{5, store::NewLockedError(4242)}, "service already running (pid 4242)\n"},
      {{5, store::NewLockedError(0)}, "service already running\n"},
      {{6, {}}, "credential locked\n"},
      {{75, {}}, "restarting\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Answer.Status);
    auto r = runScripted({"service", "run"}, c.Answer);
    EXPECT_EQ(r.Status, c.Answer.Status);
    EXPECT_FALSE(r.RanDesktop);
    // Log lines on standard error and in the daily file, then the phrase.
    EXPECT_NE(r.Daily.find("scripted info line"), std::string::npos);
    EXPECT_NE(r.Err.find("scripted info line"), std::string::npos);
    ASSERT_GE(r.Err.size(), c.Phrase.size());
    EXPECT_EQ(r.Err.substr(r.Err.size() - c.Phrase.size()), c.Phrase) << r.Err;
  }
}

TEST(ServiceRun, WhereTheLogAndThePhraseGo) {
  struct Case {
    std::string Name;
    std::vector<std::string> Args;
    const char* Supervisor;
    bool Stderr;  // log lines and phrase on standard error
    bool Desktop;
  };
  const Case cases[] = {
      {"terminal", {"service", "run"}, nullptr, true, false},
      {"launchd", {"service", "run"}, "launchd", false, false},
      {"other case", {"service", "run"}, "Launchd", true, false},
      {"other word", {"service", "run"}, "systemd", true, false},
      {"desktop", {"service", "run", "--desktop"}, nullptr, false, true},
      {"desktop under launchd", {"service", "run", "--desktop"}, "launchd", false, true},
      {"-vv", {"service", "run", "-vv"}, nullptr, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = runScripted(c.Args, {3, {}}, c.Supervisor);
    EXPECT_EQ(r.Status, 3);
    EXPECT_EQ(r.RanDesktop, c.Desktop);
    EXPECT_NE(r.Daily.find("scripted info line"), std::string::npos);
    // At info level whatever -v said.
    EXPECT_EQ(r.Daily.find("scripted debug line"), std::string::npos);
    if (c.Stderr) {
      EXPECT_NE(r.Err.find("scripted info line"), std::string::npos);
      EXPECT_EQ(r.Err.find("scripted debug line"), std::string::npos);
      EXPECT_NE(r.Err.find("not paired\n"), std::string::npos);
    } else {
      EXPECT_EQ(r.Err, "");
    }
  }
}

TEST(ServiceRun, ATerminalReadsOneLinePerRecord) {
  struct Case {
    std::string Name;
    std::vector<std::string> Args;
    bool Terminal, Readable;
  };
  const Case cases[] = {
      {"terminal", {"service", "run"}, true, true},
      {"pipe", {"service", "run"}, false, false},
      {"terminal with --json", {"service", "run", "--json"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = runScripted(c.Args, {3, {}}, nullptr, false, c.Terminal);
    EXPECT_EQ(r.Status, 3);
    // The daily file keeps its JSON lines whatever standard error is.
    EXPECT_NE(r.Daily.find("\"msg\":\"scripted info line\""), std::string::npos) << r.Daily;
    if (c.Readable) {
      EXPECT_NE(r.Err.find(" INFO  scripted info line\n"), std::string::npos) << r.Err;
      EXPECT_EQ(r.Err.find("{\"time\""), std::string::npos) << r.Err;
    } else {
      EXPECT_NE(r.Err.find("\"msg\":\"scripted info line\""), std::string::npos) << r.Err;
    }
    EXPECT_NE(r.Err.find("not paired\n"), std::string::npos);
  }
}

TEST(ServiceRun, FailuresBeforeTheService) {
  auto bad = runScripted({"service", "run"}, {0, {}}, nullptr, /*configFails=*/true);
  EXPECT_EQ(bad.Status, 1);
  EXPECT_EQ(bad.Err, "service failed: config file is invalid\n");
  auto quiet = runScripted({"service", "run"}, {0, {}}, "launchd", true);
  EXPECT_EQ(quiet.Status, 1);
  EXPECT_EQ(quiet.Err, "");
  auto args = runScripted({"service", "run", "extra"}, {0, {}});
  EXPECT_EQ(args.Status, 2);
  EXPECT_EQ(args.Err, "error: The following argument was not expected: extra\n");
}

}  // namespace
}  // namespace ostrel::cmd
