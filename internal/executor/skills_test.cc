#include "internal/executor/skills.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "internal/executor/executor_testing.h"
#include "internal/executor/runner.h"
#include "testsupport/fake_daemon.h"

namespace ostrel::executor {
namespace {

using namespace std::chrono_literals;
namespace sfs = std::filesystem;

// One archive entry as a test writes it.
struct SkEntry {
  std::string name;
  std::string data;
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string link;  // symbolic link target
  std::string hard;  // hard link target
};

la_ssize_t appendOut(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// A zip or a tar.gz (or, with raw, a gzip of the first entry's bytes)
// written by libarchive.
std::string writeArchive(std::string_view kind, const std::vector<SkEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  if (kind == "zip") {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    if (kind == "raw") {
      archive_write_set_format_raw(a);
    } else {
      archive_write_set_format_pax_restricted(a);
    }
  }
  EXPECT_EQ(archive_write_open(a, &out, nullptr, appendOut, nullptr), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, e.type);
    archive_entry_set_perm(ae, e.perm);
    if (!e.link.empty()) archive_entry_set_symlink(ae, e.link.c_str());
    if (!e.hard.empty()) archive_entry_set_hardlink(ae, e.hard.c_str());
    archive_entry_set_size(ae, e.type == AE_IFREG && e.hard.empty() ? static_cast<la_int64_t>(e.data.size()) : 0);
    EXPECT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << e.name << ": " << archive_error_string(a);
    if (!e.data.empty()) {
      EXPECT_EQ(archive_write_data(a, e.data.data(), e.data.size()), (la_ssize_t)e.data.size());
    }
    archive_entry_free(ae);
  }
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
  return out;
}

uint32_t crc32Of(std::string_view s) {
  uint32_t c = 0xFFFFFFFF;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
  }
  return ~c;
}

// A stored zip made by hand, each entry with the Unix mode given (what the
// writer will not make: devices, FIFOs, sockets).
std::string handZip(const std::vector<std::pair<std::string, mode_t>>& entries) {
  auto u16 = [](std::string& o, uint16_t v) { o.push_back(char(v & 0xFF)), o.push_back(char(v >> 8)); };
  auto u32 = [&](std::string& o, uint32_t v) { u16(o, uint16_t(v & 0xFFFF)), u16(o, uint16_t(v >> 16)); };
  std::string out, central;
  for (const auto& [name, mode] : entries) {
    uint32_t offset = out.size();
    uint32_t crc = crc32Of("");
    u32(out, 0x04034b50), u16(out, 20), u16(out, 0), u16(out, 0), u16(out, 0), u16(out, 0);
    u32(out, crc), u32(out, 0), u32(out, 0), u16(out, uint16_t(name.size())), u16(out, 0);
    out += name;
    u32(central, 0x02014b50), u16(central, 0x031E), u16(central, 20), u16(central, 0), u16(central, 0);
    u16(central, 0), u16(central, 0), u32(central, crc), u32(central, 0), u32(central, 0);
    u16(central, uint16_t(name.size())), u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0);
    u32(central, uint32_t(mode) << 16), u32(central, offset);
    central += name;
  }
  uint32_t cdOffset = out.size();
  out += central;
  u32(out, 0x06054b50), u16(out, 0), u16(out, 0), u16(out, uint16_t(entries.size())), u16(out, uint16_t(entries.size()));
  u32(out, uint32_t(central.size())), u32(out, cdOffset), u16(out, 0);
  return out;
}

