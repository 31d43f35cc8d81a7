// The entry of the service's test programs. Some tests need the service as a real process
// and real peers of it: the same executable (class terminal on a
// pseudo-terminal, tasks). So this binary, started with
// OSTREL_IPC_TEST_ROLE=<role> (the IPC tests' own role switch), plays that role and exits instead of
// running the tests:
//
//   service <root> <base url> [<product api> [<desktop exe>]]
//                               Run on the folders under <root> (data, run,
//                               logs, home, work, sessions) against the
//                               executor service at <base url> (and the
//                               product API given, else an unreachable one;
//                               <desktop exe> is a trusted desktop app); the
//                               task stopper appends each session id it is
//                               given to <root>/stops; exits with Run's status;
//                               OSTREL_TEST_CA_FILE makes its HTTP clients
//                               trust that CA, OSTREL_TEST_BRAIN_RUNTIME turns
//                               the local agent on with that runtime folder,
//                               OSTREL_TEST_TURN_FOLDER admits every turn in
//                               that folder, OSTREL_TEST_AGENT_SCRIPT scripts
//                               the fake agent
//   desktop <root> <base url> <product api> <desktop exe>
//                               RunDesktop on the same folders (the
//                               machine's data folder is <root>/data);
//                               exits with its status
//   calls <socket> <script> <out>
//                               Client::Dial, subscribe to service.changed,
//                               run the script's steps and write
//                               {"class", "results"} to <out>
//   task <data> <socket> <script> <out>
//                               record this process group as a live task in
//                               the state database, then run as calls; stays
//                               until killed once <out> is written
#pragma once

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/net/http.h"
#include "base/json.h"
#include "base/procinfo.h"
#include "base/signals.h"
#include "internal/executor/brain_start.h"
#include "internal/executor/notify.h"
#include "internal/ipc/client.h"
#include "internal/ipc/ipc_testing.h"
#include "internal/keychain/keychain.h"
#include "internal/obs/daily.h"
#include "internal/obs/log.h"
#include "internal/service/service.h"
#include "internal/spawn/launch.h"
#include "internal/store/db.h"
#include "internal/store/processes.h"

