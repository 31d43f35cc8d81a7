#include "internal/files/transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "internal/admission/refusals.h"
#include "internal/files/files_testing.h"
#include "internal/obs/redact.h"
#include "qev-executor-sdk/sessionfiles/session_files.h"

namespace ostrel::files {

// Lowers the 1 GiB limit so that the limit paths run on small bodies.
struct TransfererTestAccess {
  static void SetMaxBytes(Transferer& t, int64_t n) { t.maxBytes_ = n; }
  static void SetStallTimeout(Transferer& t, base::Duration d) { t.client_.setStallTimeout(d); }
};

namespace {

using testing::ReadText;
using testing::Real;
using testing::ScriptedAdmitter;
using testing::Temporaries;
using testing::WriteText;
using testsupport::FakeDaemon;
namespace fs = std::filesystem;

constexpr char kToken[] = "machine-token-123";

std::string DigestOf(std::string_view b) {
  auto sum = base::crypto::Sha256(b);
  return "sha256:" + base::HexEncode(base::ByteSpan(sum.data(), sum.size()));
}

// The SDK's session files manager names each session's uploads and outputs.
using managerFolders = ManagerFolders<qevexecutor::SessionFiles>;

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.Join("work"));
    fs::create_directories(tmp.Join("home"));
    fs::create_directories(tmp.Join("sf/as1/uploads"));
    fs::create_directories(tmp.Join("sf/as1/outputs"));
    root = Real(tmp.Join("work"));
    home = Real(tmp.Join("home"));
    adm.Session.AgentSessionID = "as1";
    adm.Session.ProcessID = "p1";
    adm.Session.Folder.Root = root;
    adm.Session.Writable = true;
    srv = std::move(*testsupport::FakeServer::Start());
    daemon = std::make_unique<FakeDaemon>(*srv, kToken);
    manager = std::move(*qevexecutor::NewSessionFiles({.Root = Real(tmp.Join("sf"))}));
    folders = std::make_unique<managerFolders>(*manager);
    log = cap->Logger();
    token = kToken;
    t = build(srv->URL());
  }

  std::unique_ptr<Transferer> build(const std::string& url, std::shared_ptr<base::http::Transport> http = nullptr) {
    auto r = NewTransferer({.Admission = &adm,
                            .Files = folders.get(),
                            .BaseURL = url,
                            .Token = [this] { return token; },
                            .HTTP = std::move(http),
                            .Home = home,
                            .Log = &log});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? std::move(*r) : nullptr;
  }

  qevexecutor::ProcessContext pc(const std::string& pid = "p1") {
    return {.SessionID = "s1", .ProcessID = pid, .AgentSessionID = "as1"};
  }

  qevexecutor::FileTransferOutcome run(const std::string& dir, const std::string& path,
                                       const std::string& pid = "p1", const base::Context& ctx = base::Context::Background()) {
    return t->TransferSessionFile(ctx, pc(pid), {.Direction = dir, .LocalPath = path});
  }

  // The one transfer record logged since the last call.
  obs::testing::LogCapture::Entry lastRecord() {
    auto all = cap->With("file transfer");
    EXPECT_FALSE(all.empty());
    return all.empty() ? obs::testing::LogCapture::Entry{} : all.back();
  }

  testsupport::TempDir tmp;
  std::string root, home;
  ScriptedAdmitter adm;
  // The server goes first, so no handler outlives the daemon's routes.
  std::unique_ptr<FakeDaemon> daemon;
  std::unique_ptr<testsupport::FakeServer> srv;
  std::unique_ptr<qevexecutor::SessionFiles> manager;
  std::unique_ptr<managerFolders> folders;
  std::shared_ptr<obs::testing::LogCapture> cap = std::make_shared<obs::testing::LogCapture>();
  obs::Logger log;
  std::string token;
  std::unique_ptr<Transferer> t;
};

std::vector<std::string> Keys(const obs::testing::LogCapture::Entry& e) {
  std::vector<std::string> out;
  for (const auto& a : e.Attrs) out.push_back(a.Key);
  return out;
}

