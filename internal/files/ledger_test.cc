#include <gtest/gtest.h>

#include <cstring>

#include "base/net/http.h"
#include "internal/files/sessions.h"
#include "internal/files/sessions_testing.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/testing/test_clock.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/fake_server.h"

namespace ostrel::files {
namespace {

using namespace std::chrono_literals;
using testing::digestOf;
using testing::SessionsTest;
using testing::writeFile;

const std::string kURL = "http://127.0.0.1:1/api/v1/daemon/processes/p1/session-outputs?path=out%2Fa.txt";

// Bytes, then optionally a failure instead of the end.
class scriptedBody final : public base::http::Reader {
 public:
  scriptedBody(std::string bytes, base::Error fail) : bytes_(std::move(bytes)), fail_(std::move(fail)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (off_ == bytes_.size()) {
      if (fail_) return fail_;
      return size_t{0};
    }
    // Small pieces, as a network would hand them over.
    size_t n = std::min({buf.size(), bytes_.size() - off_, size_t{4096}});
    std::memcpy(buf.data(), bytes_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string bytes_;
  base::Error fail_;
  size_t off_ = 0;
};

// Answers every request with one scripted answer and keeps the requests.
class stubTransport final : public base::http::Transport {
 public:
  int Status = 200;
  std::string Body;
  base::Error BodyErr;
  base::Error Err;
  int Requests = 0;
  base::Result<base::http::Response> Do(const base::Context&, base::http::Request) override {
    ++Requests;
    if (Err) return Err;
    base::http::Response r;
    r.Status = Status;
    r.Body = std::make_unique<scriptedBody>(Body, BodyErr);
    return r;
  }
};

base::http::Request upload(std::string url = kURL, std::string digest = digestOf("a"), std::string method = "POST") {
  base::http::Request r;
  r.Method = std::move(method);
  r.URL = std::move(url);
  if (!digest.empty()) r.Header.Set("X-QEV-File-Digest", digest);
  return r;
}

std::string answer(std::string_view digest) { return R"({"file_id":"f1","digest":")" + std::string(digest) + R"("})"; }

// What the caller reads of an answer: the bytes, then the end or a failure.
std::pair<std::string, base::Error> drain(base::http::Response& r) {
  std::string got;
  char buf[1000];
  for (;;) {
    auto n = r.Body->Read(buf);
    if (!n) return {got, n.error()};
    if (*n == 0) return {got, {}};
    got.append(buf, *n);
  }
}

class LedgerTest : public SessionsTest {
 protected:
  void SetUp() override {
    SessionsTest::SetUp();
    ASSERT_FALSE(enter("s1", "p1"));
    stub_ = std::make_shared<stubTransport>();
    wrapped_ = WrapTransport(stub_, sessions_);
  }
  std::shared_ptr<stubTransport> stub_;
  std::shared_ptr<base::http::Transport> wrapped_;
};

TEST_F(LedgerTest, OnlyOutputUploadsAreRecognised) {
  struct Case {
    std::string name;
    base::http::Request req;
    bool recorded;
  } cases[] = {
      {"upload", upload(), true},
      {"escaped path and extra keys",
       upload("https://h/x/api/v1/daemon/processes/p1/session-outputs?a=1&path=out%2Fa.txt&path=other"), true},
      {"GET", upload(kURL, digestOf("a"), "GET"), false},
      {"other prefix", upload("http://h/api/v2/daemon/processes/p1/session-outputs?path=out/a.txt"), false},
      {"other suffix", upload("http://h/api/v1/daemon/processes/p1/session-files?path=out/a.txt"), false},
      {"nested process", upload("http://h/api/v1/daemon/processes/p1/x/session-outputs?path=out/a.txt"), false},
      {"encoded slash", upload("http://h/api/v1/daemon/processes/p%2F1/session-outputs?path=out/a.txt"), false},
      {"no process", upload("http://h/api/v1/daemon/processes//session-outputs?path=out/a.txt"), false},
      {"empty path", upload("http://h/api/v1/daemon/processes/p1/session-outputs?path="), false},
      {"no path", upload("http://h/api/v1/daemon/processes/p1/session-outputs?other=out/a.txt"), false},
      {"bare prefix digest", upload(kURL, "sha256:"), false},
      {"no digest", upload(kURL, ""), false},
      {"other digest kind", upload(kURL, "md5:abc"), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(store::DeleteOutputUploads(*db_, ctx_, "s1"));
    stub_->Body = answer(digestOf("a"));
    auto r = wrapped_->Do(ctx_, std::move(c.req));
    ASSERT_TRUE(r);
    EXPECT_EQ(drain(*r).first, stub_->Body);
    auto l = ledger("s1");
    if (c.recorded) {
      EXPECT_EQ(l, (std::map<std::string, std::string>{{pathKey("out/a.txt"), digestOf("a")}}));
    } else {
      EXPECT_TRUE(l.empty());
    }
  }
}

TEST_F(LedgerTest, TheCallerReadsTheAnswerAsSentAndOnlyAnExactMatchIsRecorded) {
  const std::string big = R"({"digest":")" + digestOf("a") + R"(","pad":")" + std::string(70000, 'x') + R"("})";
  const base::Error cut = base::New("unexpected end of answer");
  struct Case {
    std::string name;
    int status;
    std::string body;
    base::Error bodyErr;
    bool recorded;
  } cases[] = {
      {"exact", 200, answer(digestOf("a")), {}, true},
      {"201", 201, answer(digestOf("a")), {}, true},
      {"other digest", 200, answer(digestOf("b")), {}, false},
      {"upper-case digest", 200, answer("SHA256:" + digestOf("a").substr(7)), {}, false},
      {"not JSON", 200, "stored", {}, false},
      {"not an object", 200, "[\"" + digestOf("a") + "\"]", {}, false},
      {"digest not a text", 200, R"({"digest":1})", {}, false},
      {"over 64 KiB", 200, big, {}, false},
      {"cut off", 200, answer(digestOf("a")).substr(0, 20), cut, false},
      {"cut after a whole answer", 200, answer(digestOf("a")), cut, false},
      {"failed", 500, answer(digestOf("a")), {}, false},
      {"redirect", 302, answer(digestOf("a")), {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(store::DeleteOutputUploads(*db_, ctx_, "s1"));
    stub_->Status = c.status;
    stub_->Body = c.body;
    stub_->BodyErr = c.bodyErr;
    auto r = wrapped_->Do(ctx_, upload());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, c.status);
    auto [bytes, err] = drain(*r);
    EXPECT_EQ(bytes, c.body);
    EXPECT_EQ(err.message(), c.bodyErr.message());
    EXPECT_EQ(ledger("s1").size(), c.recorded ? 1u : 0u);
  }
  // A failed exchange comes back as it was.
  stub_->Err = base::http::ErrNotSent;
  auto r = wrapped_->Do(ctx_, upload());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::http::ErrNotSent));
}

TEST_F(LedgerTest, WithoutSessionsTheTransportIsLeftAsItIs) {
  EXPECT_EQ(WrapTransport(stub_, nullptr), stub_);
  EXPECT_NE(WrapTransport(nullptr, nullptr), nullptr);
}

TEST_F(LedgerTest, UploadsBeforeTheirProcessEntersWaitForIt) {
  stub_->Body = answer(digestOf("a"));
  auto req = upload("http://h/api/v1/daemon/processes/p9/session-outputs?path=late.txt");
  ASSERT_TRUE(wrapped_->Do(ctx_, std::move(req)));
  EXPECT_TRUE(ledger("s2").empty());
  EXPECT_EQ(records("output upload before its anchor was known").size(), 1u);
  clock_.Advance(10s);
  ASSERT_FALSE(enter("s2", "p9"));
  EXPECT_EQ(ledger("s2"), (std::map<std::string, std::string>{{pathKey("late.txt"), digestOf("a")}}));
  // The first naming wins: p1 stays with s1.
  ASSERT_FALSE(enter("s3", "p1"));
  ASSERT_TRUE(wrapped_->Do(ctx_, upload()));
  EXPECT_EQ(ledger("s1").size(), 1u);
  EXPECT_TRUE(ledger("s3").empty());
}

TEST_F(LedgerTest, OrphansAndAnchorsAreBounded) {
  stub_->Body = answer(digestOf("a"));
  for (size_t i = 0; i < MaxOrphans; ++i) {
    auto req = upload("http://h/api/v1/daemon/processes/q" + std::to_string(i) + "/session-outputs?path=a");
    ASSERT_TRUE(wrapped_->Do(ctx_, std::move(req)));
  }
  // The 1025th is dropped (and logged); the ones held still land.
  ASSERT_TRUE(wrapped_->Do(ctx_, upload("http://h/api/v1/daemon/processes/extra/session-outputs?path=a")));
  EXPECT_EQ(records("output upload before its anchor was known").size(), MaxOrphans + 1);
  ASSERT_FALSE(enter("s5", "extra"));
  EXPECT_TRUE(ledger("s5").empty());
  ASSERT_FALSE(enter("s6", "q7"));
  EXPECT_EQ(ledger("s6").size(), 1u);

  // 4097 named processes: the first (p1, named in SetUp) is forgotten.
  for (size_t i = 0; i < MaxAnchors; ++i) ASSERT_FALSE(enter("s7", "r" + std::to_string(i)));
  ASSERT_FALSE(store::DeleteOutputUploads(*db_, ctx_, "s1"));
  ASSERT_TRUE(wrapped_->Do(ctx_, upload()));
  EXPECT_TRUE(ledger("s1").empty());
  ASSERT_TRUE(wrapped_->Do(ctx_, upload("http://h/api/v1/daemon/processes/r4095/session-outputs?path=b")));
  EXPECT_EQ(ledger("s7").size(), 1u);
}

TEST_F(LedgerTest, DatabaseFailuresAreLoggedAndCancelledRequestsStillRecord) {
  stub_->Body = answer(digestOf("a"));
  store_->Fail = true;
  auto r = wrapped_->Do(ctx_, upload());
  ASSERT_TRUE(r);
  EXPECT_EQ(drain(*r).first, stub_->Body);
  auto logged = records("output upload not recorded");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Lvl, obs::Level::Warn);
  EXPECT_EQ(logged[0].Str("event"), "session_ledger");
  EXPECT_EQ(logged[0].Str("session"), "s1");
  EXPECT_EQ(logged[0].Str("err_kind"), "busy");
  store_->Fail = false;

  // The request's context ended with the answer: the write goes on regardless.
  auto [cctx, cancel] = base::WithCancel(ctx_);
  cancel();
  ASSERT_TRUE(wrapped_->Do(cctx, upload()));
  EXPECT_EQ(ledger("s1").size(), 1u);
}

// The SDK's manager uploading through a machine-scoped client whose transport
// is wrapped, to the fake daemon's session-outputs route.
class LedgerUploadTest : public SessionsTest {
 protected:
  void SetUp() override {
    SessionsTest::SetUp();
    server_ = testsupport::FakeServer::Start().value();
    daemon_ = std::make_unique<testsupport::FakeDaemon>(*server_, "machine-token");
    // Real time for the tracker: its 5 s ledger limit must not pass while the
    // fake clock is driven.
    sessions_ = NewSessions({.Root = root_.string(), .Store = store_.get(), .Log = &log_});
    client_ = qevexecutor::NewClient(qevexecutor::Options{
                                         .EnvironmentKey = "machine-token",
                                         .MachineID = "machine-1",
                                         .Executor = {.Name = "mac"},
                                         .BaseURL = server_->URL(),
                                         .HTTPClient = WrapTransport(nullptr, sessions_),
                                         .Clock = &clock_,
                                         .LookupEnv = [](std::string_view) -> std::optional<std::string> {
                                           return std::nullopt;
                                         }})
                  .value();
    mgr_ = NewSessionFiles(root_.string(), &log_, &clock_).value();
  }

