// The network request, confirmation, computer-use, remote-screen and folder
// commands as the command tree parses them: argument rules, flags and the
// refusals that come before the service or the terminal is reached.
#include <gtest/gtest.h>

#include "cmd/ostrel/cmd_testing.h"
#include "cmd/ostrel/tree.h"

namespace ostrel::cmd {
namespace {

TEST(Registration, RefusalsBeforeTheServiceOrTheTerminal) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"net", "request"}, 2, "error: --reason is required\n"},
      {{"net", "request", "--reason", "x", "extra"}, 2, "error: expected 0 argument(s), got 1\n"},
      {{"net", "request", "--reason", ""}, 2, "error: the reason is not valid\n"},
      {{"confirm", "list", "x"}, 2, "error: expected 0 argument(s), got 1\n"},
      {{"confirm", "allow"}, 2, "error: expected 1 argument(s), got 0\n"},
      {{"confirm", "allow", "--always", "cfm_abcdefghijklmnopqrstuvwxyz"}, 2,
       "error: --always is only for network requests\n"},
      {{"confirm", "deny", "cfm_0123456789ABCDEF"}, 2, "error: the id is not valid; see: ostrel confirm list\n"},
      {{"computer-use", "approval", "maybe"}, 2, "error: expected risky or each\n"},
      {{"computer-use", "status", "x"}, 2, "error: expected 0 argument(s), got 1\n"},
      {{"remote-screen", "on", "now"}, 2, "error: expected 0 argument(s), got 1\n"},
      {{"folder", "add", "/", "--project", "prj_1", "--employee", "emp_1"}, 2,
       "error: use either --project or --employee, not both\n"},
      {{"folder", "add", "/", "--yes"}, 2, "error: one of --project or --employee is required\n"},
      {{"folder", "remove"}, 2, "error: expected 1 argument(s), got 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    AppEnv app;
    auto reached = std::make_shared<int>(0);
    app.LoadConfig = [reached]() -> base::Result<config::Config> {
      ++*reached;
      return config::Config{};
    };
    app.OpenTTY = [reached]() -> base::Result<base::fs::File> {
      ++*reached;
      return base::New("no terminal");
    };
    auto out = std::make_shared<StringOutput>();
    auto err = std::make_shared<StringOutput>();
    auto t = BuildTree(std::move(app), out, err);
    EXPECT_EQ(t->Execute(c.args), c.status);
    EXPECT_EQ(err->text.substr(0, err->text.find('\n') + 1), c.err);
    EXPECT_EQ(out->text, "");
    EXPECT_EQ(*reached, 0);
  }
}

// Answers of the wrong shape end only the command, as an internal failure
// whose cause stays out of the output.
TEST(Registration, NonsenseAnswersFailTheCommand) {
  cmdtest::FakeService svc;
  for (const char* method : {"confirm.pending", "folders.list", "computer_use.status", "remote_screen.status"})
    svc.Handle(method, ipc::GroupRead, [](auto&) -> base::Result<base::json::Value> {
      return base::json::Value::parse(R"({"pending":"x","folders":{"a":1},"enabled":"yes","active":7})");
    });
  svc.Start();
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"confirm", "list"}, {"folder", "list"}, {"computer-use"}, {"remote-screen", "status"}}) {
    SCOPED_TRACE(args[0]);
    AppEnv app;
    svc.Install(app);
    auto out = std::make_shared<StringOutput>();
    auto err = std::make_shared<StringOutput>();
    auto t = BuildTree(std::move(app), out, err);
    EXPECT_EQ(t->Execute(args), 1);
    EXPECT_EQ(err->text, "error: the command failed\n");
    EXPECT_EQ(out->text, "");
  }
}

}  // namespace
}  // namespace ostrel::cmd
