#include "cmd/ostrel/pair.h"

#include <cstdio>
#include <deque>

#include <gtest/gtest.h>

#include "base/context.h"
#include "internal/ipc/protocol.h"

namespace ostrel::cmd {
namespace {

namespace json = base::json;

// The visible characters of one drawn line: what lies between the colour
// sequences, counted as characters, not bytes.
size_t visibleWidth(std::string_view line) {
  const std::string_view open = "\x1b[30;47m", close = "\x1b[0m";
  EXPECT_TRUE(line.starts_with(open)) << line;
  EXPECT_TRUE(line.ends_with(close)) << line;
  std::string_view mid = line.substr(open.size(), line.size() - open.size() - close.size());
  size_t n = 0;
  for (unsigned char c : mid) n += (c & 0xC0) != 0x80;
  return n;
}

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

TEST(RenderQR, SmallestVersionWithItsMargins) {
  // A short text fits version 1 (21 modules): 13 lines of 25 characters.
  auto small = RenderQR("https://x.io/p");
  ASSERT_TRUE(small) << small.error().message();
  auto lines = splitLines(*small);
  ASSERT_EQ(lines.size(), 13u);
  for (auto l : lines) EXPECT_EQ(visibleWidth(l), 25u);
  EXPECT_TRUE(small->ends_with("\x1b[0m\n"));
  // The top margin is two light rows: the first line is all spaces; the
  // finder pattern's top row follows in the second line, upper halves dark
  // from column 2 (after the two light margin columns).
  EXPECT_EQ(lines[0], "\x1b[30;47m" + std::string(25, ' ') + "\x1b[0m");
  EXPECT_TRUE(lines[1].substr(8).starts_with("  \u2588")) << lines[1];
  // The last line holds row 20 in its upper half and the margin below it.
  EXPECT_EQ(lines[12].find("\u2584"), std::string_view::npos) << "the last line has no lower-half modules";

  // A longer link takes a larger version: size + 4 columns, (size + 4) / 2 lines rounded up.
  auto larger = RenderQR(std::string(120, 'a'));
  ASSERT_TRUE(larger);
  auto big = splitLines(*larger);
  size_t width = visibleWidth(big[0]);
  EXPECT_GT(width, 25u);
  EXPECT_EQ(big.size(), (width - 4 + 1) / 2 + 2);
}

TEST(RenderQR, TooLongForACode) {
  EXPECT_FALSE(RenderQR(std::string(3000, 'x')));
}

service::Pairing pairing(std::string state) {
  return service::Pairing{.ID = "pr_1",
                          .State = std::move(state),
                          .Link = "https://x.example/p/abc",
                          .VerificationCode = "123-456",
                          .ExpiresAt = "2026-01-02T03:04:05Z"};
}

std::string offerText(const service::Pairing& p, bool qr) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = ::open_memstream(&buf, &len);
  PrintPairingOffer(f, p, qr);
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

TEST(PairingOffer, TextsDrawingOnlyWhenAskedAndCleaned) {
  auto p = pairing("pending");
  std::string plain = offerText(p, false);
  std::string clock = LocalClock(p.ExpiresAt);
  EXPECT_EQ(clock.size(), 8u);
  EXPECT_EQ(plain,
            "Open this link on a phone or another signed-in computer (Computers and devices > Add > paste the "
            "link):\n\n  https://x.example/p/abc\n\nCheck code: 123-456\nValid until: " +
                clock +
                "\n\nWaiting for the confirmation. Ctrl+C stops waiting; the pairing goes on in the service.\n");
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  std::string drawn = offerText(p, true);
  EXPECT_NE(drawn.find("Or scan this code:\n\n\x1b[30;47m"), std::string::npos);
  // A link too long to encode shows no code; control characters never reach
  // the terminal.
  p.Link = "https://x.example/" + std::string(2982, 'a');
  p.VerificationCode = "12\x1b[2J3";
  std::string longLink = offerText(p, true);
  EXPECT_EQ(longLink.find("Or scan"), std::string::npos);
  EXPECT_EQ(longLink.find('\x1b'), std::string::npos);
  EXPECT_NE(longLink.find("Check code: 12?[2J3\n"), std::string::npos);
}

TEST(Clean, ControlAndDirectionCharacters) {
  EXPECT_EQ(Clean("a\tb\nc\x7f\u0085\u2028\u202e\u2066ok\u2069"), "a?b?c?????ok?");
  EXPECT_EQ(Clean("bad \xff\xc3 utf8 \xc3\xa9"), "bad \uFFFD\uFFFD utf8 \u00e9");
}

// A scripted service: each pair.service.status call takes the next answer.
struct Script {
  std::deque<base::Result<json::Value>> answers;
  std::vector<json::Value> params;
  std::function<void()> onCall;
  CallFunc call() {
    return [this](const base::Context&, std::string_view method,
                  const std::optional<json::Value>& p) -> base::Result<json::Value> {
      EXPECT_EQ(method, "service.pair.status");
      params.push_back(p.value_or(json::Value()));
      if (onCall) onCall();
      if (answers.empty()) return json::Value{{"id", "pr_1"}, {"state", "pending"}, {"expires_at", ""}};
      auto a = std::move(answers.front());
      answers.pop_front();
      return a;
    };
  }
};

json::Value answer(std::string state, std::string by = "", std::string failure = "") {
  json::Value v{{"id", "pr_1"}, {"state", state}, {"expires_at", "2026-01-02T03:04:05Z"}};
  if (!by.empty()) v["confirmed_by"] = by;
  if (!failure.empty()) v["failure_code"] = failure;
  return v;
}

const ipc::Error* rpcErr(const base::Error& e) { return base::As<ipc::Error>(e); }

TEST(WaitPairingTest, ConfirmedOncePerChangeThenBound) {
  Script s;
  for (auto st : {"pending", "authorized", "authorized", "provisioning", "provisioning", "surprising", "bound"})
    s.answers.push_back(answer(st, std::string(st) == "pending" ? "" : "ann@example.com\x1b]0;x"));
  std::vector<std::string> said;
  auto r = WaitPairing(base::Context::Background(), s.call(), pairing("pending"),
                       [&](std::string_view l) { said.emplace_back(l); }, std::chrono::milliseconds(1));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->State, "bound");
  std::vector<std::string> want = {
      "Confirmed by ann@example.com?]0;x. Finishing...",
      "Confirmed by ann@example.com?]0;x. Finishing...",
      "Paired. Bound to ann@example.com?]0;x.",
      "If this is the wrong account, remove this computer under Computers and devices on the desktop.",
  };
  EXPECT_EQ(said, want);
  ASSERT_EQ(s.params.size(), 7u);
  EXPECT_EQ(s.params[0], (json::Value{{"pairing_id", "pr_1"}}));
}

TEST(WaitPairingTest, FinalStatesAndFailures) {
  struct Case {
    std::string name;
    service::Pairing first;
    std::vector<json::Value> answers;
    int code;
    std::string kind, message;
    size_t polls;
  };
  auto failedWith = [](std::string code) {
    auto p = pairing("failed");
    p.FailureCode = std::move(code);
    return p;
  };
  const std::vector<Case> cases = {
      {"expired", pairing("pending"), {answer("expired")}, -32002, "pairing_expired",
       "the pairing expired before it was confirmed", 1},
      {"rejected", pairing("pending"), {answer("rejected")}, -32603, "pairing_rejected",
       "the pairing was rejected on the other side", 1},
      {"failed without code", pairing("pending"), {answer("failed")}, -32603, "pairing_failed",
       "pairing failed (pairing_failed)", 1},
      {"failed with code", failedWith("device_limit"), {}, -32603, "device_limit", "pairing failed (device_limit)", 0},
      {"failed with control characters", pairing("pending"), {answer("failed", "", "x\x1b[31m\ny")}, -32603,
       "x?[31m?y", "pairing failed (x?[31m?y)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    for (const auto& a : c.answers) s.answers.push_back(a);
    std::vector<std::string> said;
    auto r = WaitPairing(base::Context::Background(), s.call(), c.first,
                         [&](std::string_view l) { said.emplace_back(l); }, std::chrono::milliseconds(1));
    ASSERT_FALSE(r);
    const ipc::Error* e = rpcErr(r.error());
    ASSERT_NE(e, nullptr) << r.error().message();
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Data.Code, c.kind);
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(s.params.size(), c.polls);
    EXPECT_TRUE(said.empty());
  }
}

TEST(WaitPairingTest, BoundAtOnceNeverPolls) {
  Script s;
  auto p = pairing("bound");
  std::vector<std::string> said;
  auto r = WaitPairing(base::Context::Background(), s.call(), p, [&](std::string_view l) { said.emplace_back(l); });
  ASSERT_TRUE(r);
  EXPECT_TRUE(s.params.empty());
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0], "Paired.");
}

TEST(WaitPairingTest, InterruptedWhileWaitingOrPolling) {
  // The context ends during a poll: the failed call leads back to the wait,
  // which ends the command with the interruption.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Script s;
  s.onCall = [cancel = cancel] { cancel(); };
  s.answers.push_back(std::unexpected(base::New("connection closed")));
  std::vector<std::string> said;
  auto r = WaitPairing(ctx, s.call(), pairing("pending"), [&](std::string_view l) { said.emplace_back(l); },
                       std::chrono::milliseconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(rpcErr(r.error())->Data.Code, "interrupted");
  EXPECT_EQ(rpcErr(r.error())->Message, "stopped waiting for the pairing");
  EXPECT_EQ(said, std::vector<std::string>{"Stopped waiting. Run ostrel service pair to see the same pairing again."});

  // A failed call while the context lives is reported as it is.
  Script t;
  t.answers.push_back(std::unexpected(ipc::NewError(-32004, "not_found", "no such pairing", false)));
  auto failed = WaitPairing(base::Context::Background(), t.call(), pairing("pending"), [](std::string_view) {},
                            std::chrono::milliseconds(1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(rpcErr(failed.error())->Data.Code, "not_found");
}

}  // namespace
}  // namespace ostrel::cmd
