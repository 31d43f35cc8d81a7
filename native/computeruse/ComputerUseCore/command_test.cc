#include "native/computeruse/ComputerUseCore/command.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cucore {
namespace {

using Args = std::vector<std::string>;
constexpr std::string_view Host = "ai.ostrel.computer-use";

Args relay(std::string socket = "/tmp/d/s.sock", std::string pid = "/tmp/d/pid", std::string id = std::string(Host)) {
  return {"driver-browser-relay", "--",     "serve", "--embedded",       "--no-permissions-gate", "--socket",
          socket,                 "--pid-file", pid,  "--host-bundle-id", id};
}

TEST(ParseArguments, AcceptsEachRow) {
  std::string socket100 = "/" + std::string(99, 's');
  struct Case {
    Args args;
    Command want;
  } cases[] = {
      {{"status"}, command::Status{}},
      {{"request", "accessibility"}, command::Request{Permission::Accessibility}},
      {{"request", "screen_recording"}, command::Request{Permission::ScreenRecording}},
      {{"request-computer-use"}, command::RequestComputerUse{}},
      {{"open-settings", "screen_recording"}, command::OpenSettings{Permission::ScreenRecording}},
      {{"driver", "--", "--anything"}, command::Driver{{"--anything"}}},
      {{"driver", "--", "serve", "--", ""}, command::Driver{{"serve", "--", ""}}},
      {relay(), command::DriverBrowserRelay{"/tmp/d/s.sock",
                                            {"serve", "--embedded", "--no-permissions-gate", "--socket",
                                             "/tmp/d/s.sock", "--pid-file", "/tmp/d/pid", "--host-bundle-id",
                                             std::string(Host)}}},
      {relay(socket100), command::DriverBrowserRelay{socket100,
                                                     {"serve", "--embedded", "--no-permissions-gate", "--socket",
                                                      socket100, "--pid-file", "/tmp/d/pid", "--host-bundle-id",
                                                      std::string(Host)}}},
      {{"point", "0", "10", "20"}, command::Point{0, 10, 20}},
      {{"point", "+7", "-5.5", "1e2"}, command::Point{7, -5.5, 100}},
      {{"point", "2147483647", "0x1p4", "-0"}, command::Point{2147483647, 16, 0}},
      {{"input"}, command::Input{}},
      {{"screen"}, command::Screen{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " / " + std::to_string(c.args.size()));
    auto got = ParseArguments(c.args, Host);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseArguments, RefusesEverythingElse) {
  Args relay9 = relay();
  relay9.pop_back();
  Args relay11 = relay();
  relay11.push_back("x");
  const Args cases[] = {
      {},
      {"Status"},
      {"STATUS"},
      {"stat"},
      {"--help"},
      {"status", "x"},
      {"input", "x"},
      {"screen", "x"},
      {"request-computer-use", "x"},
      {"request"},
      {"request", "Accessibility"},
      {"request", "screen-recording"},
      {"request", "accessibility", "x"},
      {"open-settings"},
      {"open-settings", "Screen_recording"},
      {"driver"},
      {"driver", "--"},
      {"driver", "serve"},
      {"--"},
      relay("/" + std::string(100, 's')),  // 101 bytes
      relay("tmp/s.sock"),
      relay("/tmp/s.sock", "tmp/pid"),
      relay("/tmp/s.sock", "/tmp/pid", "ai.other.computer-use"),
      relay9,
      relay11,
      {"point", "-1", "10", "20"},
      {"point", "+2147483648", "10", "20"},
      {"point", " 10", "10", "20"},
      {"point", "10 ", "10", "20"},
      {"point", "", "10", "20"},
      {"point", "+", "10", "20"},
      {"point", "1.0", "10", "20"},
      {"point", "0", "1e999", "20"},
      {"point", "0", "10", "-1e999"},
      {"point", "0", "nan", "20"},
      {"point", "0", "10", "inf"},
      {"point", "0", "-infinity", "20"},
      {"point", "0", " 10", "20"},
      {"point", "0", "10 ", "20"},
      {"point", "0", "", "20"},
      {"point", "0", "10,5", "20"},
      {"point", "0", "10"},
      {"point", "0", "10", "20", "30"},
  };
  for (const auto& args : cases) {
    std::string trace;
    for (const auto& a : args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    EXPECT_FALSE(ParseArguments(args, Host).has_value());
  }
  // A helper without a bundle identifier never takes the relay role.
  EXPECT_FALSE(ParseArguments(relay("/tmp/s.sock", "/tmp/pid", ""), "").has_value());
}

TEST(Usage, IsNineLinesAlignedUnderTheFirst) {
  std::string_view u = Usage;
  EXPECT_FALSE(u.ends_with("\n"));
  EXPECT_TRUE(u.starts_with("usage: OstrelComputerUse status\n       OstrelComputerUse request accessibility|screen_recording\n"));
  EXPECT_TRUE(u.ends_with("\n       OstrelComputerUse input\n       OstrelComputerUse screen"));
  EXPECT_NE(u.find("\n       OstrelComputerUse driver-browser-relay -- serve --embedded --no-permissions-gate "
                   "--socket <path> --pid-file <path> --host-bundle-id <this app's bundle id>\n"),
            std::string_view::npos);
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 8);
}

TEST(JsonLine, WritesSortedCompactLines) {
  using V = base::json::Value;
  V nested = V::object();
  nested["z"] = "a/b <c> & é";
  nested["a"] = V::array({1, 2.5, true, nullptr});
  struct Case {
    std::string name;
    V in;
    std::string want;
  } cases[] = {
      {"status", ToJSON({.Accessibility = true, .ScreenRecording = true}),
       "{\"accessibility\":true,\"interface\":3,\"screen_recording\":true}\n"},
      {"nested sorted, slash and html as is", V{{"b", nested}, {"a", 1}},
       "{\"a\":1,\"b\":{\"a\":[1,2.5,true,null],\"z\":\"a/b <c> & é\"}}\n"},
      {"nan", V{{"x", std::nan("")}}, "{}\n"},
      {"infinity in an array", V{{"x", V::array({std::numeric_limits<double>::infinity()})}}, "{}\n"},
      {"invalid UTF-8 value", V{{"x", std::string("\xFF")}}, "{}\n"},
      {"invalid UTF-8 key", V{{std::string("k\xC3"), 1}}, "{}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonLine(c.in), c.want);
  }
}

TEST(PermissionStatus, ReadsOnlyCompleteLines) {
  auto ok = ParsePermissionStatus("{\"accessibility\":true,\"interface\":3,\"screen_recording\":false,\"x\":1}\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (PermissionStatus{.Accessibility = true, .ScreenRecording = false, .Interface = 3}));
  EXPECT_TRUE(ok->Granted(Permission::Accessibility));
  EXPECT_FALSE(ok->Granted(Permission::ScreenRecording));
  EXPECT_EQ(ParsePermissionStatus("{\"accessibility\":false,\"interface\":2,\"screen_recording\":true}")->Interface, 2);
  for (std::string_view bad : {"", "garbage", "[]", "{\"accessibility\":true,\"screen_recording\":true}",
                               "{\"accessibility\":1,\"interface\":3,\"screen_recording\":true}",
                               "{\"accessibility\":true,\"interface\":3.5,\"screen_recording\":true}",
                               "{\"Accessibility\":true,\"interface\":3,\"screen_recording\":true}",
                               "{\"accessibility\":true,\"interface\":\"3\",\"screen_recording\":true}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParsePermissionStatus(bad));
  }
}

}  // namespace
}  // namespace cucore
