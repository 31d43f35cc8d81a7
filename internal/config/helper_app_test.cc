#include "internal/config/helper_app.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/brand/brand.h"

namespace ostrel::config {
namespace {

TEST(HelperApp, PathUnderHome) {
  const std::string dir = brand::DirName();
  EXPECT_EQ(HelperAppIn("/Users/ann"),
            "/Users/ann/Library/Application Support/" + dir + "/Computer Use/" + dir + " Computer Use.app");
  EXPECT_EQ(HelperAppIn("/Users/ann/"), HelperAppIn("/Users/ann"));
  EXPECT_EQ(HelperAppIn(""), "");
  EXPECT_EQ(HelperAppIn("relative/home"), "");
}

TEST(HelperApp, ReadsHome) {
  setenv("HOME", "/home/bo", 1);
  EXPECT_EQ(InstalledHelperApp(), HelperAppIn("/home/bo"));
  unsetenv("HOME");
  EXPECT_EQ(InstalledHelperApp(), "");
}

}  // namespace
}  // namespace ostrel::config
