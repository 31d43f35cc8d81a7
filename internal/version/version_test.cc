#include "internal/version/version.h"

#include <gtest/gtest.h>

namespace ostrel::version {
namespace {

TEST(Version, StampIsWellFormed) {
  EXPECT_TRUE(Valid(Version)) << Version;
  EXPECT_FALSE(Commit.empty());
  ASSERT_EQ(Date.size(), 10u) << Date;
  EXPECT_EQ(Date[4], '-');
  EXPECT_EQ(Date[7], '-');
}

TEST(Version, Valid) {
  struct Case {
    std::string_view text;
    bool want;
  } cases[] = {
      {"0.0.0-dev", true},
      {"0.1.57", true},
      {"18446744073709551615.0.0", true},
      {"18446744073709551616.0.0", false},
      {"01.2.3", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"v1.2.3", false},
      {"1.2.3-rc.1", false},
      {"1.2.3+build", false},
      {" 1.2.3", false},
      {"1..3", false},
      {"0.0.0-DEV", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Valid(c.text), c.want) << c.text;
}

TEST(Version, Compare) {
  struct Case {
    std::string_view a, b;
    Order want;
  } cases[] = {
      {"v1.2.3", "1.2.3", {0, true}},
      {" 1.2 ", "1.2.0", {0, true}},
      {"1", "1.0.0", {0, true}},
      {"1.2.3+a", "1.2.3+b", {0, true}},
      {"1.2.4", "1.2.3", {1, true}},
      {"1.10.0", "1.9.9", {1, true}},
      {"01.2.3", "1.2.3", {0, true}},
      {"1.2.3", "1.2.3-rc.1", {1, true}},
      {"1.2.3-rc.1", "1.2.3", {-1, true}},
      {"0.0.0-dev", "0.0.1", {-1, true}},
      {"1.0.0-9", "1.0.0-10", {-1, true}},
      {"1.0.0-10", "1.0.0-alpha", {-1, true}},
      {"1.0.0-beta", "1.0.0-alpha", {1, true}},
      {"1.0.0-rc", "1.0.0-rc.1", {-1, true}},
      {"1.0.0-rc.1", "1.0.0-rc.1", {0, true}},
      {"1.0.0--5", "1.0.0-6", {-1, true}},
      {"1.0.0-+5", "1.0.0", {0, false}},
      {"1.0.0-a..b", "1.0.0-a.x.b", {-1, true}},
      {"1.2.3.4", "1.2.3", {0, false}},
      {"1.x.3", "1.2.3", {0, false}},
      {"1.2.3-", "1.2.3", {0, false}},
      {"1.2.3", "", {0, false}},
      {"-1.2.3", "1.2.3", {0, false}},
      {"9223372036854775808", "1", {0, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace ostrel::version
