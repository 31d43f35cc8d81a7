#include "internal/sandbox/landlock/landlock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::sandbox::landlock {
namespace {

using ::testing::ElementsAre;

TEST(LandlockArgv, VectorAndRoundTrip) {
  Rules r{.Read = {"/usr", "/work/root"}, .Write = {"/work/out", "/dev/null"}};
  auto a = Argv("/opt/ostrel/ostrel-landlock", r, {"/bin/ls", "--", "-l"});
  ASSERT_TRUE(a);
  EXPECT_THAT(*a, ElementsAre("/opt/ostrel/ostrel-landlock", "--read", "/usr", "--read", "/work/root", "--write",
                              "/work/out", "--write", "/dev/null", "--", "/bin/ls", "--", "-l"));
  auto back = ParseArgs({a->begin() + 1, a->end()});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->R.Read, r.Read);
  EXPECT_EQ(back->R.Write, r.Write);
  EXPECT_FALSE(back->R.Net);
  EXPECT_THAT(back->Command, ElementsAre("/bin/ls", "--", "-l"));

  r.Net = true;
  auto n = Argv("/opt/ostrel/ostrel-landlock", r, {"ls"});
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)[1], "--net");
  EXPECT_TRUE(ParseArgs({n->begin() + 1, n->end()})->R.Net);
}

TEST(LandlockArgv, Refusals) {
  Rules ok{.Read = {"/usr"}};
  EXPECT_TRUE(base::Is(Argv("/l", ok, {}).error(), ErrEmptyCommand));
  EXPECT_TRUE(base::Is(Argv("/l", ok, {""}).error(), ErrEmptyCommand));
  EXPECT_TRUE(base::Is(Argv("ostrel-landlock", ok, {"ls"}).error(), ErrLauncher));
  for (const char* bad : {"", "usr", "/usr/", "/a/../b"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(base::Is(Argv("/l", {.Write = {bad}}, {"ls"}).error(), ErrUnusablePath));
  }
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"/bin/ls"}, {"--read"}, {"--read", "/usr"}, {"--bogus", "--", "ls"}, {"--", ""}, {"--"}}) {
    EXPECT_FALSE(ParseArgs(args));
  }
  EXPECT_EQ(LauncherBeside("/opt/ostrel/bin/ostrel"), "/opt/ostrel/bin/ostrel-landlock");
  EXPECT_EQ(LauncherBeside("ostrel"), "");
}

}  // namespace
}  // namespace ostrel::sandbox::landlock
