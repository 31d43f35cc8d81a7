#include "qev-executor-sdk/core/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qevexecutor {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup lookupIn(Env service) {
  return [service = std::move(service)](std::string_view name) -> std::optional<std::string> {
    auto it = service.find(std::string(name));
    if (it == service.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ToolEnvTest, BuildsTheWholeEnvironment) {
  const Env service = {{"PATH", "/usr/bin"}, {"HOME", "/root"}, {"USER", "root"}, {"LANG", "C.UTF-8"},
                       {"SECRET_TOKEN", "s3cr3t"}, {"TERM", "xterm"}};
  const RunAs account{.UID = 7, .GID = 7, .Home = "/home/agent", .User = "agent"};
  struct Case {
    std::string name;
    Env explicitVars;
    Env operatorVars;
    std::optional<RunAs> runAs;
    Env service;
    std::vector<std::string> want;
  } cases[] = {
      {"base names only", {}, {}, std::nullopt, service,
       {"HOME=/root", "LANG=C.UTF-8", "PATH=/usr/bin", "USER=root"}},
      {"caller may set PATH; operator wins", {{"PATH", "/opt"}, {"X", "agent"}}, {{"X", "operator"}}, std::nullopt,
       service, {"HOME=/root", "LANG=C.UTF-8", "PATH=/opt", "USER=root", "X=operator"}},
      {"no PATH in the service", {}, {}, std::nullopt, {{"HOME", "/h"}}, {"HOME=/h"}},
      {"run-as account replaces the caller's HOME and USER", {{"HOME", "/tmp"}, {"USER", "me"}}, {}, account, service,
       {"HOME=/home/agent", "LANG=C.UTF-8", "PATH=/usr/bin", "USER=agent"}},
      {"account without home or name", {}, {}, RunAs{.UID = 7}, service, {"LANG=C.UTF-8", "PATH=/usr/bin"}},
      {"sorted as whole entries", {{"A1", "x"}, {"A", "y"}}, {}, std::nullopt, {}, {"A1=x", "A=y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreOptions opts{.Env = c.operatorVars};
    auto env = toolEnv(opts, c.explicitVars, c.runAs, lookupIn(c.service));
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_EQ(*env, c.want);
  }
}

TEST(ToolEnvTest, RefusesBadExplicitEntries) {
  Env many;
  for (int i = 0; i < 65; ++i) many["V" + std::to_string(i)] = "x";
  Env big = {{"BIG", std::string(16384 - 3 + 1, 'x')}};
  Env exact = {{"BIG", std::string(16384 - 3, 'x')}};
  CoreOptions opts{.DenyEnv = [](std::string_view n) { return n == "Blocked"; }};
  struct Case {
    std::string name;
    Env vars;
    std::string err;  // empty: accepted
  } cases[] = {
      {"65 entries", many, "env exceeds 64 entries"},
      {"16385 bytes", big, "env exceeds 16384 bytes"},
      {"16384 bytes", exact, ""},
      {"equals sign", {{"A=B", "1"}}, "env key \"A=B\" is invalid"},
      {"zero byte in the name", {{std::string("A\0B", 3), "1"}}, "env key \"A\\x00B\" is invalid"},
      {"empty name", {{"", "1"}}, "env key \"\" is invalid"},
      {"denied, lower case", {{"ld_preload", "x"}}, "env ld_preload is not allowed"},
      {"denied table", {{"BASH_ENV", "x"}}, "env BASH_ENV is not allowed"},
      {"DenyEnv as written", {{"Blocked", "x"}}, "env Blocked is not allowed"},
      {"DenyEnv is case-sensitive", {{"BLOCKED", "x"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = toolEnv(opts, c.vars, std::nullopt, lookupIn({}));
    if (c.err.empty()) {
      EXPECT_TRUE(env) << env.error().message();
    } else {
      ASSERT_FALSE(env);
      EXPECT_EQ(env.error().message(), c.err);
    }
  }
  // The service's base names pass DenyEnv too.
  CoreOptions noPath{.DenyEnv = [](std::string_view n) { return n == "PATH"; }};
  EXPECT_EQ(toolEnv(noPath, {}, std::nullopt, lookupIn({{"PATH", "/bin"}, {"LANG", "C"}})).value(),
            std::vector<std::string>{"LANG=C"});
}

TEST(ToolEnvTest, WithEnvAndSetEnvValue) {
  std::vector<std::string> env = {"A=1", "PATH=/bin", "Z=2"};
  EXPECT_EQ(withEnv(env, {}), env);
  EXPECT_EQ(withEnv(env, {{"PATH", "/opt"}, {"B", "x=y"}}),
            (std::vector<std::string>{"A=1", "B=x=y", "PATH=/opt", "Z=2"}));
  Env values = {{"path", "a"}, {"Path", "b"}, {"OTHER", "c"}};
  auto kept = values;
  setEnvValue(kept, "PATH", "x", false);
  EXPECT_EQ(kept.size(), 4u);
  setEnvValue(values, "PATH", "x", true);
  EXPECT_EQ(values, (Env{{"OTHER", "c"}, {"PATH", "x"}}));
}

TEST(LaunchHookTest, RunLaunchAndRefusals) {
  LaunchRequest seen;
  auto answer = [&](base::Error err) -> LaunchFunc {
    return [&seen, err](const base::Context&, const LaunchRequest& req) -> base::Result<LaunchSpec> {
      seen = req;
      if (err) return err;
      return LaunchSpec{.Dir = "/w"};
    };
  };
  LaunchRequest req;
  req.Tool = "bash";
  req.Argv = {"bash", "-lc", "ls"};
  auto ok = runLaunch(base::Context::Background(), answer({}), req);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Dir, "/w");
  EXPECT_EQ(seen.Argv, req.Argv);

  struct Case {
    std::string name;
    base::Error hookErr;
    int64_t code;
    std::string message;
    std::string refusal;
  } cases[] = {
      {"plain error", base::New("boom"), -32603, "launch: boom", "spawn_failed: launch: boom"},
      {"rpc error", NewRPCError(-32010, "read-only", JSONRPCErrorData{.Reason = "workspace_read_only"}), -32010,
       "read-only", "workspace_read_only: read-only"},
      {"wrapped rpc error", base::Wrap(NewRPCError(-32001, "denied"), "policy"), -32001, "denied",
       "spawn_failed: denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runLaunch(base::Context::Background(), answer(c.hookErr), req);
    ASSERT_FALSE(r);
    const auto* rpc = base::As<RPCError>(r.error());
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(rpc->Code, c.code);
    EXPECT_EQ(rpc->Message, c.message);
    auto launchErr = newLaunchError(r.error());
    EXPECT_EQ(launchErr.message(), fmt::format("qevexecutor: json-rpc error {}: {}", c.code, c.message));
    auto refusal = launchRefusal(base::Wrap(launchErr, "prepare"));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->Code + ": " + refusal->Detail, c.refusal);
    // The same RPCError that is no launch error is no refusal.
    EXPECT_FALSE(launchRefusal(r.error()));
  }
}

TEST(CappedBufferTest, KeepsTheHead) {
  CappedBuffer b(5);
  EXPECT_FALSE(b.Write("abc"));
  EXPECT_EQ(b.String(), "abc");
  EXPECT_FALSE(b.Write("defg"));  // reported as written
  EXPECT_FALSE(b.Write("h"));
  EXPECT_TRUE(b.Truncated());
  EXPECT_EQ(b.String(), "abcde\n[truncated]");
  CappedBuffer exact(3);
  EXPECT_FALSE(exact.Write("abc"));
  EXPECT_FALSE(exact.Truncated());
  EXPECT_FALSE(exact.Write(""));
  EXPECT_FALSE(exact.Truncated());
}

}  // namespace
}  // namespace qevexecutor
