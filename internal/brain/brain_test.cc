#include "internal/brain/brain.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/json.h"
#include "internal/obs/log_capture.h"

namespace ostrel::brain {
namespace {

TEST(BrainStatus, JSONKeepsItsOrderAndLeavesEmptyMembersOut) {
  struct Case {
    const char* name;
    Status status;
    std::string want;
  };
  const Case cases[] = {
      {"off", Off(),
       R"({"enabled":false,"state":"off","sandboxed":true,"registered":false,"turns_running":0})"},
      {"every member",
       {.Enabled = true,
        .State = "ready",
        .Reason = "x",
        .Sandboxed = true,
        .Registered = true,
        .Harness = "korvi",
        .TurnsRunning = 2,
        .TurnsMax = 100,
        .PendingReconnect = {"model", "folder"}},
       R"({"enabled":true,"state":"ready","reason":"x","sandboxed":true,"registered":true,"harness":"korvi",)"
       R"("turns_running":2,"turns_max":100,"pending_reconnect":["model","folder"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::json::Encode(ToJSON(c.status)).value(), c.want);
  }
  EXPECT_EQ(Off(), (Status{.State = "off", .Sandboxed = true}));
}

TEST(BrainModel, KeyNeverPrintedOrLogged) {
  Model m{.BaseURL = "https://models.example", .Model = "m1", .Models = {{.ID = "m1"}}, .Key = "sk-live-123"};
  std::ostringstream os;
  os << m;
  EXPECT_EQ(os.str().find("sk-live-123"), std::string::npos) << os.str();
  EXPECT_NE(os.str().find("[redacted]"), std::string::npos) << os.str();

  auto cap = std::make_shared<obs::testing::LogCapture>();
  obs::Logger log = cap->Logger();
  log.Info("model", {{"model", m}});
  ASSERT_EQ(cap->All().size(), 1u);
  EXPECT_EQ(cap->All()[0].Line.find("sk-live-123"), std::string::npos) << cap->All()[0].Line;
}

}  // namespace
}  // namespace ostrel::brain
