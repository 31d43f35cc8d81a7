#include "native/computeruse/ComputerUseCore/pipe_lines.h"

#include <gtest/gtest.h>

#include <limits>

#include "native/computeruse/ComputerUseCore/command.h"
#include "native/computeruse/ComputerUseCore/host_line.h"

namespace cucore {
namespace {

constexpr std::string_view FullCommand =
    R"({"type":"screen_live_command","id":"1","command":{"type":"screen_live_start","request_id":"r1",)"
    R"("session_id":"s1","machine_id":"m1","generation":2,"room":"room1","url":"wss://media.example/rtc",)"
    R"("token":"tok","publisher_identity":"mac_1","expires_at_ms":1700000060000,)"
    R"("ttl_ms":60000,"width":1920,"height":1080,"extra":{"x":[1]}}})";

ScreenCommand fullCommand() {
  return ScreenCommand{.Type = "screen_live_start",
                       .RequestID = "r1",
                       .SessionID = "s1",
                       .MachineID = "m1",
                       .Generation = 2,
                       .Room = "room1",
                       .URL = "wss://media.example/rtc",
                       .Token = "tok",
                       .PublisherIdentity = "mac_1",
                       .ExpiresAtMS = 1700000060000};
}

TEST(PipeLine, ReadsKnownMembersAndIgnoresTheRest) {
  struct Case {
    std::string_view line;
    PipeLine want;
  } cases[] = {
      {FullCommand, {.Type = "screen_live_command", .ID = "1", .Command = fullCommand()}},
      {R"({"type":"screen_live_command","id":"7","command":null})", {.Type = "screen_live_command", .ID = "7"}},
      {R"({"type":"screen_live_command","command":{"type":"x","session_id":"","generation":-9223372036854775808}})",
       {.Type = "screen_live_command",
        .Command = ScreenCommand{.Type = "x", .Generation = std::numeric_limits<int64_t>::min()}}},
      {R"({"type":"screen_input_result","id":"i3","ok":false,"code":"input_failed","more":[]})",
       {.Type = "screen_input_result", .ID = "i3", .OK = false, .Code = "input_failed"}},
      {R"({"type":"screen_viewer","session_id":"s1","generation":9223372036854775807,"identity":"viewer_a",)"
       R"("viewer_name":"Ann","ok":null,"code":null})",
       {.Type = "screen_viewer",
        .SessionID = "s1",
        .Generation = std::numeric_limits<int64_t>::max(),
        .Identity = "viewer_a",
        .ViewerName = "Ann"}},
      {R"(  {"type":"anything","id":null,"Type":5}  )", {.Type = "anything"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = ReadPipeLine(c.line);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(PipeLine, AWrongMemberMakesTheWholeLineUnreadable) {
  const std::string_view cases[] = {
      "",
      "not json",
      "[]",
      "3",
      R"("screen_viewer")",
      "null",
      R"({})",
      R"({"type":null})",
      R"({"type":5})",
      R"({"Type":"screen_viewer"})",
      R"({"type":"screen_viewer","generation":"3"})",
      R"({"type":"screen_viewer","generation":3.5})",
      R"({"type":"screen_viewer","generation":9223372036854775808})",
      R"({"type":"screen_viewer","generation":-9223372036854775809})",
      R"({"type":"screen_input_result","id":"i1","ok":"true"})",
      R"({"type":"screen_input_result","id":7})",
      R"({"type":"screen_input_result","code":false})",
      R"({"type":"screen_viewer","identity":["viewer_a"]})",
      R"({"type":"screen_viewer","viewer_name":1})",
      R"({"type":"screen_live_command","id":"1","command":"start"})",
      R"({"type":"screen_live_command","id":"1","command":{"session_id":"s","generation":1}})",
      R"({"type":"screen_live_command","id":"1","command":{"type":"screen_live_stop","generation":1}})",
      R"({"type":"screen_live_command","id":"1","command":{"type":"screen_live_stop","session_id":"s"}})",
      R"({"type":"screen_live_command","id":"1","command":{"type":"screen_live_stop","session_id":"s","generation":"3"}})",
      R"({"type":"screen_live_command","id":"1","command":{"type":"screen_live_stop","session_id":"s","generation":null}})",
      R"({"type":"screen_live_command","id":"1","command":{"type":"x","session_id":"s","generation":1,"expires_at_ms":1.5}})",
      R"({"type":"screen_live_command","id":"1","command":{"type":"x","session_id":"s","generation":1,"url":5}})",
      R"({"type":"screen_live_command","id":"1","command":{"type":"x","session_id":"s","generation":1,"token":true}})",
  };
  for (auto line : cases) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ReadPipeLine(line).has_value());
    EXPECT_EQ(TreatHostLine(line), HostLineAction{hostline::Skip{}});
  }
}

// A screen_input_result line padded with an ignored member to n bytes.
std::string paddedLine(size_t n) {
  std::string head = R"({"type":"screen_input_result","id":"i1","ok":true,"pad":")";
  std::string tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'p') + tail;
}

TEST(HostLine, EachLineGetsItsTreatment) {
  using namespace hostline;
  std::string command = R"({"type":"screen_live_command","id":"9","command":{"type":"screen_live_renew",)"
                        R"("session_id":"s1","generation":2,"room":"r","ttl_ms":5,"width":1,"height":2}})";
  struct Case {
    std::string line;
    HostLineAction want;
  } cases[] = {
      {R"({"type":"screen_live_command","id":"7","command":null})", Answer{{"7", false}}},
      {R"({"type":"screen_live_command","id":"8"})", Answer{{"8", false}}},
      {R"({"type":"screen_live_command","command":null})", Skip{}},
      {R"({"type":"screen_live_command","id":null,"command":{"type":"x","session_id":"s","generation":1}})", Skip{}},
      {command, RunCommand{"9", {.Type = "screen_live_renew", .SessionID = "s1", .Generation = 2, .Room = "r"}}},
      {R"({"type":"screen_live_command","id":"1","command":{"type":"other","session_id":"s","generation":1}})",
       RunCommand{"1", {.Type = "other", .SessionID = "s", .Generation = 1}}},
      {R"({"type":"screen_input_result","id":"i4","ok":true,"code":"ignored_by_caller"})",
       InputResult{"i4", true, "ignored_by_caller"}},
      {R"({"type":"screen_input_result","id":"i5","code":"control_not_current"})",
       InputResult{"i5", false, "control_not_current"}},
      {R"({"type":"screen_input_result","ok":true})", Skip{}},
      {R"({"type":"screen_viewer","session_id":"s1","generation":4,"identity":"","viewer_name":""})",
       Grant{{"s1", 4, ""}}},
      {R"({"type":"screen_viewer","session_id":"s1","generation":0,"identity":"viewer_a"})", Skip{}},
      {R"({"type":"screen_peer","identity":"viewer_a","joined":true})", Skip{}},
      {paddedLine(MaxPipeLine), InputResult{"i1", true, std::nullopt}},
      {paddedLine(MaxPipeLine + 1), Skip{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 120));
    EXPECT_EQ(TreatHostLine(c.line), c.want);
  }
  // The one immediate answer, as written.
  auto answer = std::get<Answer>(TreatHostLine(R"({"type":"screen_live_command","id":"7","command":null})"));
  EXPECT_EQ(JsonLine(ToJSON(answer.Result)), "{\"id\":\"7\",\"ok\":false,\"type\":\"screen_live_result\"}\n");
}

TEST(RoleLines, CarryExactlyTheirMembers) {
  struct Case {
    base::json::Value v;
    std::string_view want;
  } cases[] = {
      {ToJSON(PipeResult{"12", true}), R"({"id":"12","ok":true,"type":"screen_live_result"})"},
      {ToJSON(StateLine{"s1", 3, "lease_expired"}),
       R"({"generation":3,"published":false,"reason":"lease_expired","session_id":"s1","type":"screen_state"})"},
      {ToJSON(PeerLine{"viewer_a", false}), R"({"identity":"viewer_a","joined":false,"type":"screen_peer"})"},
      {ToJSON(TimingLine{TimingStep::RoomConnected, "s1", 1}),
       R"({"generation":1,"session_id":"s1","step":"room_connected","type":"screen_timing"})"},
      {ToJSON(TimingLine{TimingStep::TrackPublished, "s1", 1}),
       R"({"generation":1,"session_id":"s1","step":"track_published","type":"screen_timing"})"},
      {ToJSON(TimingLine{TimingStep::FirstFrame, "s1", 1}),
       R"({"generation":1,"session_id":"s1","step":"first_frame","type":"screen_timing"})"},
      {ToJSON(TimingLine{TimingStep::ViewerSubscribed, "s1", 1}),
       R"({"generation":1,"session_id":"s1","step":"viewer_subscribed","type":"screen_timing"})"},
      {ToJSON(InputTimeoutLine{2000, 3}), R"({"pending":3,"type":"screen_input_timeout","waited_ms":2000})"},
      {ToJSON(OffLine{}), R"({"type":"screen_off"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JsonLine(c.v), std::string(c.want) + "\n");
  }
}

TEST(RoleLines, ScreenInputWritesThePacketInPlace) {
  ScreenInput in{"i1",
                 {.Identity = "viewer_a",
                  .Packet = AnyJSON{R"({"b":1,"a":[true,null],"u":"a/b<c>"})"},
                  .Epoch = 18446744073709551615u,
                  .LeaseID = "l/1",
                  .Width = 1280,
                  .Height = 800}};
  EXPECT_EQ(ScreenInputLine(in),
            R"({"id":"i1","message":{"epoch":18446744073709551615,"height":800,"identity":"viewer_a",)"
            R"("lease_id":"l/1","packet":{"a":[true,null],"b":1,"u":"a/b<c>"},"width":1280},"type":"screen_input"})"
            "\n");
  // Only what is there is written; a packet that is no JSON value spoils the
  // whole line, as any value that cannot be encoded does.
  EXPECT_EQ(ScreenInputLine({"i2", {.Identity = "viewer_b", .Event = "heartbeat"}}),
            R"({"id":"i2","message":{"event":{"type":"heartbeat"},"height":0,"identity":"viewer_b","width":0},)"
            R"("type":"screen_input"})"
            "\n");
  EXPECT_EQ(ScreenInputLine({"i3", {.Identity = "viewer_c", .Packet = AnyJSON{R"({"a":)"}}}), "{}\n");
}

TEST(JSONValue, ReadsInCaseOrderAndWritesTheSameKind) {
  struct Case {
    std::string_view text;
    JSONValue want;
    std::string_view written;
  } cases[] = {
      {"null", {}, "null"},
      {"true", {true}, "true"},
      {"5", {int64_t(5)}, "5"},
      {"-5", {int64_t(-5)}, "-5"},
      {"9223372036854775807", {std::numeric_limits<int64_t>::max()}, "9223372036854775807"},
      {"-9223372036854775808", {std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {"9223372036854775808", {uint64_t(9223372036854775808u)}, "9223372036854775808"},
      {"18446744073709551615", {std::numeric_limits<uint64_t>::max()}, "18446744073709551615"},
      {"1.5", {1.5}, "1.5"},
      {"\"a/\\u00e9\"", {std::string("a/\xC3\xA9")}, "\"a/\xC3\xA9\""},
      {"[1,[\"x\"],{}]", {JSONArray{{int64_t(1)}, {JSONArray{{std::string("x")}}}, {JSONObject{}}}},
       "[1,[\"x\"],{}]"},
      {R"({"b":{"d":null,"c":-1},"a":[]})",
       {JSONObject{{"a", {JSONArray{}}}, {"b", {JSONObject{{"c", {int64_t(-1)}}, {"d", {}}}}}}},
       R"({"a":[],"b":{"c":-1,"d":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = base::json::Parse(c.text, 1 << 10);
    ASSERT_TRUE(v.has_value());
    auto got = JSONValueFrom(*v);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    auto any = AnyJSONFrom(*v);
    ASSERT_TRUE(any.has_value());
    EXPECT_EQ(any->Value, c.written);
    auto back = ToJSON(*any);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(base::json::Encode(*back, {.EscapeHTML = false, .SortKeys = true}).value(), c.written);
  }
}

TEST(JSONValue, ReadingStopsAtItsDepth) {
  auto nested = [](int levels) {
    return base::json::Parse(std::string(levels, '[') + std::string(levels, ']'), 1 << 12).value();
  };
  EXPECT_TRUE(JSONValueFrom(nested(MaxJSONValueDepth)).has_value());
  EXPECT_FALSE(JSONValueFrom(nested(MaxJSONValueDepth + 1)).has_value());
  EXPECT_FALSE(AnyJSONFrom(nested(MaxJSONValueDepth + 1)).has_value());
}

}  // namespace
}  // namespace cucore