  // Lays out session id for process pid and uploads its outputs.
  void flush(const std::string& id, const std::string& pid) {
    daemon_->PutSessionFiles(pid, R"({"session_id":")" + id + R"(","files":[]})");
    auto err = mgr_->Prepare(ctx_, client_, id, pid);
    ASSERT_FALSE(err) << err.message();
    writeFile(root_ / id / "outputs" / "report.txt", "the report");
    // The clock moves for the flush's pauses between rounds only, so its 10 s
    // limit never runs out under an upload that is slow in real time.
    (void)qevexecutor::testing_clock::Drive(clock_, [&] { return mgr_->Flush(ctx_, id); },
                                            [](const base::FakeClock::Waiting& w) {
                                              return w.Delay == qevexecutor::sessionFilesFlushRetry;
                                            });
  }

  std::unique_ptr<testsupport::FakeServer> server_;
  std::unique_ptr<testsupport::FakeDaemon> daemon_;
  std::shared_ptr<qevexecutor::Client> client_;
  std::unique_ptr<qevexecutor::SessionFiles> mgr_;
};

TEST_F(LedgerUploadTest, StoredUploadsAreRecordedForTheEnteringSession) {
  // Entered first.
  ASSERT_FALSE(enter("s1", "p1"));
  flush("s1", "p1");
  ASSERT_EQ(daemon_->Outputs().size(), 1u);
  EXPECT_EQ(ledger("s1"), (std::map<std::string, std::string>{{pathKey("report.txt"), digestOf("the report")}}));
  // Uploaded before its process entered: recorded when it does.
  flush("s2", "p2");
  EXPECT_TRUE(ledger("s2").empty());
  ASSERT_FALSE(enter("s2", "p2"));
  EXPECT_EQ(ledger("s2").size(), 1u);
}

TEST_F(LedgerUploadTest, UnusableAnswersAreNotRecorded) {
  const std::string right = digestOf("the report");
  using Answer = testsupport::FakeDaemon::Answer;
  struct Case {
    std::string name;
    Answer a;
  } cases[] = {
      {"other digest", Answer{.Body = R"({"digest":"sha256:)" + std::string(64, '0') + R"("})"}},
      {"over 64 KiB", Answer{.Body = R"({"digest":")" + right + R"(","pad":")" + std::string(70000, 'x') + "\"}"}},
      {"500", Answer{.Status = 500, .Body = R"({"digest":")" + right + "\"}"}},
      {"cut", Answer{.Body = R"({"digest":")" + right, .Cut = true}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "c" + std::to_string(++n), pid = "cp" + std::to_string(n);
    ASSERT_FALSE(enter(id, pid));
    daemon_->Script("/processes/" + pid + "/session-outputs", std::vector<Answer>(400, c.a));
    flush(id, pid);
    EXPECT_GE(daemon_->Hits("/processes/" + pid + "/session-outputs"), 1);
    EXPECT_TRUE(ledger(id).empty());
  }
  // The manager's own messages never reach the log, only their kind.
  bool retry = false;
  for (const auto& e : cap_->All()) {
    if (e.Message != "session files") continue;
    EXPECT_EQ(e.Str("event"), "session_files");
    EXPECT_EQ(e.Line.find("report.txt"), std::string::npos) << e.Line;
    retry |= e.Str("kind") == "output_upload_retry" || e.Str("kind") == "other";
  }
  EXPECT_TRUE(retry);
}

TEST(SessionFilesLogTest, ManagerMessagesBecomeKinds) {
  struct Case {
    std::string msg;
    std::string kind;
  } cases[] = {
      {"session outputs unavailable for s1", "outputs_unavailable"},
      {"scan session outputs of s1", "outputs_scan_error"},
      {"session output a of s1 not uploaded: path exceeds 512 bytes", "output_skipped"},
      {"session output a of s1 rejected; retried once it changes", "output_upload_rejected"},
      {"session output a of s1 upload failed; retrying next scan", "output_upload_retry"},
      {"prepare session files of s1", "prepare_failed"},
      {"anything else", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(sessionFilesKind(c.msg), c.kind);
  }
}

}  // namespace
}  // namespace ostrel::files
