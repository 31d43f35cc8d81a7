#include "cmd/ostrel/pair.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <deque>

#include <gtest/gtest.h>

#include "base/context.h"
#include "internal/ipc/protocol.h"
#include "internal/keychain/keychain.h"
#include "internal/ostrelapi/client.h"
#include "internal/store/db.h"
#include "internal/store/lock.h"
#include "cmd/ostrel/service_cmds_testing.h"

namespace ostrel::cmd {
namespace {

namespace json = base::json;

// The visible characters of one drawn line: what lies between the colour
// sequences, counted as characters, not bytes.
size_t qrVisibleWidth(std::string_view line) {
  const std::string_view open = "\x1b[30;47m", close = "\x1b[0m";
  EXPECT_TRUE(line.starts_with(open)) << line;
  EXPECT_TRUE(line.ends_with(close)) << line;
  std::string_view mid = line.substr(open.size(), line.size() - open.size() - close.size());
  size_t n = 0;
  for (unsigned char c : mid) n += (c & 0xC0) != 0x80;
  return n;
}

std::vector<std::string_view> qrLines(std::string_view s) {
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
  auto lines = qrLines(*small);
  ASSERT_EQ(lines.size(), 13u);
  for (auto l : lines) EXPECT_EQ(qrVisibleWidth(l), 25u);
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
  auto big = qrLines(*larger);
  size_t width = qrVisibleWidth(big[0]);
  EXPECT_GT(width, 25u);
  EXPECT_EQ(big.size(), (width - 4 + 1) / 2 + 2);
}

TEST(RenderQR, TooLongForACode) {
  EXPECT_FALSE(RenderQR(std::string(3000, 'x')));
}

service::Pairing pendingPairing(std::string state) {
  return service::Pairing{.ID = "pr_1",
                          .State = std::move(state),
                          .Link = "https://x.example/p/abc",
                          .VerificationCode = "123-456",
                          .ExpiresAt = "2026-01-02T03:04:05Z"};
}

TEST(PairingOffer, ExpiryShowsTheDateWithTheTime) {
  // Midnight of a later day must not read as a time that has passed.
  const char* saved = std::getenv("TZ");
  const std::string savedTZ = saved ? saved : "";
  struct Case {
    const char* TZ;
    std::string In, Want;
  } cases[] = {
      {"UTC0", "2030-01-01T00:00:00Z", "2030-01-01 00:00:00"},
      {"UTC0", "2026-12-31T23:59:59.5Z", "2026-12-31 23:59:59"},
      {"XST-2", "2030-01-01T23:30:00Z", "2030-01-02 01:30:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    ::setenv("TZ", c.TZ, 1);
    ::tzset();
    EXPECT_EQ(LocalDateTime(c.In), c.Want);
  }
  if (saved) {
    ::setenv("TZ", savedTZ.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(PairingOffer, TextsDrawingOnlyWhenAskedAndCleaned) {
  auto p = pendingPairing("pending");
  std::string plain = PairingOffer(p, false);
  std::string clock = LocalDateTime(p.ExpiresAt);
  EXPECT_EQ(clock.size(), 19u);
  EXPECT_EQ(plain,
            "Open this link on a phone or another signed-in computer (Computers and devices > Add > paste the "
            "link):\n\n  https://x.example/p/abc\n\nCheck code: 123-456\nValid until: " +
                clock +
                "\n\nWaiting for the confirmation. Ctrl+C stops waiting; the pairing goes on in the service.\n");
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  std::string drawn = PairingOffer(p, true);
  EXPECT_NE(drawn.find("Or scan this code:\n\n\x1b[30;47m"), std::string::npos);
  // A link too long to encode shows no code; control characters never reach
  // the terminal.
  p.Link = "https://x.example/" + std::string(2982, 'a');
  p.VerificationCode = "12\x1b[2J3";
  std::string longLink = PairingOffer(p, true);
  EXPECT_EQ(longLink.find("Or scan"), std::string::npos);
  EXPECT_EQ(longLink.find('\x1b'), std::string::npos);
  EXPECT_NE(longLink.find("Check code: 12?[2J3\n"), std::string::npos);
}

// A scripted service: each pair.service.status call takes the next answer.
struct PairScript {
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

json::Value pairAnswer(std::string state, std::string by = "", std::string failure = "") {
  json::Value v{{"id", "pr_1"}, {"state", state}, {"expires_at", "2026-01-02T03:04:05Z"}};
  if (!by.empty()) v["confirmed_by"] = by;
  if (!failure.empty()) v["failure_code"] = failure;
  return v;
}


TEST(WaitPairingTest, ConfirmedOncePerChangeThenBound) {
  PairScript s;
  for (auto st : {"pending", "authorized", "authorized", "provisioning", "provisioning", "surprising", "bound"})
    s.answers.push_back(pairAnswer(st, std::string(st) == "pending" ? "" : "ann@example.com\x1b]0;x"));
  std::vector<std::string> said;
  auto r = WaitPairing(base::Context::Background(), s.call(), pendingPairing("pending"),
                       [&](std::string_view l) {
                         said.emplace_back(l);
                         return base::Error{};
                       }, std::chrono::milliseconds(1));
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
    auto p = pendingPairing("failed");
    p.FailureCode = std::move(code);
    return p;
  };
  const std::vector<Case> cases = {
      {"expired", pendingPairing("pending"), {pairAnswer("expired")}, -32002, "pairing_expired",
       "the pairing expired before it was confirmed", 1},
      {"rejected", pendingPairing("pending"), {pairAnswer("rejected")}, -32603, "pairing_rejected",
       "the pairing was rejected on the other side", 1},
      {"failed without code", pendingPairing("pending"), {pairAnswer("failed")}, -32603, "pairing_failed",
       "pairing failed (pairing_failed)", 1},
      {"failed with code", failedWith("device_limit"), {}, -32603, "device_limit", "pairing failed (device_limit)", 0},
      {"failed on a full disk", failedWith("disk_full"), {}, -32603, "disk_full",
       "pairing failed: the disk is full (disk_full)", 0},
      {"failed with control characters", pendingPairing("pending"), {pairAnswer("failed", "", "x\x1b[31m\ny")}, -32603,
       "x?[31m?y", "pairing failed (x?[31m?y)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairScript s;
    for (const auto& a : c.answers) s.answers.push_back(a);
    std::vector<std::string> said;
    auto r = WaitPairing(base::Context::Background(), s.call(), c.first,
                         [&](std::string_view l) {
                         said.emplace_back(l);
                         return base::Error{};
                       }, std::chrono::milliseconds(1));
    ASSERT_FALSE(r);
    const ipc::Error* e = svctest::RPCErr(r.error());
    ASSERT_NE(e, nullptr) << r.error().message();
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Data.Code, c.kind);
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(s.params.size(), c.polls);
    EXPECT_TRUE(said.empty());
  }
}

TEST(WaitPairingTest, BoundAtOnceNeverPolls) {
  PairScript s;
  auto p = pendingPairing("bound");
  std::vector<std::string> said;
  auto r = WaitPairing(base::Context::Background(), s.call(), p, [&](std::string_view l) {
                         said.emplace_back(l);
                         return base::Error{};
                       }, std::chrono::milliseconds(1));
  ASSERT_TRUE(r);
  EXPECT_TRUE(s.params.empty());
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0], "Paired.");
}

TEST(WaitPairingTest, InterruptedWhileWaitingOrPolling) {
  // The context ends during a poll: the failed call leads back to the wait,
  // which ends the command with the interruption.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  PairScript s;
  s.onCall = [cancel = cancel] { cancel(); };
  s.answers.push_back(std::unexpected(base::New("connection closed")));
  std::vector<std::string> said;
  auto r = WaitPairing(ctx, s.call(), pendingPairing("pending"), [&](std::string_view l) {
                         said.emplace_back(l);
                         return base::Error{};
                       },
                       std::chrono::milliseconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(svctest::RPCErr(r.error())->Data.Code, "interrupted");
  EXPECT_EQ(svctest::RPCErr(r.error())->Message, "stopped waiting for the pairing");
  EXPECT_EQ(said, std::vector<std::string>{"Stopped waiting. Run ostrel service pair to see the same pairing again."});

  // A failed call while the context lives is reported as it is.
  PairScript t;
  t.answers.push_back(std::unexpected(ipc::NewError(-32004, "not_found", "no such pairing", false)));
  auto failed = WaitPairing(base::Context::Background(), t.call(), pendingPairing("pending"), [](std::string_view) { return base::Error{}; },
                            std::chrono::milliseconds(1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(svctest::RPCErr(failed.error())->Data.Code, "not_found");
}

// ---- The commands over a scripted service ----

using svctest::Harness;

// The service's side of one pairing: begin answers "pending" (or the first
// state given), each poll the next state, the last one repeated.
void scriptPairing(Harness& h, std::vector<std::string> states, std::function<void()> onPoll = nullptr) {
  auto left = std::make_shared<std::deque<std::string>>(states.begin(), states.end());
  auto make = [](const std::string& st) {
    json::Value v{{"id", "pr_7"},
                  {"state", st},
                  {"link", "https://x.example/pair#t"},
                  {"verification_code", "482-913"},
                  {"expires_at", "2026-01-02T03:04:05Z"}};
    if (st == "authorized" || st == "provisioning" || st == "bound") v["confirmed_by"] = "ann@example.com";
    return v;
  };
  h.Service->Methods["service.pair.begin"] = [left, make](const std::optional<json::Value>&) {
    std::string st = left->front();
    if (left->size() > 1) left->pop_front();
    return base::Result<json::Value>(make(st));
  };
  h.Service->Methods["service.pair.status"] = [left, make, onPoll](const std::optional<json::Value>&) {
    if (onPoll) onPoll();
    std::string st = left->front();
    if (left->size() > 1) left->pop_front();
    return base::Result<json::Value>(make(st));
  };
}

TEST(PairCommand, TextOnATerminalAndInAFile) {
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "file");
    Harness h;
    h.OutIsTerminal = terminal;
    scriptPairing(h, {"pending", "pending", "authorized", "provisioning", "provisioning", "bound"});
    auto r = h.Run({"service", "pair", "--name", "lab box"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
    EXPECT_NE(r.Out.find("\n\n  https://x.example/pair#t\n\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("Check code: 482-913\n"), std::string::npos);
    EXPECT_EQ(r.Out.find("Or scan this code:") != std::string::npos, terminal);
    EXPECT_EQ(r.Out.find('\x1b') != std::string::npos, terminal);
    EXPECT_TRUE(r.Out.ends_with(
        "Confirmed by ann@example.com. Finishing...\nConfirmed by ann@example.com. Finishing...\n"
        "Paired. Bound to ann@example.com.\n"
        "If this is the wrong account, remove this computer under Computers and devices on the desktop.\n"))
        << r.Out;
    EXPECT_EQ(h.Service->Calls[0].second, (json::Value{{"name", "lab box"}}));
    EXPECT_EQ(h.Service->Calls[1].second, (json::Value{{"pairing_id", "pr_7"}}));
    EXPECT_EQ(h.Service->Closed, 1);
  }
}

TEST(PairCommand, JSONPutsTheOfferOnStandardError) {
  Harness h;
  h.OutIsTerminal = true;
  scriptPairing(h, {"pending", "bound"});
  auto r = h.Run({"--json", "service", "pair"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out,
            "{\"id\":\"pr_7\",\"state\":\"bound\",\"link\":\"https://x.example/pair#t\",\"verification_code\":"
            "\"482-913\",\"expires_at\":\"2026-01-02T03:04:05Z\",\"confirmed_by\":\"ann@example.com\"}\n");
  EXPECT_NE(r.Err.find("Check code: 482-913\n"), std::string::npos);
  EXPECT_EQ(r.Err.find("Or scan"), std::string::npos) << "no drawing under --json";
  EXPECT_NE(r.Err.find("Paired. Bound to ann@example.com.\n"), std::string::npos);
  EXPECT_EQ(h.Service->Calls[0].second, (json::Value{{"name", ""}}));
}

TEST(PairCommand, EndingsAndTheirStatuses) {
  struct Case {
    std::string name;
    std::vector<std::string> states;
    bool running;
    int status;
    std::string errEnd;
  };
  const std::vector<Case> cases = {
      {"expired", {"pending", "expired"}, true, 3,
       "error: the pairing expired before it was confirmed\nStart a new pairing with: ostrel service pair\n"},
      {"rejected", {"pending", "rejected"}, true, 1, "error: the pairing was rejected on the other side\n"},
      {"bound at once", {"bound"}, true, 0, ""},
      {"no service", {"pending"}, false, 6, "error: the service is not running\nStart it first with: ostrel service run\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.Service->Running = c.running;
    scriptPairing(h, c.states);
    auto r = h.Run({"service", "pair"});
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Err, c.errEnd);
    if (c.name == "bound at once") {
      EXPECT_EQ(h.Service->Called(), std::vector<std::string>{"service.pair.begin"});
    }
  }
  // A refusal of the service passes unchanged.
  Harness h;
  h.Service->Methods["service.pair.begin"] = [](const std::optional<json::Value>&) -> base::Result<json::Value> {
    return std::unexpected(ipc::NewError(-32004, "already_paired", "this computer is already paired", false));
  };
  auto r = h.Run({"service", "pair"});
  EXPECT_EQ(r.Status, 5);
  EXPECT_EQ(r.Err, "error: this computer is already paired\n");
}

TEST(PairCommand, InterruptStopsOnlyTheWaiting) {
  Harness h;
  // Each run's first poll stands for the person pressing Ctrl+C.
  scriptPairing(h, {"pending"}, [] { ::kill(::getpid(), SIGINT); });
  auto r = h.Run({"service", "pair"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(r.Out.ends_with("Stopped waiting. Run ostrel service pair to see the same pairing again.\n")) << r.Out;
  EXPECT_EQ(r.Err, "error: stopped waiting for the pairing\n");
  // The next run shows the same pairing and goes on.
  auto again = h.Run({"service", "pair"});
  EXPECT_EQ(again.Status, 1);
  EXPECT_NE(again.Out.find("Check code: 482-913"), std::string::npos);
  EXPECT_EQ(h.Service->Called(), (std::vector<std::string>{"service.pair.begin", "service.pair.status",
                                                            "service.pair.begin", "service.pair.status"}));
}

json::Value unpairAnswer(std::string word) { return json::Value{{"server", word}}; }

TEST(UnpairCommand, OnlineAsksFirstAndChecksTheClass) {
  struct Case {
    std::string name, typed, cls, server;
    bool terminal;
    int status;
    std::string out, err;
    bool called;
  };
  const std::vector<Case> cases = {
      {"yes", "yes\n", "terminal", "done", true, 0, "This computer is unpaired.\n", "", true},
      {"yes, server pending", " yes \n", "terminal", "pending", true, 0,
       "This computer is unpaired.\nThe server could not be told (no connection?). Until it is, this computer may "
       "still be listed in your account; remove it there.\n",
       "", true},
      {"no", "no\n", "terminal", "done", true, 1, "", "error: cancelled; nothing was unpaired\n", false},
      {"a task's terminal", "yes\n", "local", "done", true, 10, "",
       "error: the service does not treat this command as running in a terminal\n", false},
      {"no terminal", "", "terminal", "done", false, 10, "", "error: unpairing needs a terminal to confirm in\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.HasTerminal = c.terminal;
    h.TerminalInput = c.typed;
    h.Service->Class = c.cls;
    auto word = c.server;
    h.Service->Methods["service.unpair"] = [word](const std::optional<json::Value>&) {
      return base::Result<json::Value>(unpairAnswer(word));
    };
    auto r = h.Run({"service", "unpair"});
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Out, c.out);
    EXPECT_TRUE(r.Err.starts_with(c.err)) << r.Err;
    EXPECT_EQ(!h.Service->Called().empty(), c.called);
    if (c.terminal) {
      EXPECT_EQ(r.Typed, UnpairQuestion);
    }
    if (c.typed == "no\n") {
      EXPECT_EQ(h.Service->Dials, 0) << "asked before connecting";
    }
  }
}

TEST(UnpairCommand, OfflineUnderTheLock) {
  struct Seen {
    std::string dataDir;
    bool devices = false;
    std::string base;
    int calls = 0;
  };
  struct Case {
    std::string name, productAPI, word;
    bool devices;
    std::string base;
  };
  const std::vector<Case> cases = {
      {"http: the server is not told", "http://127.0.0.1:9/", "none", false, ""},
      {"https: told through a client", "https://api.example.com/", "pending", true, "https://api.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.Service->Running = false;
    h.TerminalInput = "yes\n";
    h.Cfg.ProductAPI = c.productAPI;
    auto seen = std::make_shared<Seen>();
    h.App.Secrets = [](const config::Config&) { return keychain::Open("test", "file", "/nonexistent"); };
    h.App.UnpairOffline = [seen, word = c.word](const base::Context&, store::DB& db, keychain::Secrets&,
                                                const std::string& dir, ostrelapi::Client* devices)
        -> base::Result<std::string> {
      EXPECT_FALSE(db.ReadOnly());
      seen->dataDir = dir;
      seen->devices = devices != nullptr;
      if (devices) seen->base = devices->Base();
      ++seen->calls;
      return word;
    };
    auto r = h.Run({"service", "unpair"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    std::string want = "This computer is unpaired.\nThe service was not running. The pairing is removed from this "
                       "computer.\n";
    if (c.word == "pending")
      want += "The server could not be told (no connection?). Until it is, this computer may still be listed in your "
              "account; remove it there.\n";
    EXPECT_EQ(r.Out, want);
    EXPECT_EQ(seen->calls, 1);
    EXPECT_EQ(seen->dataDir, h.Cfg.DataDir);
    EXPECT_EQ(seen->devices, c.devices);
    EXPECT_EQ(seen->base, c.base);
    // The lock was released.
    EXPECT_TRUE(store::TryLock(base::Context::Background(), h.Cfg.DataDir));
  }
  // The lock held elsewhere: service_busy, nothing done; a failed removal.
  Harness h;
  h.Service->Running = false;
  h.TerminalInput = "yes\nyes\n";
  int calls = 0;
  h.App.Secrets = [](const config::Config&) { return keychain::Open("test", "file", "/nonexistent"); };
  h.App.UnpairOffline = [&calls](const base::Context&, store::DB&, keychain::Secrets&, const std::string&,
                                 ostrelapi::Client*) -> base::Result<std::string> {
    ++calls;
    return std::unexpected(base::New("unpair: incomplete"));
  };
  {
    auto held = store::TryLock(base::Context::Background(), h.Cfg.DataDir);
    ASSERT_TRUE(held);
    auto busy = h.Run({"service", "unpair"});
    EXPECT_EQ(busy.Status, 5);
    EXPECT_EQ(busy.Err, "error: another ostrel process is using the state; try again in a moment\n");
    EXPECT_EQ(calls, 0);
  }
  h.TerminalInput = "yes\n";
  auto failed = h.Run({"service", "unpair"});
  EXPECT_EQ(failed.Status, 1);
  EXPECT_EQ(failed.Err, "error: the credentials could not be removed\n");
  EXPECT_EQ(calls, 1);
}

TEST(UnpairCommand, LegacyWithoutATerminal) {
  Harness h;
  h.HasTerminal = false;
  auto r = h.Run({"service", "unpair", "--legacy"});
  EXPECT_EQ(r.Status, 5);
  EXPECT_EQ(r.Err, "error: the service is running; stop it before removing an older pairing\n");
  EXPECT_EQ(h.Service->Closed, 1);

  h.Service->Running = false;
  h.App.Secrets = [](const config::Config&) { return keychain::Open("test", "file", "/nonexistent"); };
  h.App.UnpairOffline = [](const base::Context&, store::DB&, keychain::Secrets&, const std::string&,
                           ostrelapi::Client*) -> base::Result<std::string> { return std::string("done"); };
  auto none = h.Run({"service", "unpair", "--legacy"});
  EXPECT_EQ(none.Status, 5);
  EXPECT_EQ(none.Err, "error: there is no older pairing for this product server\n");

  std::string asked;
  h.App.LegacyPairing = [&asked](const std::string&, std::string_view api) {
    asked = api;
    return std::string("retained");
  };
  auto json = h.Run({"--json", "service", "unpair", "--legacy"});
  EXPECT_EQ(json.Status, 0) << json.Out;
  EXPECT_EQ(json.Out, "{\"server\":\"done\",\"unpaired\":true}\n");
  EXPECT_EQ(asked, h.Cfg.ProductAPI);
  auto text = h.Run({"service", "unpair", "--legacy"});
  EXPECT_EQ(text.Out, "This computer is unpaired.\n");
}

}  // namespace
}  // namespace ostrel::cmd
