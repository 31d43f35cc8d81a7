#include "qev-executor-sdk/channel/options.h"

#include <gtest/gtest.h>

#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/channel/tables.h"

namespace qevexecutor {
namespace {

Options valid() {
  return Options{.EnvironmentKey = "k", .Executor = {.Name = "mac"},
                 .LookupEnv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; }};
}

TEST(NewClientTest, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(Options&)> edit;
    std::string want;  // "" for success
  };
  std::vector<std::string> many;
  for (int i = 0; i < 33; i++) many.push_back("l" + std::to_string(i));
  const Case cases[] = {
      {"valid", [](Options&) {}, ""},
      {"key of spaces", [](Options& o) { o.EnvironmentKey = " \t "; }, "qevexecutor: EnvironmentKey is required"},
      {"key missing before name",
       [](Options& o) {
         o.EnvironmentKey = "";
         o.Executor.Name = "";
       },
       "qevexecutor: EnvironmentKey is required"},
      {"token source needs no key",
       [](Options& o) {
         o.EnvironmentKey = "";
         o.TokenSource = [](const base::Context&) -> base::Result<ExecutorTokenResponse> { return {}; };
       },
       ""},
      {"name missing", [](Options& o) { o.Executor.Name = ""; }, "qevexecutor: Executor.Name is required"},
      {"both ids",
       [](Options& o) {
         o.EnvironmentID = "e";
         o.MachineID = "m";
       },
       "qevexecutor: EnvironmentID and MachineID are alternatives; set one"},
      {"upper-case label", [](Options& o) { o.Labels = {"ok", "Bad"}; },
       R"(qevexecutor: label "Bad" must be 1-64 characters of a-z 0-9 . _ -)"},
      {"long label", [](Options& o) { o.Labels = {std::string(65, 'a')}; },
       "qevexecutor: label \"" + std::string(65, 'a') + "\" must be 1-64 characters of a-z 0-9 . _ -"},
      {"too many labels", [&](Options& o) { o.Labels = many; }, "qevexecutor: at most 32 labels, got 33"},
      {"invalid label beats count",
       [&](Options& o) {
         o.Labels = many;
         o.Labels.push_back("");
       },
       R"(qevexecutor: label "" must be 1-64 characters of a-z 0-9 . _ -)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = valid();
    c.edit(o);
    auto client = NewClient(std::move(o));
    if (c.want.empty()) {
      EXPECT_TRUE(client.has_value()) << client.error().message();
    } else {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error().message(), c.want);
    }
  }
}

TEST(NewClientTest, DefaultsLabelsAndMachineID) {
  Options o = valid();
  o.Executor.Labels = {"a", "b"};
  o.Labels = {"b", "c", "a"};
  o.RemoteBrain = true;
  o.BaseURL = "https://exec.example/api/v1/";
  o.LookupEnv = [](std::string_view name) -> std::optional<std::string> {
    if (name == "QEV_MACHINE_ID") return std::string("  mch_1 \n");
    return std::nullopt;
  };
  auto client = NewClient(std::move(o)).value();
  const Options& got = client->options();
  EXPECT_EQ(got.Executor.Labels, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(got.MachineID, "mch_1");
  EXPECT_EQ(got.BaseURL, "https://exec.example");
  EXPECT_EQ(got.Protocol, "qev.executor.v1.1");
  EXPECT_EQ(got.RequestTimeout, std::chrono::seconds(30));
  EXPECT_EQ(got.HeartbeatInterval, std::chrono::seconds(15));
  EXPECT_EQ(got.ToolResultRetryAttempts, 5);
  EXPECT_EQ(got.ToolResultRetryBaseDelay, std::chrono::milliseconds(250));
  EXPECT_EQ(got.Capabilities.RemoteBrain.dump(), R"({"enabled":true})");
  double r = got.Random();
  EXPECT_TRUE(r >= 0 && r < 1);

  // An environment id keeps the variable out.
  Options e = valid();
  e.EnvironmentID = "env";
  e.LookupEnv = [](std::string_view) -> std::optional<std::string> { return std::string("mch"); };
  EXPECT_EQ(NewClient(std::move(e)).value()->options().MachineID, "");
  // An empty BaseURL becomes the build's origin.
  EXPECT_EQ(NewClient(valid()).value()->options().BaseURL, DefaultExecutorBaseURL());
}

TEST(MigrateExecutorURLTest, Table) {
  const auto& retired = StartupTables().RetiredExecutorHosts;
  ASSERT_EQ(retired.size(), 2u);
  const std::string oldHost = retired.begin()->first, newHost = retired.begin()->second;
  struct Case {
    std::string in, out;
    bool changed;
  };
  const Case cases[] = {
      {"https://exec.example/api/v1/", "https://exec.example", true},
      {"https://exec.example/api/v1", "https://exec.example", true},
      {"https://exec.example///", "https://exec.example", false},
      {"https://exec.example", "https://exec.example", false},
      {"https://" + oldHost + ":8443/", "https://" + newHost + ":8443", true},
      {"https://" + oldHost, "https://" + newHost, true},
      {"https://" + oldHost + "/api/v1", "https://" + newHost, true},
      {"::not a url//api/v1//", "::not a url/", true},
      {"::not a url/api/v1//", "::not a url", true},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [out, changed] = MigrateExecutorURL(c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(changed, c.changed);
  }
  // Host names compare in lower case.
  std::string upper = oldHost;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(MigrateExecutorURL("https://" + upper).first, "https://" + newHost);
}

TEST(TokenPathTest, Table) {
  EXPECT_EQ(detail::tokenPath("a/b", "m"), "/v1/environments/a%2Fb/token");
  EXPECT_EQ(detail::tokenPath("", "m 1?"), "/v1/machines/m%201%3F/token");
  EXPECT_EQ(detail::tokenPath("", ""), "/api/v1/executors/token");
  EXPECT_EQ(detail::statusLine(403), "403 Forbidden");
}

}  // namespace
}  // namespace qevexecutor