std::string digestOf(std::string_view bytes) {
  auto sum = base::crypto::Sha256(bytes);
  return "sha256:" + base::HexEncode(base::ByteSpan(sum.data(), sum.size()));
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every path below root with its permission bits ("bin/run 755"), sorted.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  if (!sfs::exists(root)) return out;
  for (const auto& e : sfs::recursive_directory_iterator(root)) {
    struct stat st{};
    ::lstat(e.path().c_str(), &st);
    out.push_back(sfs::relative(e.path(), root).string() + fmt::format(" {:o}", st.st_mode & 07777));
  }
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<SkEntry> goodSkill = {
    {"skill/", "", AE_IFDIR, 0700},
    {"skill/SKILL.md", "# Skill\n", AE_IFREG, 0600},
    {"skill/bin/run", "#!/bin/sh\n", AE_IFREG, 0700},
};

class SkillsTest : public testing::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    daemon = std::make_unique<testsupport::FakeDaemon>(fx->Server(), std::string(testing::TestToken));
    home = tmp->Join("data");
    auto http = base::http::NewCurlTransport({});
    ASSERT_TRUE(http);
    installer = std::make_shared<SkillInstaller>(fx->BaseURL(), [] { return std::string(testing::TestToken); },
                                                 refuseRedirect(*http), home);
  }
  // The install of rev with archive served for skill "sk".
  SkillInstallResult Install(const std::string& archive, const std::string& rev = "r1",
                             std::optional<std::string> digest = std::nullopt) {
    daemon->PutSkillArchive("sk", archive);
    return installer->Install(base::Context::Background(), Params(rev, digest.value_or(digestOf(archive))));
  }
  static SkillInstallParams Params(const std::string& rev, const std::string& digest) {
    return {.MachineID = "m1", .SkillID = "sk", .RevisionID = rev, .Digest = digest, .DownloadToken = "dl tok/1",
            .DownloadExpiresAt = 1700000000};
  }
  std::string Revisions() { return home + "/installations/executor/machines/m1/skills/sk/revisions"; }

  std::unique_ptr<testsupport::FakeDaemon> daemon;
  std::string home;
  std::shared_ptr<SkillInstaller> installer;
};

