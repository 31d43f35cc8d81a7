// The command tree in-process: parsing, global flags, argument rules, help,
// error reports and exit statuses over replaced operations.
#include "cmd/ostrel/tree.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "base/rpc_codes.h"
#include "base/signals.h"
#include "cmd/ostrel/cli.h"
#include "internal/ipc/protocol.h"

namespace ostrel::cmd {
namespace {

[[maybe_unused]] const bool signalsReady = !base::InitSignals();

// One run of a tree whose extra command "probe" (one argument) and group
// "grp" answer what the case scripts.
struct Ran {
  int Status = 0;
  std::string Out, Err;
};

Ran runTree(const std::vector<std::string>& args, std::function<base::Error(Env&, const Args&)> probe = nullptr,
            AppEnv app = {}) {
  auto out = std::make_shared<StringOutput>();
  auto err = std::make_shared<StringOutput>();
  auto t = BuildTree(std::move(app), out, err);
  auto probeFn = std::make_shared<std::function<base::Error(Env&, const Args&)>>(std::move(probe));
  CLI::App* grp = t->Group(t->Root(), "grp", "a group");
  t->Command(*grp, "probe", "a probe", 1, [probeFn](const base::Context&, Env& e, const Args& a) {
    return *probeFn ? (*probeFn)(e, a) : base::Error{};
  });
  Ran r;
  r.Status = t->Execute(args);
  r.Out = out->text;
  r.Err = err->text;
  return r;
}

TEST(Tree, HelpAndUsageErrors) {
  struct Case {
    std::vector<std::string> Args;
    int Status;
    std::string OutHas, Err;
  };
  const Case cases[] = {
      {{}, 0, "Subcommands:", ""},
      {{"service"}, 0, "desktop-status", ""},
      {{"grp"}, 0, "probe", ""},
      {{"grp", "--help"}, 0, "a probe", ""},
      {{"bogus"}, 2, "", "error: The following argument was not expected: bogus\n"},
      {{"grp", "probe"}, 2, "", "error: expected 1 argument(s), got 0\n"},
      {{"grp", "probe", "a", "b"}, 2, "", "error: expected 1 argument(s), got 2\n"},
      {{"version", "extra"}, 2, "", "error: The following argument was not expected: extra\n"},
      {{"service", "version"}, 2, "", "error: The following argument was not expected: version\n"},
      {{"grp", "probe", "--nope", "x"}, 2, "", "error: The following argument was not expected: --nope\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Args));
    auto r = runTree(c.Args);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_NE(r.Out.find(c.OutHas), std::string::npos) << r.Out;
    EXPECT_EQ(r.Err, c.Err);
  }
  auto r = runTree({"--json", "bogus"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Out,
            "{\"error\":{\"code\":\"invalid_request\",\"message\":\"The following argument was not expected: "
            "bogus\",\"retryable\":false}}\n");
  EXPECT_EQ(r.Err, "");
}

}  // namespace
}  // namespace ostrel::cmd
