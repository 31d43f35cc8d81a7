#include "internal/obs/log.h"

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/net/http.h"
#include "base/text.h"
#include "base/net/unix_socket.h"
#include "internal/obs/log_capture.h"
#include "internal/obs/redact.h"

namespace ostrel::obs {
namespace {

using nlohmann::json;

// The log capture shared by every module's tests.
using MemWriter = testing::LogCapture;

struct Fixture : ::testing::Test {
  std::shared_ptr<MemWriter> mem = std::make_shared<MemWriter>();
  base::FakeClock clock{base::TimePoint(std::chrono::nanoseconds(1'700'000'000'123'450'000))};
  Logger log = New(mem, Level::Info, &clock);

  json Only() {
    auto l = mem->Lines();
    EXPECT_EQ(l.size(), 1u);
    if (l.empty()) return json();
    EXPECT_TRUE(l[0].ends_with("}\n"));
    EXPECT_EQ(l[0].find('\n'), l[0].size() - 1) << "one line per record";
    return json::parse(l[0]);
  }
};

using LogTest = Fixture;

TEST_F(LogTest, RecordIsFilteredAsDocumented) {
  log.Info("connect failed", {{"path", "/etc/x"},
                              {"Token", "abc"},
                              {"event", "store"},
                              {"err", base::PathError("open", "/x", base::Errno(EACCES))},
                              {"ms", 12}});
  json j = Only();
  EXPECT_EQ(j.size(), 6u) << j.dump();
  EXPECT_EQ(j["msg"], "connect failed");
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["event"], "store");
  EXPECT_EQ(j["err"], "permission");
  EXPECT_EQ(j["ms"], 12);
  // The keys keep the caller's order after the fixed three.
  auto line = mem->Lines()[0];
  EXPECT_LT(line.find("\"msg\""), line.find("\"event\""));
  EXPECT_LT(line.find("\"event\""), line.find("\"err\""));
  EXPECT_LT(line.find("\"err\""), line.find("\"ms\""));
  EXPECT_TRUE(line.starts_with("{\"time\":\"")) << line;
}

TEST_F(LogTest, MessageWithPathIsReplacedWhole) {
  log.Warn("cannot open /var/db now");
  EXPECT_EQ(Only()["msg"], "[path]");
}

TEST_F(LogTest, TimeIsLocalRFC3339WithOffsetAndTrimmedFraction) {
  log.Info("x");
  const std::string t = Only()["time"];
  int off = 0;
  auto parsed = base::ParseRFC3339(t, &off);
  ASSERT_TRUE(parsed.has_value()) << t;
  EXPECT_EQ(*parsed, clock.Now());
  EXPECT_EQ(off, base::LocalOffset(clock.Now()));
  EXPECT_NE(t.find(".12345"), std::string::npos) << t;
  EXPECT_EQ(t.find(".123450"), std::string::npos) << "trailing zeros are dropped: " << t;
}

TEST_F(LogTest, ValueForms) {
  struct Secretive {
    Value LogValue() const { return Value("[secret]"); }
  };
  const base::TimePoint when = clock.Now();
  log.Info("forms", {{"i", -3},
                     {"u", uint64_t{18446744073709551615ull}},
                     {"f", 2.5},
                     {"b", true},
                     {"d", std::chrono::milliseconds(1500)},
                     {"t", when},
                     {"list", RawJSON{"[\"/a\",\"/b\"]"}},
                     {"cred", Secretive{}},
                     Group("req", {{"path", "/x"}, {"op", "read"}, Group("inner", {{"n", 1}})}),
                     Group("gone", {{"path", "/x"}, {"TOKEN", "t"}}),
                     {"ctl", std::string("a\"b\n\x01\xff\xe2\x80\xa8 <&>")}});
  auto line = mem->Lines().at(0);
  json j = json::parse(line);
  EXPECT_EQ(j["i"], -3);
  EXPECT_EQ(j["u"].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(j["f"], 2.5);
  EXPECT_EQ(j["b"], true);
  EXPECT_EQ(j["d"], 1'500'000'000);
  EXPECT_EQ(j["t"], j["time"]);
  EXPECT_EQ(j["list"], json::array({"/a", "/b"})) << "structured values pass unchanged";
  EXPECT_EQ(j["cred"], "[secret]");
  EXPECT_EQ(j["req"], json::parse(R"({"op":"read","inner":{"n":1}})"));
  EXPECT_FALSE(j.contains("gone")) << "a group without members is not written";
  EXPECT_EQ(j["ctl"], "a\"b\n\x01\xef\xbf\xbd\xe2\x80\xa8 <&>");
  EXPECT_NE(line.find("\\u2028"), std::string::npos);
  EXPECT_NE(line.find("\\ufffd"), std::string::npos);
}

TEST(JSONHandler, EncodesWithoutRedaction) {
  const Attr attrs[] = {{"p", "C:\\x"}, {"e", base::New("boom")}};
  const std::string line = JSONHandler::Encode(
      Record{.Time = base::TimePoint(), .Lvl = Level::Warn, .Message = "m", .Attrs = attrs});
  auto j = json::parse(line);
  EXPECT_EQ(j["p"], "C:\\x");
  EXPECT_EQ(j["e"], "boom");
  EXPECT_EQ(j["level"], "WARN");
}

// The filter in front of a JSON writer redacts while encoding; its line must
// be the one the filter's copied record encodes to.
TEST_F(LogTest, RedactingWhileEncodingMatchesTheFilteredCopy) {
  const std::vector<Attr> attrs = {
      {"event", "store"},
      {"Path", "/etc/x"},
      {"where", "/home/someone"},
      {"key", "sk-abc"},
      {"ref", "lfd_abcdefghijklmnopqrstuvwxyz"},
      {"err", base::PathError("open", "/x", base::Errno(ENOENT))},
      {"ok", base::Error()},
      Group("req", {{"token", "t"}, Group("inner", {{"body", "b"}}), {"n", 1}, {"auth", "Bearer x"}}),
      Group("gone", {{"secret", "s"}, Group("empty", {})}),
      {"raw", RawJSON{"[1,2]"}},
      {"d", std::chrono::milliseconds(3)},
      {"f", 0.5},
      {"u", 7u}};
  log.Log(Level::Warn, "open /tmp/x failed", attrs);
  const std::vector<Attr> filtered = RedactAttrs(attrs);
  const std::string msg = RedactString("open /tmp/x failed");
  const std::string want =
      JSONHandler::Encode(Record{.Time = clock.Now(), .Lvl = Level::Warn, .Message = msg, .Attrs = filtered});
  ASSERT_EQ(mem->Lines().size(), 1u);
  EXPECT_EQ(mem->Lines()[0], want);
  EXPECT_EQ(mem->Lines()[0].find("gone"), std::string::npos);
}

TEST_F(LogTest, LevelIsProcessWideAndSetByLastNew) {
  log.Debug("hidden");
  EXPECT_TRUE(mem->Lines().empty());
  auto other = std::make_shared<MemWriter>();
  Logger dbg = New(other, Level::Debug);
  log.Debug("now shown");
  EXPECT_EQ(mem->Lines().size(), 1u);
  New(other, Level::Error);
  dbg.Warn("hidden");
  log.Error("shown");
  EXPECT_EQ(other->Lines().size(), 0u);
  EXPECT_EQ(json::parse(mem->Lines().back())["level"], "ERROR");
  Discard().Error("nothing");  // a discarding logger never fails
}

TEST_F(LogTest, ConcurrentRecordsNeverInterleave) {
  std::vector<std::jthread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.Info("tick", {{"t", t}, {"i", i}, {"pad", std::string(300, 'x')}});
    });
  ts.clear();
  auto lines = mem->Lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) EXPECT_TRUE(json::accept(l)) << l;
}

