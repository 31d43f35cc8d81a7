// Diagnostics bundles: the scrubber's rules, the zip as libarchive reads it
// back, the method's answers and failures, pruning and copying.
#include "internal/service/diagnostics.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "internal/executor/runner.h"
#include "internal/identity/pairing.h"
#include "internal/keychain/keychain.h"
#include "internal/obs/log_capture.h"
#include "internal/ostrelapi/client.h"
#include "internal/service/rpc.h"
#include "internal/service/run_state.h"
#include "internal/store/db.h"
#include "testsupport/temp_dir.h"

namespace ostrel::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Value;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

struct ZipEntry {
  std::string Name;
  std::string Data;
  mode_t Perm = 0;
  time_t MTime = 0;
};

// Every entry of a zip file as libarchive reads it.
std::vector<ZipEntry> readZip(std::string_view bytes) {
  std::vector<ZipEntry> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK) << archive_error_string(a);
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    ZipEntry z{archive_entry_pathname(e), "", archive_entry_perm(e), archive_entry_mtime(e)};
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) z.Data.append(buf, static_cast<size_t>(n));
    out.push_back(std::move(z));
  }
  archive_read_free(a);
  return out;
}

std::vector<std::string> names(const std::vector<ZipEntry>& es) {
  std::vector<std::string> n;
  for (const auto& e : es) n.push_back(e.Name);
  return n;
}

TEST(Scrub, Rules) {
  const std::vector<std::string> folders = {"/home/ann/", "/home/ann/Library/Logs/ostrel", "/", "C:\\Users\\ann",
                                            "/srv/a+b(c)"};
  const std::string long40(40, 'a');
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      // Own folders and everything below them, longest first.
      {"open /home/ann/Library/Logs/ostrel/ostrel-20261217.log: denied", "open [path]: denied"},
      {"{\"dir\":\"/home/ann/work dir\"}", "{\"dir\":\"[path] dir\"}"},
      // A listed folder that begins a longer name: that beginning only.
      {"id:/home/annex/x", "id:[path]ex/x"},
      // Folders are literal texts, never patterns.
      {"id:/srv/a+b(c)/q", "id:[path]"},
      {"id:/srv/aab(c)/q", "id:/srv/aab(c)/q"},
      // The JSON form of a Windows folder.
      {R"({"p":"C:\\Users\\ann\\AppData\\x"})", R"({"p":"[path]"})"},
      // Other Unix paths keep the character before them.
      {"wrote /tmp/abc/def.txt and \"/var/x\"", "wrote [path] and \"[path]\""},
      {"/etc/hosts\n(~/.ssh/id)", "[path]\n([path])"},
      {"ratio 3/4", "ratio 3/4"},
      {"path=C:\\Windows\\x.dll", "path=[path]"},
      // Web addresses: scheme and host only.
      {"GET https://user:pw@api.example.com:8443/v1/grants?x=1#f done", "GET https://api.example.com done"},
      {"at http://[::1]:9/x", "at http://::1"},
      {"see file:///etc/passwd", "see file://[host]"},
      // Bearer values, web tokens, keys.
      {R"({"authorization": "Bearer abc.def-ghi"})", R"({"authorization": "[redacted]"})"},
      {"Authorization: Bearer abcdef123", "Authorization: [redacted]"},
      {R"({"db_password": "hunter two"})", R"({"db_password": "[redacted]"})"},
      {"api_key=abc123; next", "api_key=[redacted]; next"},
      {"Cookie:  s=1", "Cookie:  [redacted]"},
      {"jwt eyJhbGciOi.eyJzdWIi.c2ln end", "jwt [redacted] end"},
      {"tokens=5", "tokens=5"},
      // Known prefixes at a word boundary, four or more characters.
      {"k sk-abcd1234 osk_live_x1y2 qev-local-0a1b", "k [redacted] [redacted] [redacted]"},
      {"ask-abcd sk-abc", "ask-abcd sk-abc"},
      // Long runs.
      {"x " + long40 + " y", "x [redacted] y"},
      {"x " + std::string(39, 'a') + " y", "x " + std::string(39, 'a') + " y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Scrub(c.in, folders), c.want);
  }
}

TEST(Scrub, OwnFoldersFirst) {
  // A planted home path, token and key leave nothing behind.
  std::string home = "/tmp/ostrel-test-Home";
  std::string line = R"({"msg":"read )" + home + R"(/Documents/a.txt","token":"tok_1","key":"sk-0123456789"})";
  std::string got = Scrub(line, {home});
  EXPECT_EQ(got, R"({"msg":"read [path]","token":"[redacted]","key":"[redacted]"})");
}

