#include "internal/executor/notify.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/spawn/launch.h"
#include "testsupport/pid_server.h"
#include "testsupport/temp_dir.h"

namespace ostrel::executor {
namespace {

class Notify : public ::testing::Test {
 protected:
  void SetUp() override { setenv("OSTREL_PROCESS", "proc-7", 1); }
  void TearDown() override {
    unsetenv("OSTREL_PROCESS");
    unsetenv("OSTREL_PID_SOCK");
    spawn::AuthorizeDesktopPrivacy("", 0);
  }
  testsupport::TempDir dir;
  std::string sock() const { return dir.Join("pid.sock"); }
};

TEST_F(Notify, ReportsAndRecordsTheAnswer) {
  testsupport::PidServer srv(sock(), R"({"mode":"full","desktop_privacy_pid":42,"extra":true})");
  ASSERT_FALSE(detail::Notify(sock()));
  EXPECT_EQ(spawn::Authorized(), "full");
  auto reports = srv.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Line,
            R"({"process_id":"proc-7","pid":)" + std::to_string(getpid()) + R"(,"pgid":)" +
                std::to_string(getpgrp()) + "}");
}

TEST_F(Notify, Failures) {
  struct Case {
    std::string name;
    std::optional<std::string> answer;
    base::Error want;  // empty: any error
  } cases[] = {
      {"closed unanswered", std::nullopt, {}},
      {"too long", std::string(4096, ' ') + "{}", ErrReportTooLong},
      {"other mode", R"({"mode":"admin"})", ErrInvalidMode},
      {"no mode", R"({"desktop_privacy_pid":3})", ErrInvalidMode},
      {"not json", "mode=full", {}},
      {"wrong type", R"({"mode":"ro","desktop_privacy_pid":"x"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spawn::AuthorizeDesktopPrivacy("ro", 0);
    std::filesystem::remove(sock());
    testsupport::PidServer srv(sock(), c.answer);
    base::Error err = detail::Notify(sock());
    ASSERT_TRUE(err);
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << err.message();
    }
  }
  EXPECT_TRUE(base::Is(detail::Notify(""), ErrPidSockUnset));
  EXPECT_TRUE(detail::Notify(dir.Join("nobody.sock")));
}

TEST_F(Notify, ParentOnlyForTaskLaunchers) {
  testsupport::PidServer srv(sock(), R"({"mode":"rw"})");
  setenv("OSTREL_PID_SOCK", sock().c_str(), 1);
  // Not a launcher: nothing happens, the socket stays in the environment.
  EXPECT_FALSE(NotifyParent({"/opt/ostrel", "version"}));
  unsetenv("OSTREL_PROCESS");
  EXPECT_FALSE(NotifyParent({"/opt/ostrel", "--internal-spawn"}));
  EXPECT_NE(std::getenv("OSTREL_PID_SOCK"), nullptr);
  EXPECT_TRUE(srv.Reports().empty());

  setenv("OSTREL_PROCESS", "proc-7", 1);
  ASSERT_FALSE(NotifyParent({"/opt/ostrel", "--internal-spawn", "--mode", "rw", "--", "x"}));
  EXPECT_EQ(std::getenv("OSTREL_PID_SOCK"), nullptr);
  EXPECT_EQ(spawn::Authorized(), "rw");
  EXPECT_EQ(srv.Reports().size(), 1u);

  // Without a socket path: the fixed error.
  EXPECT_TRUE(base::Is(NotifyParent({"/opt/ostrel", "--internal-spawn"}), ErrPidSockUnset));
}

}  // namespace
}  // namespace ostrel::executor