TEST(RedactString, Rules) {
  const std::string ref = "lfd_abcdefghijklmnopqrstuvwxyz";
  struct Case {
    std::string in, want;
  } cases[] = {
      {ref, ref},
      {"/" + ref, "[path]"},
      {"lfd_abcdefghijklmnopqrstuvwxy1", "lfd_abcdefghijklmnopqrstuvwxy1"},
      {"C:\\Users", "[path]"},
      {"a/b", "[path]"},
      {"header was Bearer abc", "[redacted]"},
      {"bearer abc", "bearer abc"},
      {"eyJhbGciOiJIUzI1NiJ9", "[redacted]"},
      {std::string(ModelKeyPrefix) + "abc123", "[redacted]"},
      {std::string(PlatformKeyPrefix) + "abc123", "[redacted]"},
      {"plain words", "plain words"},
      {"", ""},
      // Long texts take the other scan.
      {std::string(100, 'x') + "/", "[path]"},
      {std::string(100, 'x') + "\\", "[path]"},
      {std::string(100, 'B') + "Bearer", "[redacted]"},
      {std::string(100, 'B'), std::string(100, 'B')},
      {"Bea" + std::string(80, 'r'), "Bea" + std::string(80, 'r')},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactString(c.in), c.want) << c.in;
  EXPECT_EQ(ModelKeyPrefix.size(), 3u);
  EXPECT_TRUE(ModelKeyPrefix.ends_with('-'));
  EXPECT_EQ(PlatformKeyPrefix.size(), 4u);
  EXPECT_TRUE(PlatformKeyPrefix.ends_with('_'));
}

TEST(RedactAttrs, DroppedNamesInAnyCase) {
  std::vector<Attr> in;
  for (const char* k : {"path", "FILE", "filename", "Dir", "directory", "content", "body", "stdout", "stderr", "argv",
                        "env", "Authorization", "token", "secret", "password", "bookmark", "cookie", "WS_URL"})
    in.push_back({k, 1});
  // Whole names only: near misses of a dropped name's length and first
  // letter stay.
  const std::vector<std::string> kept = {"paths", "", "pats", "tokem", "Secrer", "bookmarx", "authorizatio",
                                         "authorizations"};
  for (const auto& k : kept) in.push_back({k, "x"});
  auto out = RedactAttrs(in);
  ASSERT_EQ(out.size(), kept.size());
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(out[i].Key, kept[i]);
}