TEST(Bundle, NamesInUTC) {
  base::TimePoint t = base::TimePoint(std::chrono::seconds(1797465600)) + 5ns;  // 2026-12-17T00:00:00Z
  EXPECT_EQ(bundleName(t), "ostrel-diagnostics-20261217T000000.000000005Z.zip");
  EXPECT_EQ(DefaultBundleName(t), "ostrel-diagnostics-20261217T000000Z.zip");
}

struct BundleDir {
  testsupport::TempDir tmp;
  std::string logs = tmp.Join("logs");
  BundleDir() {
    fs::create_directories(logs);
    ::chmod(logs.c_str(), 0700);
  }
};

TEST(Bundle, EntriesInOrderScrubbed) {
  BundleDir d;
  writeFile(d.logs + "/ostrel-20261216.log", "{\"msg\":\"old\",\"file\":\"" + d.tmp.path() + "/x\"}\n");
  writeFile(d.logs + "/ostrel-20261217.log", "{\"msg\":\"new Bearer abc\"}\n");
  base::TimePoint t = base::TimePoint(std::chrono::seconds(1797465600));
  BundleInput in{.Version = "1.2.3",
                 .Status = Value{{"state", "connected"}, {"data_dir", d.tmp.Join("data")}},
                 .Doctor = Value{{"checks", Value::array()}},
                 .Permissions = Value{{"accessibility", "unknown"}},
                 .LogDir = d.logs,
                 .Dirs = {d.tmp.path()},
                 .Now = t};
  std::string zip;
  ASSERT_FALSE(WriteBundle([&](std::string_view b) { zip.append(b); return base::Error(); }, in));
  // Every entry deflated: the local header's method field.
  ASSERT_GT(zip.size(), 10u);
  EXPECT_EQ(static_cast<uint8_t>(zip[8]), 8);
  auto es = readZip(zip);
  EXPECT_EQ(names(es), (std::vector<std::string>{"manifest.json", "status.json", "doctor.json", "permissions.json",
                                                 "logs/ostrel-20261216.log", "logs/ostrel-20261217.log"}));
  for (const auto& e : es) {
    EXPECT_EQ(e.Perm, 0600u) << e.Name;
    EXPECT_EQ(e.MTime, 1797465600) << e.Name;
    EXPECT_EQ(e.Data.find(d.tmp.path()), std::string::npos) << e.Name;
  }
  EXPECT_EQ(es[0].Data, fmt::format("{{\n  \"arch\": \"{}\",\n  \"generated_at\": \"2026-12-17T00:00:00Z\",\n  \"os\": "
                                    "\"linux\",\n  \"version\": \"1.2.3\"\n}}",
                                    executor::executorArch()));
  EXPECT_EQ(es[1].Data, "{\n  \"state\": \"connected\",\n  \"data_dir\": \"[path]\"\n}");
  EXPECT_EQ(es[4].Data, "{\"msg\":\"old\",\"file\":\"[path]\"}\n");
  EXPECT_EQ(es[5].Data, "{\"msg\":\"new [redacted]\"}\n");

  // No log folder: every other entry still.
  in.LogDir = d.tmp.Join("none");
  in.Doctor.reset();
  zip.clear();
  ASSERT_FALSE(WriteBundle([&](std::string_view b) { zip.append(b); return base::Error(); }, in));
  EXPECT_EQ(names(readZip(zip)), (std::vector<std::string>{"manifest.json", "status.json", "permissions.json"}));

  // A log folder that is a link, or a writer that fails.
  fs::create_directory_symlink(d.logs, d.tmp.Join("linked"));
  in.LogDir = d.tmp.Join("linked");
  EXPECT_TRUE(base::Is(WriteBundle([](std::string_view) { return base::Error(); }, in), ErrDiagLogs));
  in.LogDir = d.logs;
  EXPECT_TRUE(base::Is(WriteBundle([](std::string_view) { return base::New("disk full"); }, in), ErrDiagWrite));
}

TEST(Bundle, PruneKeepsNewestRegularFiles) {
  testsupport::TempDir tmp;
  std::string dir = tmp.path();
  for (int i = 1; i <= 6; i++) writeFile(fmt::format("{}/ostrel-diagnostics-2026121{}T000000.000000000Z.zip", dir, i), "z");
  // Bundle-like names that are not bundles: never counted or removed.
  fs::create_directory(dir + "/ostrel-diagnostics-20261200T000000.000000000Z.zip");
  fs::create_symlink(dir + "/elsewhere", dir + "/ostrel-diagnostics-20261201T000000.000000000Z.zip");
  writeFile(dir + "/ostrel-diagnostics-notes.txt", "keep");
  pruneBundles(dir, 5);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{
                      "ostrel-diagnostics-20261200T000000.000000000Z.zip", "ostrel-diagnostics-20261201T000000.000000000Z.zip",
                      "ostrel-diagnostics-20261212T000000.000000000Z.zip", "ostrel-diagnostics-20261213T000000.000000000Z.zip",
                      "ostrel-diagnostics-20261214T000000.000000000Z.zip", "ostrel-diagnostics-20261215T000000.000000000Z.zip",
                      "ostrel-diagnostics-20261216T000000.000000000Z.zip", "ostrel-diagnostics-notes.txt"}));
  pruneBundles(tmp.Join("missing"), 5);  // nothing to do, no failure
}

