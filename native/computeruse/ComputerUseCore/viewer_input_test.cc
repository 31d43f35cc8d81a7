#include "native/computeruse/ComputerUseCore/viewer_input.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "native/computeruse/ComputerUseCore/command.h"
#include "native/computeruse/ComputerUseCore/host_line.h"

namespace cucore {
namespace {

constexpr std::string_view Viewer = "viewer_4f2a";

std::optional<ViewerInput> parse(std::string_view payload) { return ParseViewerInput(Viewer, InputTopic, payload); }

// {"id":"a1","lease_id":"ppp…"} of exactly n bytes.
std::string paddedPayload(size_t n) {
  std::string head = R"({"id":"a1","lease_id":")";
  return head + std::string(n - head.size() - 2, 'p') + "\"}";
}

TEST(ViewerInput, ReadsAValidPayload) {
  struct Case {
    std::string payload;
    ViewerInput want;
  } cases[] = {
      {R"({"id":"a1","heartbeat":true})", {.ID = "a1", .Heartbeat = true}},
      {R"({"id":"","packet":null,"epoch":null,"lease_id":null,"heartbeat":null,"other":[1]})", {.ID = ""}},
      {R"({"id":"k/1","packet":{"input":{"type":"key"}},"epoch":18446744073709551615,"lease_id":"L1"})",
       {.ID = "k/1",
        .Packet = AnyJSON{R"({"input":{"type":"key"}})"},
        .Epoch = 18446744073709551615u,
        .LeaseID = "L1"}},
      {R"({"id":"z","epoch":0,"packet":false,"heartbeat":false})",
       {.ID = "z", .Packet = AnyJSON{"false"}, .Epoch = 0, .Heartbeat = false}},
      {paddedPayload(MaxViewerPayload), {.ID = "a1", .LeaseID = std::string(MaxViewerPayload - 25, 'p')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 100));
    auto got = parse(c.payload);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  // The sender's identity need only begin as a viewer's.
  EXPECT_TRUE(ParseViewerInput("viewer_", InputTopic, R"({"id":"a"})").has_value());
  EXPECT_TRUE(ParseViewerInput("viewer_a.b c", InputTopic, R"({"id":"a"})").has_value());
}

TEST(ViewerInput, DropsWhatItMustNotRead) {
  const std::string ok = R"({"id":"a1"})";
  struct Case {
    std::string name;
    std::string identity;
    std::optional<std::string_view> topic;
    std::string payload;
  } cases[] = {
      {"no topic", std::string(Viewer), std::nullopt, ok},
      {"acknowledgement topic", std::string(Viewer), InputAckTopic, ok},
      {"topic in capitals", std::string(Viewer), "QEV.INPUT.V1", ok},
      {"not a viewer", "publisher_1", InputTopic, ok},
      {"viewer in capitals", "Viewer_1", InputTopic, ok},
      {"16385 bytes", std::string(Viewer), InputTopic, paddedPayload(MaxViewerPayload + 1)},
      {"not JSON", std::string(Viewer), InputTopic, "id=a1"},
      {"an array", std::string(Viewer), InputTopic, R"([{"id":"a1"}])"},
      {"two values", std::string(Viewer), InputTopic, R"({"id":"a1"} {"id":"a2"})"},
      {"no id", std::string(Viewer), InputTopic, R"({"heartbeat":true})"},
      {"null id", std::string(Viewer), InputTopic, R"({"id":null})"},
      {"numeric id", std::string(Viewer), InputTopic, R"({"id":7})"},
      {"41-character id", std::string(Viewer), InputTopic, R"({"id":")" + std::string(41, 'x') + "\"}"},
      {"epoch -1", std::string(Viewer), InputTopic, R"({"id":"a1","epoch":-1})"},
      {"fractional epoch", std::string(Viewer), InputTopic, R"({"id":"a1","epoch":1.5})"},
      {"epoch beyond 64 bits", std::string(Viewer), InputTopic, R"({"id":"a1","epoch":18446744073709551616})"},
      {"epoch as text", std::string(Viewer), InputTopic, R"({"id":"a1","epoch":"1"})"},
      {"numeric lease", std::string(Viewer), InputTopic, R"({"id":"a1","lease_id":1})"},
      {"heartbeat as text", std::string(Viewer), InputTopic, R"({"id":"a1","heartbeat":"true"})"},
      {"number out of range in the packet", std::string(Viewer), InputTopic, R"({"id":"a1","packet":[1e999]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseViewerInput(c.identity, c.topic, c.payload).has_value());
  }
}

std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(ViewerInput, IDsCountUserPerceivedCharacters) {
  struct Unit {
    std::string name;
    std::string text;
    int clusters;
  } units[] = {
      {"ASCII", "a", 1},
      {"e and a combining acute", "e\xCC\x81", 1},
      {"a flag", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 1},
      {"a family",
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6",
       1},
      {"a Hangul syllable in jamo", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 1},
      {"CR LF", "\r\n", 1},
      {"a mix", "a\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7" "e\xCC\x81", 3},
  };
  for (const auto& u : units) {
    SCOPED_TRACE(u.name);
    for (int n : {40, 41}) {
      SCOPED_TRACE(n);
      // n clusters: the unit as often as it fits, then ASCII letters.
      std::string id = repeat(u.text, n / u.clusters) + std::string(n % u.clusters, 'x');
      EXPECT_EQ(CountCharacters(id, 100), size_t(n));
      base::json::Value payload = {{"id", id}};
      auto got = parse(base::json::Encode(payload).value());
      ASSERT_EQ(got.has_value(), n == 40);
      if (got) {
        EXPECT_EQ(got->ID, id);
      }
    }
  }
  // Counting stops once past the limit.
  EXPECT_EQ(CountCharacters(std::string(1000, 'a'), 40), 41u);
  EXPECT_EQ(CountCharacters("", 40), 0u);
}

std::string nestedArrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }
std::string nestedObjects(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += R"({"a":)";
  s += "0";
  for (int i = 0; i < levels; ++i) s += "}";
  return s;
}

TEST(ViewerInput, DropsAPacketNestedTooDeep) {
  struct Case {
    std::string name;
    std::string packet;
    bool read;
  } cases[] = {
      {"64 arrays", nestedArrays(MaxViewerPacketDepth), true},
      {"64 objects", nestedObjects(MaxViewerPacketDepth), true},
      {"65 arrays", nestedArrays(MaxViewerPacketDepth + 1), false},
      {"65 objects", nestedObjects(MaxViewerPacketDepth + 1), false},
      {"8000 arrays", nestedArrays(8000), false},
      {"brackets in strings", R"({"s":")" + std::string(500, '[') + R"(\"[{","t":"\\"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string payload = R"({"id":"d","packet":)" + c.packet + "}";
    ASSERT_LE(payload.size(), MaxViewerPayload);
    auto got = parse(payload);
    ASSERT_EQ(got.has_value(), c.read);
    if (!got) continue;
    auto line = ScreenInputLine(ScreenInputFor("i1", std::string(Viewer), *got, {}));
    auto v = nlohmann::json::parse(line);
    EXPECT_EQ(v["message"]["packet"], nlohmann::json::parse(c.packet));
  }
  // Unknown members count as well: the whole payload is measured.
  EXPECT_FALSE(parse(R"({"id":"d","x":)" + nestedArrays(8000) + "}").has_value());
}

// Every object's members in byte order of their keys.
bool sortedEverywhere(const base::json::Value& v) {
  if (v.is_array()) {
    for (const auto& e : v) {
      if (!sortedEverywhere(e)) return false;
    }
  }
  if (v.is_object()) {
    std::string last;
    bool first = true;
    for (const auto& [k, e] : v.items()) {
      if (!first && !(last < k)) return false;
      if (!sortedEverywhere(e)) return false;
      last = k;
      first = false;
    }
  }
  return true;
}

TEST(ViewerInput, PacketsReachAPlainReaderAsEqualValues) {
  const std::string packets[] = {
      R"({"z":{"y":[[],{},[{"x":null}]],"b":false},"input":{"type":"key","key":"a/b","mods":["shift"]},)"
      R"("n":[1,-2,3.25,18446744073709551615,-9223372036854775808,9223372036854775808,1e300,0,-0.5],)"
      R"("s":"\u00e9\ud83d\ude00 \"q\" \\ \/ \n\t\u0001 \u2028 </script> &amp;","sig":"AAE="})",
      "18446744073709551615",
      "-7",
      R"("just text")",
      "[]",
      "true",
      "  [ 1 , { \"b\" : 2 , \"a\" : 1 } ]  ",
  };
  for (const auto& p : packets) {
    SCOPED_TRACE(p);
    auto in = parse(R"({"id":"r","packet":)" + p + "}");
    ASSERT_TRUE(in.has_value());
    std::string line = ScreenInputLine(ScreenInputFor("i9", std::string(Viewer), *in, {640, 480}));
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // A plain reader sees the same value, integers as integers.
    auto plain = nlohmann::json::parse(line);
    EXPECT_EQ(plain["message"]["packet"].dump(), nlohmann::json::parse(p).dump());
    auto ordered = base::json::Parse(line, MaxPipeLine).value();
    EXPECT_TRUE(sortedEverywhere(ordered));
    EXPECT_FALSE(ordered["message"]["packet"].is_string() && !nlohmann::json::parse(p).is_string());
  }
  // "/" stays as it is in the line.
  auto in = parse(R"({"id":"r","packet":{"u":"a\/b"}})");
  ASSERT_TRUE(in.has_value());
  EXPECT_NE(ScreenInputLine(ScreenInputFor("i1", "viewer_x", *in, {})).find(R"("u":"a/b")"), std::string::npos);
}