TEST_F(LogTest, NamesThatNeedEscapingStayReadable) {
  log.Info("m", {{"we\"ird", 1}, {"tab\tbed", 2}, {"caf\xc3\xa9", 3}, {"plain_name", 4}});
  json j = Only();
  EXPECT_EQ(j["we\"ird"], 1);
  EXPECT_EQ(j["tab\tbed"], 2);
  EXPECT_EQ(j["caf\xc3\xa9"], 3);
  EXPECT_EQ(j["plain_name"], 4);
}

TEST(ObsErrKind, Classification) {
  const base::Error notExist = base::New("file does not exist");
  struct Case {
    const char* name;
    base::Error err;
    std::string_view want;
  } cases[] = {
      {"success", {}, KindOther},
      {"path ENOENT", base::PathError("open", "/x", base::Errno(ENOENT)), KindNotExist},
      {"bare ENOENT", base::Errno(ENOENT), KindNotExist},
      {"path EACCES", base::PathError("open", "/x", base::Errno(EACCES)), KindPermission},
      {"EPERM", base::Errno(EPERM), KindPermission},
      {"path EAGAIN", base::PathError("read", "/x", base::Errno(EAGAIN)), KindTimeout},
      {"syscall EAGAIN", base::SyscallError("flock", base::Errno(EAGAIN)), KindTimeout},
      {"link EBUSY", base::LinkError("rename", "/a", "/b", base::Errno(EBUSY)), KindBusy},
      {"wrapped EAGAIN", base::Wrap(base::Errno(EAGAIN), "lock"), KindBusy},
      {"wrapped ENOENT", base::Wrap(base::Errno(ENOENT), "lookup"), KindOther},
      {"wrapped EACCES", base::Wrap(base::Errno(EACCES), "lookup"), KindOther},
      {"deadline", base::Wrap(base::DeadlineExceeded, "dial"), KindTimeout},
      {"socket deadline", base::Wrap(base::Wrap(base::unixsock::ErrDeadline, "read"), "ipc"), KindTimeout},
      {"http time-out", base::Wrap(base::http::ErrTimeout, "fetch"), KindTimeout},
      {"ETIMEDOUT", base::Errno(ETIMEDOUT), KindTimeout},
      {"ETXTBSY", base::Wrap(base::Errno(ETXTBSY), "exec"), KindBusy},
      {"EDEADLK", base::Errno(EDEADLK), KindLocked},
      {"ENOLCK", base::Wrap(base::Errno(ENOLCK), "x"), KindLocked},
      {"EINVAL", base::Errno(EINVAL), KindInvalid},
      {"EEXIST", base::Errno(EEXIST), KindOther},
      {"plain", notExist, KindOther},
      {"wrapped path", base::Wrap(base::PathError("stat", "/x", base::Errno(ENOENT)), "load"), KindNotExist},
      {"canceled", base::Canceled, KindOther},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrKind(c.err), c.want) << c.name;
  EXPECT_EQ(KindError("read config", base::PathError("open", "/secret/x", base::Errno(EACCES))).message(),
            "read config: permission");
}

TEST(ObsErrKind, AFullDiskIsNamed) {
  struct Case {
    const char* name;
    base::Error err;
    std::string_view kind, text;
  } cases[] = {
      {"path ENOSPC", base::PathError("write", "/x/.pairing-1", base::Errno(ENOSPC)), KindNoSpace, "the disk is full"},
      {"wrapped EDQUOT", base::Wrap(base::Errno(EDQUOT), "sync"), KindNoSpace, "the disk quota is used up"},
      {"kind error keeps it", KindError("write key", base::PathError("write", "/k", base::Errno(ENOSPC))), KindOther,
       "the disk is full"},
      {"EIO", base::PathError("write", "/x", base::Errno(EIO)), KindOther, ""},
      {"success", {}, KindOther, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind != KindOther) {
      EXPECT_EQ(ErrKind(c.err), c.kind);
    }
    EXPECT_EQ(DiskFullText(c.err), c.text);
    EXPECT_EQ(DiskFull(c.err), !c.text.empty());
  }
  // The kind error keeps no path or system text.
  const base::Error k = KindError("write key", base::PathError("write", "/secret/k", base::Errno(ENOSPC)));
  EXPECT_EQ(k.message(), "write key: no_space");
  EXPECT_TRUE(base::Is(k, base::Errno(ENOSPC)));
}

TEST(ObsRef, DigestsAreSixteenHexDigits) {
  const std::string a = Ref("some-reference");
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Ref("some-reference"), a);
  EXPECT_NE(Ref("other"), a);
  // SHA-256("abc") begins ba7816bf8f01cfea.
  EXPECT_EQ(JTIHash("abc"), "ba7816bf8f01cfea");
  EXPECT_NE(Ref("abc"), JTIHash("abc")) << "references are keyed";
}

}  // namespace
}  // namespace ostrel::obs
