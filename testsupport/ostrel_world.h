// The harness of the command tests: a temporary home for the built `ostrel`
// (data, run and log folders, config.json with the "file" credential store
// and the local agent off, the loopback fakes' addresses in the
// environment), its service started with `service run` and ready once its
// socket answers a hello, stopped by SIGTERM, and commands run as processes,
// plain or on a pseudo-terminal.
//
//   testsupport::OstrelWorld w({.Program = OSTREL_BIN, .BaseURL = fx->BaseURL()});
//   auto svc = testsupport::OstrelService::Start(w).value();
//   auto r = w.Run({"service", "desktop-status"});
//   EXPECT_EQ(svc->Stop().value(), 0);
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/process.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

struct OstrelWorldOptions {
  std::string Program;           // the built ostrel
  std::string ProductAPI = "https://api.example";
  std::string BaseURL = "https://executor.example";
  bool WriteConfig = true;       // config.json as above; false: none
};

struct CommandResult {
  int Status = -1;  // the exit code; -1 when a signal ended it
  int Signal = 0;
  std::string Out;
  std::string Err;
};

class OstrelWorld {
 public:
  explicit OstrelWorld(OstrelWorldOptions opts);
  const std::string& Program() const { return opts_.Program; }
  std::string Root() const { return tmp_.path(); }
  std::string Home() const { return tmp_.Join("home"); }
  std::string DataDir() const { return tmp_.Join("data"); }
  std::string RunDir() const { return tmp_.Join("run"); }
  std::string LogDir() const { return tmp_.Join("logs"); }
  std::string Socket() const { return RunDir() + "/service.sock"; }
  // The program's whole environment, extra entries ("NAME=value") last.
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const;
  // Runs ostrel with args (standard input /dev/null) and captures both outputs.
  CommandResult Run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                    base::Duration timeout = std::chrono::seconds(60)) const;

 private:
  OstrelWorldOptions opts_;
  TempDir tmp_;
};

// `ostrel service run` in a world, its standard error kept in a file.
class OstrelService {
 public:
  // Starts it and waits (up to timeout) until its socket answers a hello.
  static base::Result<std::unique_ptr<OstrelService>> Start(
      const OstrelWorld& w, const std::vector<std::string>& extraArgs = {},
      const std::vector<std::string>& extraEnv = {}, base::Duration timeout = std::chrono::seconds(60));
  // Starts it without waiting for the socket (a run expected to end by itself).
  static base::Result<std::unique_ptr<OstrelService>> Spawn(const OstrelWorld& w,
                                                            const std::vector<std::string>& extraArgs = {},
                                                            const std::vector<std::string>& extraEnv = {});
  pid_t Pid() const { return proc_->Pid(); }
  // SIGTERM and the exit status.
  base::Result<int> Stop(base::Duration timeout = std::chrono::seconds(60));
  // The exit status once it ends by itself.
  base::Result<int> Wait(base::Duration timeout = std::chrono::seconds(60));
  // What it wrote on standard error so far.
  std::string Stderr() const;
  // Waits until its standard error holds text.
  bool WaitStderr(std::string_view text, base::Duration timeout = std::chrono::seconds(60)) const;

 private:
  std::unique_ptr<base::Process> proc_;
  std::string errPath_;
};

// A command on a pseudo-terminal of its own (its controlling terminal).
class PtyCommand {
 public:
  static base::Result<std::unique_ptr<PtyCommand>> Start(const OstrelWorld& w, const std::vector<std::string>& args,
                                                         const std::vector<std::string>& extraEnv = {});
  // Starts any program so (the same program as a child role, say).
  static base::Result<std::unique_ptr<PtyCommand>> StartProgram(const std::string& path,
                                                                const std::vector<std::string>& args,
                                                                const std::vector<std::string>& env);
  base::Error Write(std::string_view bytes);
  // Reads the terminal until its output holds text.
  bool WaitOutput(std::string_view text, base::Duration timeout = std::chrono::seconds(60));
  const std::string& Output() const { return out_; }
  base::Result<base::ExitStatus> Wait(base::Duration timeout = std::chrono::seconds(60));
  pid_t Pid() const { return proc_->Pid(); }

 private:
  void drain(int waitMs);
  base::fs::File master_;
  std::unique_ptr<base::Process> proc_;
  std::string out_;
};

}  // namespace testsupport