TEST(ViewerInput, FrameDimensions) {
  const ViewerInput pointer{.ID = "p", .Packet = AnyJSON{R"({"input":{"type":"pointer","x":1}})"}};
  const ViewerInput wheel{.ID = "w", .Packet = AnyJSON{R"({"sig":"x","input":{"type":"wheel"}})"}};
  const ViewerInput key{.ID = "k", .Packet = AnyJSON{R"({"input":{"type":"key"}})"}};
  const ViewerInput oddShape{.ID = "o", .Packet = AnyJSON{R"({"input":"pointer"})"}};
  const ViewerInput none{.ID = "n"};
  using Size = std::optional<FrameSize>;
  struct Case {
    std::string name;
    const ViewerInput& in;
    std::optional<int32_t> w, h;
    Size want;
  } cases[] = {
      {"pointer with a size", pointer, 1920, 1080, FrameSize{1920, 1080}},
      {"largest size", key, 16384, 16384, FrameSize{16384, 16384}},
      {"smallest size", wheel, 1, 1, FrameSize{1, 1}},
      {"pointer without a size", pointer, std::nullopt, std::nullopt, std::nullopt},
      {"pointer with only a width", pointer, 1920, std::nullopt, std::nullopt},
      {"pointer at 0 x 0", pointer, 0, 0, std::nullopt},
      {"pointer too wide", pointer, 16385, 1080, std::nullopt},
      {"wheel with a negative height", wheel, 800, -1, std::nullopt},
      {"key without a size", key, std::nullopt, std::nullopt, FrameSize{0, 0}},
      {"key too wide", key, 16385, 10, FrameSize{0, 0}},
      {"packet of another shape", oddShape, 0, 0, FrameSize{0, 0}},
      {"no packet", none, std::nullopt, std::nullopt, FrameSize{0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.in.FrameDimensions(c.w, c.h), c.want);
  }
}

TEST(ViewerInput, TheHostMessageCopiesWhatThereIs) {
  auto beat = parse(R"({"id":"a1","heartbeat":true})");
  ASSERT_TRUE(beat.has_value());
  EXPECT_EQ(ScreenInputLine(ScreenInputFor("i1", "viewer_a", *beat, {0, 0})),
            R"({"id":"i1","message":{"event":{"type":"heartbeat"},"height":0,"identity":"viewer_a","width":0},)"
            R"("type":"screen_input"})"
            "\n");
  auto full = parse(R"({"id":"a2","heartbeat":false,"epoch":4,"lease_id":"L","packet":{"input":{"type":"key"}}})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(ScreenInputLine(ScreenInputFor("i2", "viewer_a", *full, {800, 600})),
            R"({"id":"i2","message":{"epoch":4,"height":600,"identity":"viewer_a","lease_id":"L",)"
            R"("packet":{"input":{"type":"key"}},"width":800},"type":"screen_input"})"
            "\n");
}

TEST(InputAck, CodeOnlyWithARefusal) {
  struct Case {
    InputAck ack;
    std::string_view want;
  } cases[] = {
      {InputAckFor("a1", true, std::nullopt), R"({"id":"a1","ok":true})"},
      {InputAckFor("a1", true, "control_not_current"), R"({"id":"a1","ok":true})"},
      {InputAckFor("a1", false, "control_not_current"), R"({"id":"a1","ok":false,"code":"control_not_current"})"},
      {InputAckFor("a1", false, std::nullopt), R"({"id":"a1","ok":false})"},
      {InputAckFor("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", false, std::string(GeometryPendingCode)),
       "{\"id\":\"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\",\"ok\":false,\"code\":\"geometry_pending\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(AckPayload(c.ack), std::string(c.want));
  }
}

TEST(ViewerGrant, FromAScreenViewerLine) {
  const PipeLine base{.Type = "screen_viewer",
                      .SessionID = "s1",
                      .Generation = 4,
                      .Identity = "viewer_ab-1_Z",
                      .ViewerName = "Ann's phone"};
  struct Case {
    std::string name;
    std::function<void(PipeLine&)> edit;
    std::optional<ViewerGrant> want;
  } cases[] = {
      {"a viewer", [](PipeLine&) {}, ViewerGrant{"s1", 4, "viewer_ab-1_Z"}},
      {"a withdrawal",
       [](PipeLine& l) {
         l.Identity = "";
         l.ViewerName = "";
       },
       ViewerGrant{"s1", 4, ""}},
      {"identity of 160 bytes", [](PipeLine& l) { l.Identity = "viewer_" + std::string(153, 'v'); },
       ViewerGrant{"s1", 4, "viewer_" + std::string(153, 'v')}},
      {"identity of 161 bytes", [](PipeLine& l) { l.Identity = "viewer_" + std::string(154, 'v'); }, std::nullopt},
      {"another type", [](PipeLine& l) { l.Type = "screen_viewers"; }, std::nullopt},
      {"generation 0", [](PipeLine& l) { l.Generation = 0; }, std::nullopt},
      {"no generation", [](PipeLine& l) { l.Generation.reset(); }, std::nullopt},
      {"no identity", [](PipeLine& l) { l.Identity.reset(); }, std::nullopt},
      {"not a viewer", [](PipeLine& l) { l.Identity = "publisher_1"; }, std::nullopt},
      {"a dot", [](PipeLine& l) { l.Identity = "viewer_a.b"; }, std::nullopt},
      {"a space", [](PipeLine& l) { l.Identity = "viewer_a b"; }, std::nullopt},
      {"bad session", [](PipeLine& l) { l.SessionID = "s.1"; }, std::nullopt},
      {"no session", [](PipeLine& l) { l.SessionID.reset(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeLine l = base;
    c.edit(l);
    EXPECT_EQ(ViewerGrantFrom(l), c.want);
  }
}

TEST(ViewerGrant, AppliesToItsStreamOnly) {
  const ViewerGrant g{"s1", 3, "viewer_a"};
  EXPECT_TRUE(Applies(g, {.Type = "screen_live_start", .SessionID = "s1", .Generation = 3}));
  EXPECT_FALSE(Applies(g, {.Type = "screen_live_start", .SessionID = "s1", .Generation = 4}));
  EXPECT_FALSE(Applies(g, {.Type = "screen_live_start", .SessionID = "s2", .Generation = 3}));
}

}  // namespace
}  // namespace cucore