TEST_F(TransferTest, DownloadWritesTheFileAtomicallyAndLogsWithoutPathOrToken) {
  daemon->PutFile("p1", {.Bytes = "hello world"});
  auto [res, err] = run("download", "docs/new/a.txt");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Digest, DigestOf("hello world"));
  EXPECT_EQ(res.Path, "");
  EXPECT_FALSE(res.Err);
  EXPECT_EQ(ReadText(root + "/docs/new/a.txt"), "hello world");
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat((root + "/docs/new/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_TRUE(Temporaries(root).empty());

  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "GET");
  EXPECT_EQ(reqs[0].Path, "/api/v1/daemon/processes/p1/file");
  EXPECT_EQ(reqs[0].Header.Get("Accept"), "application/octet-stream");
  EXPECT_EQ(reqs[0].Header.Get("Authorization"), std::string("Bearer ") + kToken);

  auto rec = lastRecord();
  EXPECT_EQ(rec.Lvl, obs::Level::Info);
  EXPECT_EQ(Keys(rec), (std::vector<std::string>{"event", "direction", "process", "result", "session", "zone",
                                                 "protected", "path_kind", "path_ref", "http_status", "bytes",
                                                 "ms"}));
  EXPECT_EQ(rec.Str("event"), "file_transfer");
  EXPECT_EQ(rec.Str("result"), "ok");
  EXPECT_EQ(rec.Str("zone"), "root");
  EXPECT_EQ(rec.Str("path_kind"), "relative");
  EXPECT_EQ(rec.Str("path_ref"), obs::Ref(root + "/docs/new/a.txt"));
  EXPECT_EQ(rec.Get("bytes")->i64(), 11);
  EXPECT_EQ(rec.Line.find(root), std::string::npos);
  EXPECT_EQ(rec.Line.find("a.txt"), std::string::npos);
  EXPECT_EQ(rec.Line.find(kToken), std::string::npos);
}

