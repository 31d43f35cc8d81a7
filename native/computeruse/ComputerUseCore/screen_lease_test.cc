#include "native/computeruse/ComputerUseCore/screen_lease.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <variant>

namespace cucore {
namespace {

constexpr int64_t Now = 1'700'000'000'000;

ScreenCommand startCmd(std::string session = "s1", int64_t generation = 1) {
  return ScreenCommand{.Type = std::string(LiveStartType),
                       .RequestID = "req-1",
                       .SessionID = std::move(session),
                       .MachineID = "mac_1",
                       .Generation = generation,
                       .Room = "room_1",
                       .URL = "wss://media.example.com/rtc",
                       .Token = std::string(40, 't'),
                       .PublisherIdentity = "publisher_1",
                       .ExpiresAtMS = Now + 30'000};
}

using Outcome = std::variant<std::monostate, LeaseError>;  // monostate: valid

TEST(ValidateStart, TestsInOrderWithTheURLLast) {
  struct Case {
    std::string name;
    std::function<void(ScreenCommand&)> edit;
    Outcome want;
  } cases[] = {
      {"valid", [](ScreenCommand&) {}, {}},
      {"renew type", [](ScreenCommand& c) { c.Type = std::string(LiveRenewType); }, LeaseError::InvalidCommand},
      {"id of 160 bytes", [](ScreenCommand& c) { c.SessionID = std::string(160, 'a'); }, {}},
      {"id of 161 bytes", [](ScreenCommand& c) { c.SessionID = std::string(161, 'a'); }, LeaseError::InvalidCommand},
      {"empty id", [](ScreenCommand& c) { c.SessionID = ""; }, LeaseError::InvalidCommand},
      {"id with a dot", [](ScreenCommand& c) { c.Room = "room.1"; }, LeaseError::InvalidCommand},
      {"id with a space", [](ScreenCommand& c) { c.RequestID = "req 1"; }, LeaseError::InvalidCommand},
      {"id with e acute", [](ScreenCommand& c) { c.PublisherIdentity = "caf\xC3\xA9"; }, LeaseError::InvalidCommand},
      {"no machine id", [](ScreenCommand& c) { c.MachineID.reset(); }, LeaseError::InvalidCommand},
      {"all id characters", [](ScreenCommand& c) { c.MachineID = "AZaz09_-"; }, {}},
      {"generation 0", [](ScreenCommand& c) { c.Generation = 0; }, LeaseError::InvalidCommand},
      {"expiry now + 60000", [](ScreenCommand& c) { c.ExpiresAtMS = Now + 60'000; }, {}},
      {"expiry now + 60001", [](ScreenCommand& c) { c.ExpiresAtMS = Now + 60'001; }, LeaseError::InvalidCommand},
      {"expiry now", [](ScreenCommand& c) { c.ExpiresAtMS = Now; }, LeaseError::InvalidCommand},
      {"no expiry", [](ScreenCommand& c) { c.ExpiresAtMS.reset(); }, LeaseError::InvalidCommand},
      {"token of 19 bytes", [](ScreenCommand& c) { c.Token = std::string(19, 't'); }, LeaseError::InvalidCommand},
      {"token of 20 bytes", [](ScreenCommand& c) { c.Token = std::string(20, 't'); }, {}},
      {"token of 16384 bytes", [](ScreenCommand& c) { c.Token = std::string(16384, 't'); }, {}},
      {"token of 16385 bytes", [](ScreenCommand& c) { c.Token = std::string(16385, 't'); },
       LeaseError::InvalidCommand},
      {"token of 10 two-byte characters",
       [](ScreenCommand& c) {
         c.Token = "";
         for (int i = 0; i < 10; ++i) *c.Token += "\xC3\xA9";
       },
       {}},
      {"no token", [](ScreenCommand& c) { c.Token.reset(); }, LeaseError::InvalidCommand},
      {"port and path", [](ScreenCommand& c) { c.URL = "wss://media.example.com:7443/rtc/v1"; }, {}},
      {"IPv6 host", [](ScreenCommand& c) { c.URL = "wss://[::1]:443"; }, {}},
      {"no url", [](ScreenCommand& c) { c.URL.reset(); }, LeaseError::InvalidEndpoint},
      {"ws", [](ScreenCommand& c) { c.URL = "ws://media.example.com"; }, LeaseError::InvalidEndpoint},
      {"WSS", [](ScreenCommand& c) { c.URL = "WSS://media.example.com"; }, LeaseError::InvalidEndpoint},
      {"user", [](ScreenCommand& c) { c.URL = "wss://user@media.example.com"; }, LeaseError::InvalidEndpoint},
      {"password", [](ScreenCommand& c) { c.URL = "wss://:pw@media.example.com"; }, LeaseError::InvalidEndpoint},
      {"bare query", [](ScreenCommand& c) { c.URL = "wss://media.example.com?"; }, LeaseError::InvalidEndpoint},
      {"query", [](ScreenCommand& c) { c.URL = "wss://media.example.com/?a=1"; }, LeaseError::InvalidEndpoint},
      {"bare fragment", [](ScreenCommand& c) { c.URL = "wss://media.example.com#"; }, LeaseError::InvalidEndpoint},
      {"empty host", [](ScreenCommand& c) { c.URL = "wss:///path"; }, LeaseError::InvalidEndpoint},
      {"no authority", [](ScreenCommand& c) { c.URL = "wss:media.example.com"; }, LeaseError::InvalidEndpoint},
      {"not a URL", [](ScreenCommand& c) { c.URL = "wss://media example.com"; }, LeaseError::InvalidEndpoint},
      {"relative", [](ScreenCommand& c) { c.URL = "/rtc"; }, LeaseError::InvalidEndpoint},
      {"bad room and bad url",
       [](ScreenCommand& c) {
         c.Room = "room.1";
         c.URL = "ws://x";
       },
       LeaseError::InvalidCommand},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenCommand cmd = startCmd();
    c.edit(cmd);
    auto got = ValidateStart(cmd, Now);
    if (std::holds_alternative<std::monostate>(c.want)) {
      EXPECT_TRUE(got.has_value()) << LeaseErrorWord(got.error());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(LeaseErrorWord(got.error()), LeaseErrorWord(std::get<LeaseError>(c.want)));
    }
  }
}

TEST(ValidateStart, ExpiryWindowAtTheEndsOfTheClock) {
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t now, expires;
    bool ok;
  } cases[] = {
      {max - 60'000, max, true},
      {max, max, false},
      {min, max, false},
      {min, min + 60'000, true},
      {-1, max, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.now) + " " + std::to_string(c.expires));
    ScreenCommand cmd = startCmd();
    cmd.ExpiresAtMS = c.expires;
    EXPECT_EQ(ValidateStart(cmd, c.now).has_value(), c.ok);
  }
}

TEST(ValidID, OverBytes) {
  EXPECT_TRUE(ValidID(std::optional<std::string>("a-Z_9")));
  EXPECT_FALSE(ValidID(std::optional<std::string>()));
  EXPECT_FALSE(ValidID(std::string_view("a\0b", 3)));
  EXPECT_FALSE(ValidID(std::string_view("\xEF\xBC\xA1")));  // fullwidth A
}

enum class Op { Start, Renew, Stop, End };

struct Step {
  Op op;
  ScreenCommand cmd;
  int64_t now = Now;
  double mono = 100;
  std::variant<LeaseActionKind, LeaseError> want = LeaseActionKind::None;
  std::string note;
};

std::string stepName(const Step& s) {
  static const char* ops[] = {"start", "renew", "stop", "end"};
  return std::string(ops[int(s.op)]) + " " + s.cmd.SessionID + "/" + std::to_string(s.cmd.Generation) + " " + s.note;
}

// Runs the steps in order, checking each answer, that a refusal leaves the
// lease exactly as it was and that no retired generation ever goes down.
void runSteps(Lease& lease, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    SCOPED_TRACE(stepName(s));
    const auto activeBefore = lease.Active();
    const double deadlineBefore = lease.Deadline();
    const auto retiredBefore = lease.Retired();
    LeaseStep got = LeaseAction{};
    switch (s.op) {
      case Op::Start: got = lease.Start(s.cmd, std::nullopt, s.now, s.mono); break;
      case Op::Renew: got = lease.Renew(s.cmd, s.now, s.mono); break;
      case Op::Stop: got = lease.Revoke(s.cmd); break;
      case Op::End: lease.End(); break;
    }
    if (auto* err = std::get_if<LeaseError>(&s.want)) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(LeaseErrorWord(got.error()), LeaseErrorWord(*err));
      EXPECT_EQ(lease.Active(), activeBefore);
      EXPECT_EQ(lease.Deadline(), deadlineBefore);
      EXPECT_EQ(lease.Retired(), retiredBefore);
    } else {
      ASSERT_TRUE(got.has_value()) << LeaseErrorWord(got.error());
      EXPECT_EQ(got->Kind, std::get<LeaseActionKind>(s.want));
      if (got->Kind == LeaseActionKind::Publish) {
        EXPECT_EQ(got->Command, s.cmd);
      }
    }
    for (const auto& [session, gen] : retiredBefore) {
      ASSERT_TRUE(lease.Retired().contains(session));
      EXPECT_GE(lease.Retired().at(session), gen);
    }
  }
}

ScreenCommand withType(ScreenCommand c, std::string_view type) {
  c.Type = std::string(type);
  return c;
}
ScreenCommand stopCmd(std::string session, int64_t generation) {
  return ScreenCommand{.Type = std::string(LiveStopType), .SessionID = std::move(session), .Generation = generation};
}
ScreenCommand renewCmd(int64_t expires, std::string session = "s1", int64_t generation = 1) {
  ScreenCommand c = withType(startCmd(std::move(session), generation), LiveRenewType);
  c.ExpiresAtMS = expires;
  c.URL.reset();
  c.Token.reset();
  return c;
}

TEST(Lease, TheSameStartTwiceKeepsTheFirstDeadline) {
  Lease lease;
  ScreenCommand s = startCmd();
  runSteps(lease, {{Op::Start, s, Now, 100, LeaseActionKind::Publish}});
  EXPECT_DOUBLE_EQ(lease.Deadline(), 130);
  runSteps(lease, {{Op::Start, s, Now + 5'000, 105, LeaseActionKind::Same}});
  EXPECT_DOUBLE_EQ(lease.Deadline(), 130);
  EXPECT_EQ(lease.Active(), s);
}

TEST(Lease, StepsAndRefusals) {
  struct Scenario {
    std::string name;
    std::vector<Step> steps;
    std::function<void(const Lease&)> check;
  };
  ScreenCommand other = startCmd("s2", 1);
  ScreenCommand otherRequest = startCmd();
  otherRequest.RequestID = "req-2";
  ScreenCommand otherRoom = renewCmd(Now + 40'000);
  otherRoom.Room = "room_2";
  ScreenCommand noRoom = renewCmd(Now + 40'000);
  noRoom.Room.reset();
  Scenario scenarios[] = {
      {"a stop before its start",
       {{Op::Stop, stopCmd("s1", 2), Now, 100, LeaseActionKind::None},
        {Op::Start, startCmd("s1", 2), Now, 100, LeaseError::StaleGeneration},
        {Op::Start, startCmd("s1", 1), Now, 100, LeaseError::StaleGeneration},
        {Op::Start, startCmd("s1", 3), Now, 100, LeaseActionKind::Publish}},
       [](const Lease& l) { EXPECT_EQ(l.Retired().at("s1"), 2); }},
      {"a lower stop retires its generation while the stream goes on",
       {{Op::Start, startCmd("s1", 3), Now, 100, LeaseActionKind::Publish},
        {Op::Stop, stopCmd("s1", 2), Now, 101, LeaseActionKind::None},
        {Op::Stop, stopCmd("s2", 9), Now, 101, LeaseActionKind::None}},
       [](const Lease& l) {
         ASSERT_TRUE(l.Active().has_value());
         EXPECT_EQ(l.Active()->Generation, 3);
         EXPECT_EQ(l.Retired().at("s1"), 2);
         EXPECT_EQ(l.Retired().at("s2"), 9);
       }},
      {"a stop of the stream, then its start again",
       {{Op::Start, startCmd("s1", 3), Now, 100, LeaseActionKind::Publish},
        {Op::Stop, stopCmd("s1", 5), Now, 101, LeaseActionKind::Stop},
        {Op::Stop, stopCmd("s1", 4), Now, 101, LeaseActionKind::None},
        {Op::Start, startCmd("s1", 5), Now, 102, LeaseError::StaleGeneration},
        {Op::Stop, stopCmd("s1", 0), Now, 102, LeaseError::InvalidCommand},
        {Op::Stop, stopCmd("s1", -3), Now, 102, LeaseError::InvalidCommand}},
       [](const Lease& l) {
         EXPECT_FALSE(l.Active().has_value());
         EXPECT_EQ(l.Deadline(), 0);
         EXPECT_EQ(l.Retired().at("s1"), 5);
       }},
      {"a stream that ended cannot start again",
       {{Op::Start, startCmd(), Now, 100, LeaseActionKind::Publish},
        {Op::End, startCmd()},
        {Op::Start, startCmd(), Now, 100, LeaseError::StaleGeneration},
        {Op::Start, startCmd("s1", 2), Now, 100, LeaseActionKind::Publish}},
       [](const Lease& l) { EXPECT_EQ(l.Retired().at("s1"), 1); }},
      {"one stream at a time",
       {{Op::Start, startCmd(), Now, 100, LeaseActionKind::Publish},
        {Op::Start, other, Now, 100, LeaseError::Busy},
        {Op::Start, otherRequest, Now, 100, LeaseError::Busy},
        {Op::Start, startCmd("s1", 2), Now, 100, LeaseError::Busy},
        {Op::Start, withType(startCmd(), LiveRenewType), Now, 100, LeaseError::InvalidCommand}},
       [](const Lease& l) { EXPECT_EQ(l.Active(), startCmd()); }},
      {"renewals never shorten the lease",
       {{Op::Start, startCmd(), Now, 100, LeaseActionKind::Publish},
        {Op::Renew, renewCmd(Now + 20'000), Now + 10'000, 110, LeaseActionKind::None},
        {Op::Renew, renewCmd(Now + 30'000), Now + 10'000, 110, LeaseActionKind::None},
        {Op::Renew, renewCmd(Now + 60'000), Now + 20'000, 120, LeaseActionKind::None},
        {Op::Renew, renewCmd(Now + 50'000), Now + 30'000, 130, LeaseActionKind::None}},
       [](const Lease& l) {
         EXPECT_DOUBLE_EQ(l.Deadline(), 160);
         EXPECT_EQ(l.Active()->ExpiresAtMS, Now + 60'000);
       }},
      {"a renew must match a live lease",
       {{Op::Renew, renewCmd(Now + 40'000), Now, 100, LeaseError::StaleLease},
        {Op::Start, startCmd(), Now, 100, LeaseActionKind::Publish},
        {Op::Renew, otherRoom, Now, 100, LeaseError::StaleLease},
        {Op::Renew, noRoom, Now, 100, LeaseError::StaleLease},
        {Op::Renew, renewCmd(Now + 40'000, "s1", 2), Now, 100, LeaseError::StaleLease},
        {Op::Renew, renewCmd(Now + 40'000, "s2", 1), Now, 100, LeaseError::StaleLease},
        {Op::Renew, renewCmd(Now + 60'001), Now, 100, LeaseError::StaleLease},
        {Op::Renew, renewCmd(Now), Now, 100, LeaseError::StaleLease},
        {Op::Renew, withType(renewCmd(Now + 40'000), "anything"), Now, 100, LeaseActionKind::None}},
       [](const Lease& l) { EXPECT_DOUBLE_EQ(l.Deadline(), 140); }},
      {"a renew after the deadline, before any teardown",
       {{Op::Start, startCmd(), Now, 100, LeaseActionKind::Publish},
        {Op::Renew, renewCmd(Now + 60'000), Now + 30'000, 130, LeaseError::StaleLease},
        {Op::Renew, renewCmd(Now + 60'000), Now + 29'000, 130.5, LeaseError::StaleLease}},
       [](const Lease& l) {
         EXPECT_TRUE(l.Active().has_value());
         EXPECT_TRUE(l.Expired(130));
       }},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    Lease lease;
    runSteps(lease, sc.steps);
    sc.check(lease);
  }
}

TEST(Lease, ExpiresOnTheMonotonicClock) {
  Lease lease;
  EXPECT_FALSE(lease.Expired(1e9));
  // The wall clock jumping does not move a deadline already set.
  ASSERT_TRUE(lease.Start(startCmd(), std::nullopt, Now, 50.25).has_value());
  EXPECT_FALSE(lease.Expired(80.24));
  EXPECT_TRUE(lease.Expired(80.25));
  lease.End();
  EXPECT_FALSE(lease.Expired(1e9));
  lease.End();  // nothing active: nothing happens
  EXPECT_EQ(lease.Retired().at("s1"), 1);
}

TEST(Lease, MachineIDWhenGiven) {
  Lease lease;
  auto refused = lease.Start(startCmd(), std::string("mac_2"), Now, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), LeaseError::InvalidCommand);
  EXPECT_FALSE(lease.Active().has_value());
  EXPECT_TRUE(lease.Start(startCmd(), std::string("mac_1"), Now, 1).has_value());
}

TEST(LiveResult, OkForEachCommandAndLeaseAnswer) {
  using K = LeaseActionKind;
  struct Case {
    std::string_view type;
    std::optional<K> action;
    bool startOK;
    bool want;
  } cases[] = {
      {LiveStartType, K::Publish, true, true},   {LiveStartType, K::Publish, false, false},
      {LiveStartType, K::Same, true, true},      {LiveStartType, K::Same, false, false},
      {LiveStartType, std::nullopt, true, false}, {LiveRenewType, K::None, false, true},
      {LiveRenewType, std::nullopt, true, false}, {LiveStopType, K::Stop, false, true},
      {LiveStopType, K::None, false, true},       {LiveStopType, std::nullopt, true, false},
      {"screen_live_pause", K::None, true, false}, {"", K::Publish, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.action ? int(*c.action) : -1));
    EXPECT_EQ(LiveResultOK(c.type, c.action, c.startOK), c.want);
  }
}

}  // namespace
}  // namespace cucore
