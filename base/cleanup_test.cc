#include "base/cleanup.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Cleanup, RunsOnceOnEveryWayOut) {
  int runs = 0;
  {
    Cleanup c([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);

  auto early = [&](bool leave) {
    Cleanup c([&] { ++runs; });
    if (leave) return 1;
    return 2;
  };
  early(true);
  early(false);
  EXPECT_EQ(runs, 3);

  try {
    Cleanup c([&] { ++runs; });
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(runs, 4);
}

TEST(Cleanup, CancelRunAndMove) {
  int runs = 0;
  {
    Cleanup c([&] { ++runs; });
    c.Cancel();
  }
  EXPECT_EQ(runs, 0);
  {
    Cleanup c([&] { ++runs; });
    c.Run();
    c.Run();
  }
  EXPECT_EQ(runs, 1);
  {
    Cleanup a([&] { ++runs; });
    Cleanup b(std::move(a));
  }
  EXPECT_EQ(runs, 2);  // moved-from guard does nothing
}

}  // namespace
}  // namespace base