TEST(Bundle, CopyNeverReplaces) {
  testsupport::TempDir tmp;
  std::string src = tmp.Join("b.zip"), dst = tmp.Join("out.zip");
  writeFile(src, std::string(200000, 'z'));
  ASSERT_FALSE(CopyBundle(src, dst));
  EXPECT_EQ(readFile(dst), readFile(src));
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto again = CopyBundle(src, dst);
  EXPECT_TRUE(base::Is(again, base::Errno(EEXIST)));
  EXPECT_EQ(again.message(), "diagnostics: file already exists");
  fs::create_symlink(tmp.Join("nowhere"), tmp.Join("link.zip"));
  EXPECT_TRUE(base::Is(CopyBundle(src, tmp.Join("link.zip")), base::Errno(EEXIST)));
  EXPECT_FALSE(fs::exists(tmp.Join("nowhere")));
  EXPECT_TRUE(base::Is(CopyBundle(tmp.Join("missing.zip"), tmp.Join("o2.zip")), ErrBundleUnreadable));
  EXPECT_FALSE(fs::exists(tmp.Join("o2.zip")));
  EXPECT_TRUE(base::Is(CopyBundle(src, tmp.Join("no/such/o.zip")), ErrBundleOutput));
}

// The method on a table of its own, called directly.
class DiagMethod : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"data", "logs", "home"}) {
      fs::create_directories(tmp.Join(d));
      ::chmod(tmp.Join(d).c_str(), 0700);
    }
    db = std::shared_ptr<store::DB>(store::DB::Open(base::Context::Background(), {.DataDir = tmp.Join("data")}).value());
    state = std::make_shared<RunState>("1.2.3", db, base::RealClock());
    local = std::make_unique<identity::Local>(tmp.Join("data"));
    api = ostrelapi::Client::New({.BaseURL = "https://api.example", .Transport = base::http::NewCurlTransport().value()})
              .value();
    keys = std::make_shared<keychain::Files>(tmp.Join("data/credentials"));
    cap = std::make_shared<obs::testing::LogCapture>();
    logger = cap->Logger();
    clock.AdvanceTo(base::TimePoint(std::chrono::seconds(1797465600)));
  }
  RPCOptions Opts() {
    return RPCOptions{.Status = state,
                      .Store = db,
                      .Folders = api.get(),
                      .Secrets = keys,
                      .Local = local.get(),
                      .Private = {.Data = tmp.Join("data"), .Logs = tmp.Join("logs"), .Home = tmp.Join("home")},
                      .Version = "1.2.3",
                      .DiagDir = tmp.Join("data/diagnostics"),
                      .DiagConfig = {{"product_api", Value("https://api.example/v1")}, {"supervisor", Value("")}},
                      .Log = &logger,
                      .Now = &clock};
  }
  base::Result<Value> Bundle(RPC& rpc, ipc::Class cls, std::string_view params = "") {
    auto raw = params.empty() ? base::json::RawValue() : base::json::RawValue::From(params).value();
    return rpc.handleDiagBundle(base::Context::Background(), ipc::Peer{.Class = cls}, raw);
  }
  std::string Kind(const base::Result<Value>& r) {
    if (r) return "ok";
    const auto* e = base::As<ipc::Error>(r.error());
    return e ? std::to_string(e->Code) + " " + e->Data.Code + " " + e->Message : r.error().message();
  }
  std::vector<std::string> Bundles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.Join("data/diagnostics"))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::TempDir tmp;
  base::FakeClock clock;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<RunState> state;
  std::unique_ptr<identity::Local> local;
  std::unique_ptr<ostrelapi::Client> api;
  std::shared_ptr<keychain::Secrets> keys;
  std::shared_ptr<obs::testing::LogCapture> cap;
  obs::Logger logger;
};