namespace ostrel::service::testing {

namespace json = base::json;
using namespace std::chrono_literals;

// Run, or RunDesktop for the desktop role.
using RunFunc = RunResult (*)(const base::Context&, const Options&);

inline int roleService(const std::string& root, const std::string& baseURL, const std::string& productAPI,
                       const std::string& desktopExe, RunFunc run = Run) {
  if (base::InitSignals()) return 90;
  auto daily = obs::OpenDaily(root + "/logs");
  if (!daily) return 91;
  obs::Logger log = obs::New(*daily, obs::Level::Info);
  Options o{.DataDir = root + "/data",
            .WorkRoot = root + "/work",
            .SessionFilesRoot = root + "/sessions",
            .RunDir = root + "/run",
            .LogDir = root + "/logs",
            .SocketPath = root + "/run/service.sock",
            .ProductAPI = productAPI.empty() ? "https://api.example/" : productAPI,
            .BaseURL = baseURL,
            .Version = "1.2.3",
            .Home = root + "/home",
            .Secrets = std::make_shared<keychain::Files>(root + "/data/credentials"),
            .Log = &log,
            .Times = {.RunnerGrace = 2s, .RunnerStopTimeout = 2s}};
  if (!desktopExe.empty()) o.TrustedDesktopExecutables = {desktopExe};
  // The keepers' tests: a product API on TLS with the test CA, and the
  // local agent's runtime folder.
  if (const char* ca = std::getenv("OSTREL_TEST_CA_FILE")) {
    auto pem = base::fs::ReadFile(ca, 1 << 20);
    if (!pem) return 92;
    auto t = base::http::NewCurlTransport({.ExtraCAPEM = *pem});
    if (!t) return 92;
    o.HTTP = *t;
  }
  if (const char* rt = std::getenv("OSTREL_TEST_BRAIN_RUNTIME")) {
    o.LocalBrain = true;
    o.BrainRuntimeDir = rt;
  }
  // The local agent's turns: every session's folder is this one, and the
  // fake agent gets this script.
  if (const char* folder = std::getenv("OSTREL_TEST_TURN_FOLDER")) {
    o.Workspace.admitTurn = [dir = std::string(folder)](const base::Context&,
                                                        const std::string&) -> base::Result<std::string> { return dir; };
  }
  if (const char* script = std::getenv("OSTREL_TEST_AGENT_SCRIPT")) {
    executor::newACPAgent = [env = std::string("ACP_AGENT_SCRIPT=") + script, real = executor::newACPAgent](
                                const base::Context& ctx, qevexecutor::ACPAgentOptions ao) {
      ao.Env.push_back(env);
      return real(ctx, std::move(ao));
    };
  }
  o.Workspace.stopSessions = [stops = root + "/stops"](const base::Context&, const std::string& id) -> base::Error {
    std::ofstream(stops, std::ios::app) << id << "\n";
    return {};
  };
  auto r = run(base::Context::Background(), o);
  (void)(*daily)->Close();
  return r.Status;
}

// One step: {"method", "params"} calls; {"await", "where"} waits for an
// event whose params hold every member of "where". A params member "$cursor"
// takes the cursor of the last answer that had one.
inline json::Value runSteps(ipc::Client& c, ipc::Subscription& sub, const json::Value& steps) {
  json::Value results = json::Value::array();
  std::string cursor;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  for (const auto& step : steps) {
    if (step.contains("await")) {
      json::Value got = nullptr;
      while (got.is_null()) {
        auto e = sub.Recv(ctx);
        if (!e) {
          got = json::Value{{"error", {{"message", e.error().message()}}}};
          break;
        }
        if (e->Name != step["await"].get<std::string>()) continue;
        auto params = e->Params.Parse().value_or(nullptr);
        bool all = params.is_object();
        for (auto it = step["where"].begin(); all && it != step["where"].end(); ++it)
          all = params.contains(it.key()) && params[it.key()] == it.value();
        if (all) got = json::Value{{"event", params}};
      }
      results.push_back(got);
      continue;
    }
    std::optional<json::Value> params;
    if (step.contains("params")) {
      params = step["params"];
      if (params->is_object() && params->contains("cursor") && (*params)["cursor"] == "$cursor")
        (*params)["cursor"] = cursor;
    }
    auto r = c.Call(ctx, step["method"].get<std::string>(), params);
    if (r) {
      if (r->is_object() && r->contains("cursor")) cursor = (*r)["cursor"].get<std::string>();
      results.push_back(json::Value{{"result", *r}});
    } else {
      const auto* e = base::As<ipc::Error>(r.error());
      results.push_back(json::Value{
          {"error", {{"code", e ? e->Code : 0}, {"kind", e ? e->Data.Code : ""}, {"message", r.error().message()}}}});
    }
  }
  cancel();
  return results;
}

inline int roleCalls(const std::string& sock, const std::string& script, const std::string& out) {
  auto text = base::fs::ReadFile(script, 1 << 20);
  if (!text) return 80;
  auto steps = json::Parse(*text, 1 << 20);
  if (!steps) return 81;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto c = ipc::Client::Dial(ctx, sock, "role");
  cancel();
  json::Value v = json::Value::object();
  if (!c) {
    v["dial_error"] = c.error().message();
  } else {
    v["class"] = (*c)->Class();
    auto sub = (*c)->Subscribe(base::Context::Background(), {"service.changed"});
    if (!sub) return 82;
    v["results"] = runSteps(**c, **sub, *steps);
    (void)(*c)->Close();
  }
  return base::fs::WriteFileAtomic(out, v.dump(), {.Sync = false}) ? 83 : 0;
}

inline int roleTask(const std::string& data, const std::string& sock, const std::string& script, const std::string& out) {
  {
    auto db = store::DB::Open(base::Context::Background(), {.DataDir = data});
    if (!db) return 70;
    auto ctx = base::Context::Background();
    const std::string id = "task-" + std::to_string(::getpid());
    auto start = base::ProcessStartTime(::getpid());
    if (!start) return 71;
    if (store::InsertProcess(**db, ctx, {.ProcessID = id, .AgentSessionID = "s1", .SessionMark = "m"}) ||
        store::SetProcessStarted(**db, ctx, id, ::getpid(), ::getpgrp(), *start)) {
      return 72;
    }
    (void)(*db)->Close();
  }
  int rc = roleCalls(sock, script, out);
  if (rc) return rc;
  // A task runs on until it is stopped.
  ::pause();
  return 0;
}

// desktop: RunDesktop, for the desktop tests' program; none: no desktop role.
inline int runRole(const std::string& role, int argc, char** argv, RunFunc desktop) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (role == "service" && a.size() >= 2 && a.size() <= 4) {
    a.resize(4);
    return roleService(a[0], a[1], a[2], a[3]);
  }
  if (role == "desktop" && desktop && a.size() == 4) return roleService(a[0], a[1], a[2], a[3], desktop);
  if (role == "calls" && a.size() == 3) return roleCalls(a[0], a[1], a[2]);
  if (role == "task" && a.size() == 4) return roleTask(a[0], a[1], a[2], a[3]);
  return 2;
}


// The entry of a service test program: the task launcher, a role, or the
// tests.
inline int roleMain(int argc, char** argv, RunFunc desktop) {
  // The runner's launches name the running program, so this binary plays
  // the task launcher as the program's own entry does: a child started in
  // the launcher role reports on the pid socket and becomes its command
  // before anything else runs. Launchers of this program run under
  // sanitizers, several test programs at once: the report gets seconds
  // rather than the product's 200 ms.
  const std::vector<std::string> args(argv, argv + argc);
  if (base::Error err = executor::NotifyParent(args, std::chrono::seconds(10))) return 1;
  if (base::Error err = spawn::Dispatch(args)) return 1;
  if (const char* role = std::getenv(ipc::testing::RoleEnv)) {
    return runRole(role, argc, argv, desktop);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace ostrel::service::testing