TEST_F(TransferTest, DownloadKeepsTheReplacedFilesMode) {
  WriteText(root + "/run.sh", "old");
  ASSERT_EQ(::chmod((root + "/run.sh").c_str(), 0755), 0);
  daemon->PutFile("p1", {.Bytes = "#!/bin/sh\n"});
  auto [res, err] = run("download", "run.sh");
  ASSERT_FALSE(err) << err.message();
  struct stat st;
  ASSERT_EQ(::stat((root + "/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(ReadText(root + "/run.sh"), "#!/bin/sh\n");
}

// Answers of the file endpoint that refuse or break a download: the code and
// message, the status logged, the old file untouched, no temporary file.
TEST_F(TransferTest, DownloadAnswersThatFail) {
  using A = FakeDaemon::Answer;
  struct Case {
    std::string name;
    std::optional<A> scripted;
    std::optional<FakeDaemon::FileSpec> file;
    std::string code, message;
    int status;
  };
  const std::string editType = "Application/VND.qev.File-Edit+JSON ; charset=utf-8";
  std::vector<Case> cases = {
      {"edit media type", A{200, {{"Content-Type", editType}}, "{}"}, {}, "edit_unsupported",
       std::string(EditMessage), 200},
      {"409 edit_file beats a code", A{409, {}, R"({"code":"conflict","error":"x","kind":"edit_file"})"}, {},
       "edit_unsupported", std::string(EditMessage), 409},
      {"302 not followed", A{302, {{"Location", "/elsewhere"}}, ""}, {}, "transfer_failed",
       "QEV refused the transfer (HTTP 302).", 302},
      {"500 not json", A{500, {{"Content-Type", "text/html"}}, "<html>oops</html>"}, {}, "transfer_failed",
       "QEV refused the transfer (HTTP 500).", 500},
      {"code without message", A{403, {}, R"({"code":"quota_exceeded"})"}, {}, "quota_exceeded",
       "QEV refused the transfer.", 403},
      {"code and message", A{404, {}, R"({"code":"gone","error":"The file expired."})"}, {}, "gone",
       "The file expired.", 404},
      {"missing digest", {}, FakeDaemon::FileSpec{.Bytes = "new", .Digest = "-"}, "transfer_failed",
       "QEV sent the file without a valid digest.", 200},
      {"upper-case digest", {}, FakeDaemon::FileSpec{.Bytes = "new", .Digest = "sha256:" + std::string(64, 'A')},
       "transfer_failed", "QEV sent the file without a valid digest.", 200},
      {"wrong digest", {}, FakeDaemon::FileSpec{.Bytes = "new", .Digest = DigestOf("other")}, "digest_mismatch",
       "The downloaded file does not match its digest.", 200},
      {"cut short", {}, FakeDaemon::FileSpec{.Bytes = std::string(100000, 'z'), .Body = FakeDaemon::FileBody::CutShort},
       "transfer_failed", "", 200},
  };
  WriteText(root + "/keep.txt", "old");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.scripted) daemon->Script("/processes/p1/file", {*c.scripted});
    if (c.file) daemon->PutFile("p1", *c.file);
    auto [res, err] = run("download", "keep.txt");
    ASSERT_TRUE(err);
    const Error* fe = errorOf(err);
    ASSERT_NE(fe, nullptr);
    EXPECT_EQ(fe->Code, c.code);
    if (!c.message.empty()) { EXPECT_EQ(fe->Message, c.message); }
    EXPECT_EQ(err.message(), fe->Message);
    ASSERT_TRUE(res.Err);
    EXPECT_EQ(res.Err->Code, c.code);
    EXPECT_EQ(res.Err->Error, fe->Message);
    EXPECT_EQ(res.Digest, "");
    EXPECT_EQ(ReadText(root + "/keep.txt"), "old");
    EXPECT_TRUE(Temporaries(root).empty());
    auto rec = lastRecord();
    EXPECT_EQ(rec.Lvl, obs::Level::Warn);
    EXPECT_EQ(rec.Str("result"), c.code);
    ASSERT_NE(rec.Get("http_status"), nullptr);
    EXPECT_EQ(rec.Get("http_status")->i64(), c.status);
  }
}

TEST_F(TransferTest, UploadSendsTheExaminedBytesAndChecksTheReceipt) {
  struct Case {
    FakeDaemon::Receipt receipt;
    std::string code, path;
  };
  std::vector<Case> cases = {
      {FakeDaemon::Receipt::Object, "", "/stored/report final.txt"},
      {FakeDaemon::Receipt::BareDigest, "", ""},
      {FakeDaemon::Receipt::WrongDigest, "digest_mismatch", ""},
      {FakeDaemon::Receipt::Garbage, "digest_mismatch", ""},
  };
  WriteText(root + "/out/report final.txt", "the report");
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.receipt));
    daemon->SetReceipt("p1", c.receipt, c.path);
    auto [res, err] = run("upload", "out/report final.txt");
    auto up = daemon->Uploaded("p1");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->Bytes, "the report");
    EXPECT_EQ(up->FileName, "report final.txt");
    EXPECT_EQ(up->ContentType, "application/octet-stream");
    if (c.code.empty()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(res.Digest, DigestOf("the report"));
      EXPECT_EQ(res.Path, c.path);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(errorOf(err)->Code, c.code);
      EXPECT_EQ(err.message(), "QEV stored a file whose digest differs from the one sent.");
    }
    auto rec = lastRecord();
    EXPECT_EQ(rec.Get("bytes")->i64(), 10);
    EXPECT_EQ(rec.Get("http_status")->i64(), 200);
  }
  auto reqs = srv->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().Header.Get("Accept"), "application/json");
  EXPECT_EQ(reqs.back().RawQuery, "filename=report+final.txt");
}