TEST_F(DiagMethod, WritesAnswersAndPrunes) {
  writeFile(tmp.Join("logs/ostrel-20261217.log"), "{\"msg\":\"hello\",\"path\":\"" + tmp.Join("home/x") + "\"}\n");
  auto o = Opts();
  o.Doctor = [](const base::Context&) { return Value{{"checks", Value::array({Value{{"id", "os"}}})}}; };
  auto rpc = NewRPC(o).value();

  auto got = Bundle(*rpc, ipc::Class::Terminal);
  ASSERT_TRUE(got) << Kind(got);
  EXPECT_EQ(got->dump(), Value({{"name", "ostrel-diagnostics-20261217T000000.000000000Z.zip"},
                                {"path", tmp.Join("data/diagnostics/ostrel-diagnostics-20261217T000000.000000000Z.zip")}})
                             .dump());
  std::string path = (*got)["path"];
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(tmp.Join("data/diagnostics").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto es = readZip(readFile(path));
  EXPECT_EQ(names(es), (std::vector<std::string>{"manifest.json", "status.json", "doctor.json", "config.json",
                                                 "permissions.json", "logs/ostrel-20261217.log"}));
  EXPECT_EQ(es[3].Data, "{\n  \"product_api\": \"https://api.example\",\n  \"supervisor\": \"\"\n}");
  EXPECT_EQ(es[4].Data, "{\n  \"accessibility\": \"unknown\",\n  \"screen_recording\": \"unknown\"\n}");
  EXPECT_EQ(es[5].Data, "{\"msg\":\"hello\",\"path\":\"[path]\"}\n");
  auto written = cap->With("diagnostics bundle written");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].Str("ipc.class"), "terminal");

  // A local caller (a command without a terminal) gets the path too, to
  // copy the bundle from; the sixth bundle pushes out the oldest.
  std::string first = Bundles().front();
  for (int i = 0; i < 5; i++) {
    clock.Advance(1s);
    auto r = Bundle(*rpc, ipc::Class::Local);
    ASSERT_TRUE(r) << Kind(r);
    ASSERT_TRUE(r->contains("path"));
    EXPECT_EQ((*r)["path"], tmp.Join("data/diagnostics/" + (*r)["name"].get<std::string>()));
    EXPECT_TRUE(std::filesystem::exists((*r)["path"].get<std::string>()));
  }
  auto left = Bundles();
  EXPECT_EQ(left.size(), 5u);
  EXPECT_NE(left.front(), first);

  // The same nanosecond again: the file exists, the bundle fails.
  EXPECT_EQ(Kind(Bundle(*rpc, ipc::Class::Local)), "-32603 internal internal error");
  EXPECT_EQ(Bundles(), left);
}

TEST_F(DiagMethod, RefusalsAndFailures) {
  auto rpc = NewRPC(Opts()).value();
  const std::string invalid = "-32602 invalid_params the parameters are not valid";
  EXPECT_EQ(Kind(Bundle(*rpc, ipc::Class::Local, R"({"x":1})")), invalid);
  EXPECT_EQ(Kind(Bundle(*rpc, ipc::Class::Local, "[1]")), invalid);
  EXPECT_EQ(Kind(Bundle(*rpc, ipc::Class::Local, "{}")), "ok");
  clock.Advance(1s);
  EXPECT_EQ(Kind(Bundle(*rpc, ipc::Class::Local, "null")), "ok");

  auto o = Opts();
  o.DiagDir = "";
  EXPECT_EQ(Kind(Bundle(*NewRPC(o).value(), ipc::Class::Local)),
            "-32005 not_available this function is not available yet");

  // A log folder that is a link: internal, and no file left behind.
  o = Opts();
  o.DiagDir = tmp.Join("diag2");
  fs::create_directory_symlink(tmp.Join("logs"), tmp.Join("logs-link"));
  o.Private.Logs = tmp.Join("logs-link");
  clock.Advance(1s);
  EXPECT_EQ(Kind(Bundle(*NewRPC(o).value(), ipc::Class::Local)), "-32603 internal internal error");
  EXPECT_TRUE(fs::is_empty(tmp.Join("diag2")));

  // A diagnostics folder that cannot be made.
  writeFile(tmp.Join("plain"), "x");
  o = Opts();
  o.DiagDir = tmp.Join("plain/diag");
  EXPECT_EQ(Kind(Bundle(*NewRPC(o).value(), ipc::Class::Local)), "-32603 internal internal error");
}

TEST_F(DiagMethod, LateDoctorIsCutAndItsResultWritten) {
  auto o = Opts();
  o.DoctorTimeout = 50ms;
  // A doctor that waits for its deadline, then reports what it has.
  o.Doctor = [](const base::Context& ctx) {
    ctx.Sleep(std::chrono::hours(1));
    return Value{{"cut", ctx.Done()}};
  };
  auto rpc = NewRPC(o).value();
  auto got = Bundle(*rpc, ipc::Class::Terminal);
  ASSERT_TRUE(got) << Kind(got);
  auto es = readZip(readFile((*got)["path"]));
  ASSERT_EQ(es.size(), 5u);
  EXPECT_EQ(es[2].Name, "doctor.json");
  EXPECT_EQ(es[2].Data, "{\n  \"cut\": true\n}");
}

}  // namespace
}  // namespace ostrel::service