// Installed once, answered again without a request; a new digest replaces
// the folder; a mismatch keeps it; a staging folder an interrupted install
// left is cleaned; what a Mac adds is dropped.
TEST_F(SkillsTest, InstallsAndReplaces) {
  std::vector<SkEntry> mac = goodSkill;
  mac.push_back({"__MACOSX/skill/._SKILL.md", "x"});
  mac.push_back({"skill/.DS_Store", "x"});
  mac.push_back({"skill/bin/._run", "x"});
  // What an interrupted install left behind.
  ASSERT_TRUE(sfs::create_directories(Revisions() + "/r1.new/junk"));
  for (std::string kind : {"zip", "tar.gz"}) {
    SCOPED_TRACE(kind);
    std::string archive = writeArchive(kind, mac);
    std::string rev = "r-" + kind.substr(0, 3);
    if (kind == "zip") rev = "r1";
    auto r = Install(archive, rev);
    EXPECT_EQ(r.State, "ready") << r.ErrorCode << ": " << r.Error;
    EXPECT_EQ(tree(Revisions() + "/" + rev), (std::vector<std::string>{"SKILL.md 644", "bin 755", "bin/run 755"}));
    EXPECT_EQ(readAll(Revisions() + "/" + rev + "/SKILL.md"), "# Skill\n");
    EXPECT_EQ(readAll(Revisions() + "/" + rev + ".digest"), digestOf(archive));
    EXPECT_FALSE(sfs::exists(Revisions() + "/" + rev + ".new"));
  }
  struct stat st{};
  ASSERT_EQ(::stat((Revisions() + "/r1.digest").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  for (const char* dir : {"/installations", "/installations/executor/machines/m1/skills/sk", ""}) {
    SCOPED_TRACE(dir);
    ASSERT_EQ(::stat((home + dir).c_str(), &st), 0);
    if (*dir) {
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
  }
  // The request: the sorted form query, the bearer (checked by the fake).
  auto queries = daemon->SkillQueries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0], "download_token=dl+tok%2F1&expires_at=1700000000&revision_id=r1");

  // Again: no request.
  std::string first = writeArchive("zip", mac);
  auto again = installer->Install(base::Context::Background(), Params("r1", digestOf(first)));
  EXPECT_EQ(again.State, "ready");
  EXPECT_EQ(daemon->SkillQueries().size(), 2u);

  // A new digest replaces the folder whole.
  std::string second = writeArchive("tar.gz", {{"other/", "", AE_IFDIR}, {"other/new.txt", "new"}});
  EXPECT_EQ(Install(second).State, "ready");
  EXPECT_EQ(tree(Revisions() + "/r1"), std::vector<std::string>{"new.txt 644"});
  EXPECT_EQ(readAll(Revisions() + "/r1.digest"), digestOf(second));

  // A download whose digest differs keeps the installed revision.
  auto mismatch = Install(first, "r1", digestOf("something else"));
  EXPECT_EQ(mismatch.ErrorCode, "digest_mismatch");
  EXPECT_EQ(mismatch.Error, "skill archive digest is " + digestOf(first) + ", want " + digestOf("something else"));
  EXPECT_EQ(tree(Revisions() + "/r1"), std::vector<std::string>{"new.txt 644"});
  EXPECT_EQ(readAll(Revisions() + "/r1.digest"), digestOf(second));
}

// Every bad offer, download and archive answers its error code, leaves no
// staging folder, and the installed revision and its marker stay.
TEST_F(SkillsTest, Refusals) {
  std::string good = writeArchive("tar.gz", goodSkill);
  ASSERT_EQ(Install(good).State, "ready");
  const auto installed = tree(Revisions() + "/r1");
  // Cut inside the entries (a cut after the end-of-archive blocks loses
  // nothing an unpacking reads; the digest check stands before it anyway).
  std::string truncated = writeArchive("tar.gz", {{"skill/a", std::string(100000, 'x') + "tail"}});
  truncated.resize(60);
  std::vector<SkEntry> many = {{"skill/", "", AE_IFDIR}};
  for (int i = 0; i < SkillArchiveMaxEntries; ++i) many.push_back({fmt::format("skill/d{}/", i), "", AE_IFDIR});
  std::string tooBig(SkillUnpackMaxBytes / 2 + 1, '\0');

  struct Case {
    const char* name;
    std::string archive;
    std::string code, error;
  };
  const Case cases[] = {
      {"neither kind", "hello", "extract_failed", "skill archive is neither zip nor tar.gz"},
      {"truncated", truncated, "extract_failed", "open gzip stream: truncated gzip input"},
      {"gzip of something else", writeArchive("raw", {{"data", "just some text, not a tar archive"}}),
       "extract_failed", "open gzip stream: "},
      {"zip, not a zip", "PK garbage", "extract_failed", "read zip archive: "},
      {"two top-level folders", writeArchive("zip", {{"a/x", "1"}, {"b/y", "2"}}), "extract_failed",
       "skill archive must contain exactly one top-level directory; got \"a\" and \"b\""},
      {"a file at the top level", writeArchive("tar.gz", {{"README", "x"}}), "extract_failed",
       "skill archive entry \"README\" is not inside the top-level directory"},
      {"dot dot", writeArchive("tar.gz", {{"skill/../../x", "x"}}), "extract_failed",
       "skill archive entry \"skill/../../x\" leaves the skill directory"},
      {"dot slash alone", writeArchive("zip", {{"./", "", AE_IFDIR}}), "extract_failed",
       "skill archive entry \"./\" leaves the skill directory"},
      {"absolute", writeArchive("tar.gz", {{"/skill/x", "x"}}), "extract_failed",
       "skill archive entry \"/skill/x\" is not a relative path"},
      {"backslash", writeArchive("tar.gz", {{"skill\\x", "x"}}), "extract_failed",
       "skill archive entry \"skill\\\\x\" is not a relative path"},
      {"zip backslash", writeArchive("zip", {{"skill/", "", AE_IFDIR}, {"skill\\x", "x"}}), "extract_failed",
       "skill archive entry \"skill\\\\x\" is not a relative path"},
      {"symbolic link", writeArchive("tar.gz", {{"skill/", "", AE_IFDIR}, {"skill/l", "", AE_IFLNK, 0777, "/etc"}}),
       "extract_failed", "skill archive contains a link at \"skill/l\""},
      {"zip symbolic link", writeArchive("zip", {{"skill/l", "", AE_IFLNK, 0777, "/etc"}}), "extract_failed",
       "skill archive contains a link at \"skill/l\""},
      {"hard link", writeArchive("tar.gz", {{"skill/a", "x"}, {"skill/h", "", AE_IFREG, 0644, "", "skill/a"}}),
       "extract_failed", "skill archive contains a link at \"skill/h\""},
      {"tar device", writeArchive("tar.gz", {{"skill/dev", "", AE_IFCHR}}), "extract_failed",
       "skill archive entry \"skill/dev\" has unsupported type \"3\""},
      {"tar FIFO", writeArchive("tar.gz", {{"skill/fifo", "", AE_IFIFO}}), "extract_failed",
       "skill archive entry \"skill/fifo\" has unsupported type \"6\""},
      {"zip FIFO", handZip({{"skill/", S_IFDIR | 0755}, {"skill/fifo", S_IFIFO | 0644}}), "extract_failed",
       "skill archive entry \"skill/fifo\" has unsupported type \"6\""},
      {"zip device", handZip({{"skill/dev", S_IFBLK | 0644}}), "extract_failed",
       "skill archive entry \"skill/dev\" has unsupported type \"4\""},
      {"zip socket", handZip({{"skill/sock", S_IFSOCK | 0644}}), "extract_failed",
       "skill archive entry \"skill/sock\" has unsupported type \"s\""},
      {"duplicate names", writeArchive("tar.gz", {{"skill/a", "1"}, {"skill/a", "2"}}), "extract_failed", "create "},
      {"10001 entries", writeArchive("tar.gz", many), "extract_failed", "skill archive has more than 10000 entries"},
      {"past 256 MiB", writeArchive("tar.gz", {{"skill/a", tooBig}, {"skill/b", tooBig}}), "extract_failed",
       "skill archive expands past 268435456 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Install(c.archive);
    EXPECT_EQ(r.State, "failed");
    EXPECT_EQ(r.ErrorCode, c.code);
    EXPECT_TRUE(r.Error.starts_with(c.error)) << r.Error;
    EXPECT_FALSE(sfs::exists(Revisions() + "/r1.new"));
    EXPECT_EQ(tree(Revisions() + "/r1"), installed);
    EXPECT_EQ(readAll(Revisions() + "/r1.digest"), digestOf(good));
  }

  // Offers and downloads.
  const std::string id129(129, 'a');
  std::string upper = digestOf(good);
  std::transform(upper.begin() + 7, upper.end(), upper.begin() + 7, ::toupper);
  struct Offer {
    const char* name;
    std::function<void(SkillInstallParams&)> edit;
    std::function<void()> serve;
    std::string code, error;
  };
  const size_t before = daemon->SkillQueries().size();
  const Offer offers[] = {
      {"dot dot id", [](auto& p) { p.SkillID = "../x"; }, nullptr, "invalid_skill_path",
       "skill_id \"../x\" is not a path segment"},
      {"slash id", [](auto& p) { p.MachineID = "a/b"; }, nullptr, "invalid_skill_path",
       "machine_id \"a/b\" is not a path segment"},
      {"129 characters", [&](auto& p) { p.RevisionID = id129; }, nullptr, "invalid_skill_path",
       "revision_id \"" + id129 + "\" is not a path segment"},
      {"upper-case digest", [&](auto& p) { p.Digest = upper; }, nullptr, "invalid_offer",
       "skill.install requires a sha256 digest and a download token"},
      {"no token", [](auto& p) { p.DownloadToken = ""; }, nullptr, "invalid_offer",
       "skill.install requires a sha256 digest and a download token"},
      {"redirect", nullptr,
       [&] { daemon->Script("/skills/sk/archive", {{.Status = 302, .Header = {{"Location", "http://127.0.0.1:1/"}}}}); },
       "download_failed", "skill archive download: HTTP 302"},
      {"64 MiB + 1", nullptr,
       [&] { daemon->PutSkillArchive("sk", std::string(SkillArchiveMaxBytes + 1, 'x')); }, "download_failed",
       "skill archive exceeds 67108864 bytes"},
  };
  for (const auto& o : offers) {
    SCOPED_TRACE(o.name);
    daemon->PutSkillArchive("sk", good);
    // Another digest, so the installed revision is not simply kept.
    auto p = Params("r1", "sha256:" + std::string(64, '0'));
    if (o.edit) o.edit(p);
    if (o.serve) o.serve();
    auto r = installer->Install(base::Context::Background(), p);
    EXPECT_EQ(r.State, "failed");
    EXPECT_EQ(r.ErrorCode, o.code);
    EXPECT_EQ(r.Error, o.error);
    EXPECT_FALSE(sfs::exists(Revisions() + "/r1.new"));
    EXPECT_EQ(readAll(Revisions() + "/r1.digest"), digestOf(good));
  }
  EXPECT_EQ(daemon->SkillQueries().size(), before + 1);  // the 64 MiB + 1 download; the 302 is scripted

  // The machine token goes only to https or a loopback address: nothing is
  // sent elsewhere.
  for (std::string base : {"http://example.com", "ftp://127.0.0.1", "not a url"}) {
    SCOPED_TRACE(base);
    SkillInstaller plain(base, [] { return std::string("t"); }, refuseRedirect(*base::http::NewCurlTransport({})), home);
    auto r = plain.Install(base::Context::Background(), Params("r2", digestOf(good)));
    EXPECT_EQ(r.ErrorCode, "download_failed");
    EXPECT_EQ(r.Error, "skill archive request is invalid");
  }
}

// skill.install on the executor channel: the capability advertised, the
// install answered, params that are not an object refused.
TEST_F(SkillsTest, OnTheChannel) {
  std::string good = writeArchive("zip", goodSkill);
  daemon->PutSkillArchive("sk", good);
  Options o = Opts();
  o.DataDir = home;
  auto r = Build(std::move(o));
  ASSERT_TRUE(r) << r.error().message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = RunPass(**r, ctx);
  ASSERT_TRUE(states->WaitFor("registered"));
  auto ch = fx->WaitChannel(5s);
  ASSERT_TRUE(ch);
  bool advertised = false;
  for (const auto& f : ch->All()) {
    if (f.find("\"executor.register\"") != std::string::npos) advertised = f.find(R"("skills":{"install":true})") != std::string::npos;
  }
  EXPECT_TRUE(advertised);
  auto answer = [&](const std::string& id) -> nlohmann::json {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      auto f = ch->Next(50ms);
      if (!f) continue;
      auto v = nlohmann::json::parse(*f, nullptr, false);
      if (v.is_object() && v.value("id", "") == id && !v.contains("method")) return v;
    }
    return nullptr;
  };
  nlohmann::json params = {{"machine_id", "m1"}, {"skill_id", "sk"}, {"revision_id", "r1"},
                           {"digest", digestOf(good)}, {"download_token", "t"}, {"download_expires_at", 5},
                           {"unknown", true}};
  struct Case {
    const char* name;
    nlohmann::json params;
    std::string want;
  };
  const Case cases[] = {
      {"install", params, R"({"state":"ready"})"},
      {"not an object", nlohmann::json::array({1}), "-32602"},
      {"a wrongly typed key", {{"skill_id", 7}}, "-32602"},
      {"failed", {{"skill_id", "a/b"}},
       R"({"error":"machine_id \"\" is not a path segment","error_code":"invalid_skill_path","state":"failed"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "k" + std::to_string(++n);
    nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "skill.install"}, {"params", c.params}};
    ASSERT_FALSE(ch->Send(req.dump()));
    auto a = answer(id);
    if (c.want == "-32602") {
      EXPECT_EQ(a["error"]["code"], -32602) << a.dump();
      EXPECT_TRUE(a["error"].value("message", "").starts_with("invalid params: ")) << a.dump();
    } else {
      EXPECT_EQ(a["result"].dump(), c.want);
    }
  }
  EXPECT_EQ(tree(Revisions() + "/r1"), (std::vector<std::string>{"SKILL.md 644", "bin 755", "bin/run 755"}));
  cancel();
  EXPECT_FALSE(run.get());
}

}  // namespace
}  // namespace ostrel::executor