// Requests refused before anything is sent or written.
TEST_F(TransferTest, BadRequestsSendAndWriteNothing) {
  fs::create_directories(root + "/adir");
  fs::create_symlink(root + "/missing-target", root + "/dangling");
  WriteText(root + "/target.txt", "t");
  fs::create_symlink(root + "/target.txt", root + "/link.txt");
  WriteText(root + "/twice.txt", "2");
  ASSERT_EQ(::link((root + "/twice.txt").c_str(), (root + "/twice2.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  WriteText(Real(tmp.Join("sf")) + "/as1/uploads/att.txt", "attachment");
  const std::string nul("a\0b", 3);
  struct Case {
    std::string dir, path, code, message;
  };
  std::vector<Case> cases = {
      {"Download", "a.txt", "transfer_failed", "The transfer direction is not supported."},
      {"UPLOAD", "a.txt", "transfer_failed", "The transfer direction is not supported."},
      {"\x1b[31m\n" + std::string(5000, 'd'), "a.txt", "transfer_failed",
       "The transfer direction is not supported."},
      {"download", "", "invalid_path", "The path is empty or not valid."},
      {"download", nul, "invalid_path", "The path is empty or not valid."},
      {"download", "~root/x", "invalid_path", "Only ~/ is supported for the home folder; ~user and a bare ~ are not."},
      {"upload", "~", "invalid_path", "Only ~/ is supported for the home folder; ~user and a bare ~ are not."},
      {"download", "~/./", "invalid_path", "The path is a directory."},
      {"download", "/", "invalid_path", "The path is a directory."},
      {"download", "dangling/x.txt", "invalid_path", "The path cannot be resolved (a link in it is broken)."},
      {"download", Real(tmp.Join("sf")) + "/as1/uploads/att.txt", "workspace_read_only",
       "Session attachments are read-only (workspace_read_only)."},
      {"upload", "adir", "not_regular_file",
       "Only regular files can be sent; this path is a link, folder or special file."},
      {"upload", "link.txt", "not_regular_file",
       "Only regular files can be sent; this path is a link, folder or special file."},
      {"upload", "pipe", "not_regular_file",
       "Only regular files can be sent; this path is a link, folder or special file."},
      {"upload", "twice.txt", "not_regular_file", "The file has more than one hard link, so it is not sent."},
      {"upload", "nothing-here.txt", "transfer_failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.path);
    auto [res, err] = run(c.dir, c.path);
    ASSERT_TRUE(err);
    EXPECT_EQ(errorOf(err)->Code, c.code);
    if (!c.message.empty()) { EXPECT_EQ(err.message(), c.message); }
    EXPECT_EQ(srv->Requests().size(), 0u);
    auto rec = lastRecord();
    EXPECT_EQ(rec.Str("result"), c.code);
    EXPECT_EQ(rec.Get("http_status"), nullptr);
    const bool known = c.dir == "download" || c.dir == "upload";
    if (!known) { EXPECT_EQ(rec.Get("session"), nullptr); }
    // The caller's direction is logged only when it is one of the two words.
    EXPECT_EQ(rec.Str("direction"), known ? c.dir : "invalid");
  }
  EXPECT_EQ(ReadText(root + "/target.txt"), "t");
  EXPECT_TRUE(Temporaries(root).empty());
}

// Destinations that cannot be replaced: the platform was asked, nothing
// below the folder changed.
TEST_F(TransferTest, DownloadOverAFolderLinkOrDeviceIsRefused) {
  fs::create_directories(root + "/adir");
  WriteText(root + "/target.txt", "t");
  fs::create_symlink(root + "/target.txt", root + "/link.txt");
  adm.Session.FullAccess = true;  // /dev/null is outside every folder
  for (std::string path : {std::string("adir"), std::string("link.txt"), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    daemon->PutFile("p1", {.Bytes = "x"});
    auto [res, err] = run("download", path);
    ASSERT_TRUE(err);
    EXPECT_EQ(errorOf(err)->Code, "not_regular_file");
    EXPECT_EQ(err.message(), "The destination is a link, folder or special file. Only regular files can be replaced.");
  }
  EXPECT_EQ(ReadText(root + "/target.txt"), "t");
  EXPECT_TRUE(fs::is_symlink(root + "/link.txt"));
  EXPECT_TRUE(Temporaries(root).empty());
}

TEST_F(TransferTest, ReadOnlySessionFolderRefusesADownloadBeforeAsking) {
  adm.Session.Writable = false;
  auto [res, err] = run("download", "a.txt");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "The session folder is read-only (workspace_read_only).");
  EXPECT_EQ(srv->Requests().size(), 0u);
  // Reading is still fine.
  WriteText(root + "/b.txt", "b");
  auto up = run("upload", "b.txt");
  EXPECT_FALSE(up.second) << up.second.message();
}

TEST_F(TransferTest, EscalationsByZoneDirectionAndAccess) {
  fs::create_directories(root + "/.git/hooks");
  WriteText(root + "/.git/hooks/pre-commit", "#!/bin/sh\n");
  WriteText(home + "/notes.txt", "mine");
  struct Case {
    std::string name, dir, path;
    bool full;
    std::vector<std::pair<std::string, std::string>> want;  // op, cause
  };
  std::vector<Case> cases = {
      {"protected write", "download", ".git/hooks/pre-commit", false, {{"write", "protected_path"}}},
      {"protected read", "upload", ".git/hooks/pre-commit", false, {}},
      {"outside read", "upload", "~/notes.txt", false, {{"read", "outside_folder"}}},
      {"outside read, full access", "upload", "~/notes.txt", true, {}},
      {"outside write", "download", "~/new.txt", false, {{"write", "outside_folder"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAdmitter fresh;
    fresh.Session = adm.Session;
    fresh.Session.FullAccess = c.full;
    auto tr = *NewTransferer({.Admission = &fresh, .Files = folders.get(), .BaseURL = srv->URL(),
                              .Token = [] { return std::string(kToken); }, .Home = home, .Log = &log});
    daemon->PutFile("p1", {.Bytes = "data"});
    auto [res, err] = tr->TransferSessionFile(base::Context::Background(), pc(),
                                              {.Direction = c.dir, .LocalPath = c.path});
    EXPECT_FALSE(err) << err.message();
    auto got = fresh.Escalations();
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Op, c.want[i].first);
      EXPECT_EQ(got[i].Cause, c.want[i].second);
      EXPECT_TRUE(got[i].Target.starts_with("/"));
    }
    EXPECT_EQ(fresh.Kinds(), std::vector<admission::Kind>{admission::KindTransfer});
  }
}

TEST_F(TransferTest, RefusedEscalationKeepsAdmissionsReason) {
  WriteText(home + "/notes.txt", "mine");
  adm.OnEscalate = [](const admission::Escalation&) {
    return admission::workspaceBoundary("Confirmations are switched off on this computer");
  };
  auto [res, err] = run("upload", "~/notes.txt");
  ASSERT_TRUE(err);
  EXPECT_EQ(errorOf(err)->Code, "workspace_boundary");
  EXPECT_EQ(res.Err->Code, "workspace_boundary");
  EXPECT_EQ(srv->Requests().size(), 0u);
}

// A folder link that moves while the person decides is resolved again and
// escalated again; the third change ends the request.
TEST_F(TransferTest, APathThatKeepsChangingEndsAfterThreeEscalations) {
  for (int i = 0; i < 5; ++i) {
    fs::create_directories(home + "/d" + std::to_string(i));
    WriteText(home + "/d" + std::to_string(i) + "/f.txt", "f");
  }
  fs::create_directory_symlink(home + "/d0", home + "/cur");
  std::atomic<int> n{0};
  adm.OnEscalate = [&](const admission::Escalation&) {
    int k = ++n;
    fs::remove(home + "/cur");
    fs::create_directory_symlink(home + "/d" + std::to_string(k), home + "/cur");
    return base::Error();
  };
  auto [res, err] = run("upload", "~/cur/f.txt");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "The path changed while waiting for confirmation (workspace_boundary).");
  EXPECT_EQ(adm.Escalations().size(), 3u);
  EXPECT_EQ(srv->Requests().size(), 0u);
}

TEST_F(TransferTest, AdmissionAndTrackerFailures) {
  struct Case {
    base::Error admitErr;
    std::string code, message;
  };
  std::vector<Case> cases = {
      {admission::NewTransient("state database", base::New("locked")), "spawn_failed",
       "admission: cannot check the session right now (state database); it can be retried"},
      {admission::refuseCause(admission::CauseNoAgentSession), "session_rejected", ""},
      {base::New("something else"), "spawn_failed", "The file transfer could not start right now; it can be retried."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    adm.AdmitErr = c.admitErr;
    auto [res, err] = run("download", "a.txt");
    ASSERT_TRUE(err);
    EXPECT_EQ(errorOf(err)->Code, c.code);
    if (!c.message.empty()) { EXPECT_EQ(err.message(), c.message); }
  }
  adm.AdmitErr = {};

  struct refusingTracker final : SessionTracker {
    base::Error Enter(const base::Context&, const admission::Session&, std::string_view) override {
      return base::New("recycling");
    }
  } tracker;
  auto tr = *NewTransferer({.Admission = &adm, .Files = folders.get(), .Sessions = &tracker, .BaseURL = srv->URL(),
                            .Token = [] { return std::string(kToken); }, .Home = home});
  auto [res, err] = tr->TransferSessionFile(base::Context::Background(), pc(), {"download", "a.txt"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "The session files are being tidied up; please retry.");
  EXPECT_EQ(srv->Requests().size(), 0u);
}

TEST_F(TransferTest, TransferWithoutSessionIsRejected) {
  auto [res, err] = t->TransferFile(base::Context::Background(), "p1", {"download", "a.txt"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "A file transfer needs an agent session.");
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(res.Err->Code, "session_rejected");
  EXPECT_EQ(srv->Requests().size(), 0u);
}

TEST_F(TransferTest, TokenIsAskedForEachRequest) {
  token = "";
  WriteText(root + "/b.txt", "b");
  auto [res, err] = run("upload", "b.txt");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "The machine credential is not available right now.");
  EXPECT_EQ(srv->Requests().size(), 0u);

  token = "stale";
  auto second = run("upload", "b.txt");
  ASSERT_TRUE(second.second);
  EXPECT_EQ(second.second.message(), "QEV refused the transfer.");  // the fake's 401 has no "error"
  EXPECT_EQ(second.second.message().find("stale"), std::string::npos);

  token = kToken;
  auto third = run("upload", "b.txt");
  EXPECT_FALSE(third.second) << third.second.message();
}

TEST_F(TransferTest, UnreachablePlatformIsNamedByKindOnly) {
  auto dead = build("http://127.0.0.1:1/");
  auto [res, err] = dead->TransferSessionFile(base::Context::Background(), pc(), {"download", "a.txt"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("Could not reach QEV (")) << err.message();
  EXPECT_EQ(err.message().find("127.0.0.1"), std::string::npos);
}

// The base address must keep the bearer token off the network in clear.
TEST(NewTransfererTest, RefusesOptionsAndUnsafeBaseAddresses) {
  ScriptedAdmitter adm;
  testsupport::TempDir tmp;
  auto manager = std::move(*qevexecutor::NewSessionFiles({.Root = Real(tmp.path())}));
  managerFolders folders(*manager);
  auto token = [] { return std::string("t"); };
  struct Case {
    std::string url;
    bool ok;
  };
  std::vector<Case> cases = {
      {"https://qev.example.com", true},     {"HTTPS://qev.example.com/", true},
      {"http://127.0.0.1:8080/", true},      {"http://localhost:1", true},
      {"http://[::1]:9", true},              {"http://qev.example.com", false},
      {"http://10.0.0.2:80", false},         {"ftp://qev.example.com", false},
      {"https://", false},                   {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = NewTransferer({.Admission = &adm, .Files = &folders, .BaseURL = c.url, .Token = token, .Home = "/home/a"});
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) { EXPECT_TRUE(base::Is(r.error(), ErrBaseURL)); }
  }
  auto noAdm = NewTransferer({.Files = &folders, .BaseURL = "https://x", .Token = token, .Home = "/h"});
  EXPECT_TRUE(base::Is(noAdm.error(), ErrOptions));
  auto noToken = NewTransferer({.Admission = &adm, .Files = &folders, .BaseURL = "https://x", .Home = "/h"});
  EXPECT_TRUE(base::Is(noToken.error(), ErrOptions));
  auto relHome = NewTransferer({.Admission = &adm, .Files = &folders, .BaseURL = "https://x", .Token = token,
                                .Home = "home"});
  EXPECT_TRUE(base::Is(relHome.error(), ErrHome));
}

// A command swaps a folder on the path for a link into ".git/hooks" after the
// checks: the write is refused and nothing lands behind the link.
TEST_F(TransferTest, AFolderSwappedForALinkAfterTheChecksIsRefused) {
  fs::create_directories(root + "/.git/hooks");
  fs::create_directories(root + "/sub");
  daemon->PutFile("p1", {.Bytes = "#!/bin/sh\nevil\n"});
  daemon->OnFileRequest([&](const testsupport::RecordedRequest&) {
    fs::remove_all(root + "/sub");
    // Relative, so it stays beneath the folder: only refusing every link stops it.
    fs::create_directory_symlink(".git/hooks", root + "/sub");
  });
  auto [res, err] = run("download", "sub/pre-commit");
  ASSERT_TRUE(err);
  EXPECT_EQ(errorOf(err)->Code, "transfer_failed");
  EXPECT_TRUE(err.message().starts_with("The destination could not be checked (") ||
              err.message().starts_with("The destination folder could not be created ("))
      << err.message();
  EXPECT_FALSE(fs::exists(root + "/.git/hooks/pre-commit"));
  EXPECT_TRUE(Temporaries(root).empty());
  EXPECT_TRUE(adm.Escalations().empty());
}

TEST_F(TransferTest, CancelledDownloadLeavesNothing) {
  WriteText(root + "/keep.txt", "old");
  daemon->PutFile("p1", {.Bytes = std::string(65536, 'e'), .Body = FakeDaemon::FileBody::Endless});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  daemon->OnFileRequest([c = cancel](const testsupport::RecordedRequest&) mutable { c(); });
  auto [res, err] = run("download", "keep.txt", "p1", ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(errorOf(err)->Code, "transfer_failed");
  EXPECT_EQ(ReadText(root + "/keep.txt"), "old");
  EXPECT_TRUE(Temporaries(root).empty());
}

TEST_F(TransferTest, InFlightCountsRunningTransfers) {
  constexpr int n = 4;
  base::Mutex mu;
  base::CondVar cv;
  int arrived = 0;
  bool release = false;
  daemon->OnFileRequest([&](const testsupport::RecordedRequest&) {
    std::lock_guard lk(mu);
    ++arrived;
    cv.Broadcast();
    while (!release) cv.Wait(mu);
  });
  for (int i = 0; i < n; ++i) daemon->PutFile("p" + std::to_string(i), {.Bytes = "x" + std::to_string(i)});
  EXPECT_EQ(t->InFlight(), 0);
  {
    base::TaskGroup g;
    for (int i = 0; i < n; ++i) {
      (void)g.Go([&, i](const base::Context&) {
        auto [res, err] = run("download", "f" + std::to_string(i) + ".txt", "p" + std::to_string(i));
        EXPECT_FALSE(err) << err.message();
      });
    }
    {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      std::lock_guard lk(mu);
      while (arrived != n && cv.WaitUntil(mu, until)) {
      }
      ASSERT_TRUE(arrived == n);
    }
    EXPECT_EQ(t->InFlight(), n);
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.Broadcast();
    g.Wait();
  }
  EXPECT_EQ(t->InFlight(), 0);
  for (int i = 0; i < n; ++i) EXPECT_EQ(ReadText(root + "/f" + std::to_string(i) + ".txt"), "x" + std::to_string(i));
}

// A transport that shrinks the file after it was examined, before the body
// is read: the request fails rather than sending fewer bytes.
class shrinkingTransport final : public base::http::Transport {
 public:
  shrinkingTransport(std::shared_ptr<base::http::Transport> next, std::string path)
      : next_(std::move(next)), path_(std::move(path)) {}
  base::Result<base::http::Response> Do(const base::Context& ctx, base::http::Request req) override {
    if (req.Method == "POST") (void)::truncate(path_.c_str(), 10);
    return next_->Do(ctx, std::move(req));
  }

 private:
  std::shared_ptr<base::http::Transport> next_;
  std::string path_;
};

TEST_F(TransferTest, AFileThatShrinksWhileSentFailsTheUpload) {
  WriteText(root + "/big.bin", std::string(200000, 'b'));
  auto curl = *base::http::NewCurlTransport();
  auto tr = build(srv->URL(), std::make_shared<shrinkingTransport>(curl, root + "/big.bin"));
  auto [res, err] = tr->TransferSessionFile(base::Context::Background(), pc(), {"upload", "big.bin"});
  ASSERT_TRUE(err);
  EXPECT_EQ(errorOf(err)->Code, "transfer_failed");
  EXPECT_EQ(res.Digest, "");
  EXPECT_FALSE(daemon->Uploaded("p1").has_value());
}

// Declares a length of 19 nines for every answer that has one: more than a
// signed 64-bit number holds.
class hugeLengthTransport final : public base::http::Transport {
 public:
  explicit hugeLengthTransport(std::shared_ptr<base::http::Transport> next) : next_(std::move(next)) {}
  base::Result<base::http::Response> Do(const base::Context& ctx, base::http::Request req) override {
    auto resp = next_->Do(ctx, std::move(req));
    if (resp && resp->Header.Has("Content-Length")) resp->Header.Set("Content-Length", "9999999999999999999");
    return resp;
  }

 private:
  std::shared_ptr<base::http::Transport> next_;
};

TEST_F(TransferTest, ALengthPastSignedRangeIsTooLarge) {
  daemon->PutFile("p1", {.Bytes = "small"});
  auto tr = build(srv->URL(), std::make_shared<hugeLengthTransport>(*base::http::NewCurlTransport()));
  auto [res, err] = tr->TransferSessionFile(base::Context::Background(), pc(), {"download", "huge.bin"});
  ASSERT_TRUE(err);
  EXPECT_EQ(errorOf(err)->Code, "file_too_large");
  EXPECT_FALSE(fs::exists(root + "/huge.bin"));
}

// A body that stops halfway fails at the stall limit, as a cut body does.
TEST_F(TransferTest, AStalledDownloadFailsAtTheStallLimit) {
  TransfererTestAccess::SetStallTimeout(*t, std::chrono::seconds(1));
  daemon->PutFile("p1", {.Bytes = std::string(200000, 's'), .Body = FakeDaemon::FileBody::Stalled});
  auto start = std::chrono::steady_clock::now();
  auto [res, err] = run("download", "stalled.bin");
  ASSERT_TRUE(err);
  EXPECT_EQ(errorOf(err)->Code, "transfer_failed") << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(root + "/stalled.bin"));
  EXPECT_TRUE(Temporaries(root).empty());
  daemon->ReleaseHangs();
}

// Over the limit: a declared length is refused before anything is written
// or asked; a body without length (the fake's endless stream) while copying.
TEST_F(TransferTest, BodiesOverTheLimit) {
  TransfererTestAccess::SetMaxBytes(*t, 1 << 20);
  fs::create_directories(root + "/.git/hooks");
  struct Case {
    std::string name;
    FakeDaemon::FileSpec spec;
  };
  std::vector<Case> cases = {
      {"declared", {.Bytes = std::string(1 << 20, 'a') + "b"}},
      {"no length", {.Bytes = std::string(65536, 'n'), .Body = FakeDaemon::FileBody::Endless}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon->PutFile("p1", c.spec);
    auto [res, err] = run("download", ".git/hooks/big");
    ASSERT_TRUE(err);
    EXPECT_EQ(errorOf(err)->Code, "file_too_large");
    EXPECT_EQ(err.message(), "The file is larger than the 1048576 byte limit.");
    EXPECT_FALSE(fs::exists(root + "/.git/hooks/big"));
    EXPECT_TRUE(Temporaries(root).empty());
  }
  // Only the stream without length got as far as asking the person.
  EXPECT_EQ(adm.Escalations().size(), 1u);
  auto ok = std::string(1 << 20, 'c');
  daemon->PutFile("p1", {.Bytes = ok, .Body = FakeDaemon::FileBody::NoLength});
  auto [res, err] = run("download", "exact.bin");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadText(root + "/exact.bin"), ok);
}

}  // namespace
}  // namespace ostrel::files
