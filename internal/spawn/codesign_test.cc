// The signature emulation, the fingerprint and the bundle copy, on real files.
#include "internal/spawn/codesign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/context.h"
#include "internal/spawn/helper.h"
#include "internal/spawn/code_signer_testing.h"
#include "testsupport/temp_dir.h"

namespace ostrel::spawn {
namespace {

namespace fsys = std::filesystem;

const std::string ID = "ai.test.computer-use";
const std::string Plain = "identifier \"" + ID + "\"";
std::string anchored(const std::string& team) {
  return "anchor apple generic and identifier \"" + ID + "\" and certificate leaf[subject.OU] = \"" + team + "\"";
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

class Signing : public ::testing::Test {
 public:
  testsupport::TempDir dir;
  spawn::CodeSigner signer = spawn::CodeSigner::Make();
  std::string app = dir.Join("H.app");

  void SetUp() override {
    ASSERT_FALSE(spawn::MakeHelperBundle(app, signer, {.Identifier = ID}));
    ov_set_anchor(signer.Anchor().data(), signer.Anchor().size());
  }
  void TearDown() override { ov_set_anchor(nullptr, 0); }
  std::string res(const std::string& rel) const { return app + "/Contents/Resources/" + rel; }
};

TEST_F(Signing, EachChangeHasItsOwnResult) {
  struct Case {
    const char* name;
    std::function<void(Signing&)> change;
    int full, quick;
  } cases[] = {
      {"untouched", [](Signing&) {}, 0, 0},
      {"content changed", [](Signing& t) { writeText(t.res("d000/r00001.txt"), "resource 1 of 9.9\n"); },
       OV_CS_MODIFIED, 0},
      {"mode changed", [](Signing& t) { ::chmod(t.res("d000/r00001.txt").c_str(), 0600); }, OV_CS_MODIFIED, 0},
      {"file added", [](Signing& t) { writeText(t.res("extra.txt"), "x"); }, OV_CS_ADDED, 0},
      {"file removed", [](Signing& t) { ::unlink(t.res("d000/r00002.txt").c_str()); }, OV_CS_MISSING, 0},
      {"link retargeted",
       [](Signing& t) {
         ::unlink(t.res("current").c_str());
         ASSERT_EQ(::symlink("/etc", t.res("current").c_str()), 0);
       },
       OV_CS_MODIFIED, 0},
      {"link became a file",
       [](Signing& t) {
         ::unlink(t.res("current").c_str());
         writeText(t.res("current"), "d000");
       },
       OV_CS_MODIFIED, 0},
      {"extra file beside the signature",
       [](Signing& t) { writeText(t.app + "/Contents/_CodeSignature/more", "x"); }, OV_CS_ADDED, 0},
      {"main executable changed",
       [](Signing& t) { std::ofstream(t.app + "/Contents/MacOS/OstrelComputerUse", std::ios::app) << "x"; },
       OV_CS_MAIN_EXECUTABLE, OV_CS_MAIN_EXECUTABLE},
      {"manifest edited",
       [](Signing& t) {
         std::ofstream(t.app + "/Contents/_CodeSignature/manifest", std::ios::app)
             << "entry dir 755 - Contents/Resources/zz\n";
       },
       OV_CS_BAD_SIGNATURE, OV_CS_BAD_SIGNATURE},
      {"signature removed", [](Signing& t) { ::unlink((t.app + "/Contents/_CodeSignature/signature").c_str()); },
       OV_CS_UNSIGNED, OV_CS_UNSIGNED},
      {"signature garbled", [](Signing& t) { writeText(t.app + "/Contents/_CodeSignature/signature", "nope\n"); },
       OV_CS_MALFORMED, OV_CS_MALFORMED},
      {"another identifier", [](Signing& t) { ASSERT_FALSE(t.signer.Sign(t.app, "ai.other.computer-use")); },
       OV_CS_IDENTIFIER, OV_CS_IDENTIFIER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fsys::remove_all(app);
    SetUp();
    c.change(*this);
    EXPECT_EQ(ov_check(app.c_str(), Plain.c_str(), 1), c.full);
    EXPECT_EQ(ov_check(app.c_str(), Plain.c_str(), 0), c.quick);
  }
}

TEST_F(Signing, AnchoredRequirementNeedsTheAnchorAndTheTeam) {
  EXPECT_EQ(ov_check(app.c_str(), anchored(signer.Team()).c_str(), 1), 0);
  EXPECT_EQ(ov_check(app.c_str(), anchored("OTHERTEAM1").c_str(), 1), OV_CS_TEAM);
  ASSERT_FALSE(signer.Uncertified().Sign(app, ID));
  EXPECT_EQ(ov_check(app.c_str(), anchored(signer.Team()).c_str(), 1), OV_CS_ANCHOR);
  // The plain requirement takes any valid signature with the identifier.
  EXPECT_EQ(ov_check(app.c_str(), Plain.c_str(), 1), 0);
  ASSERT_FALSE(signer.Sign(app, ID));
  ov_set_anchor(nullptr, 0);
  EXPECT_EQ(ov_check(app.c_str(), anchored(signer.Team()).c_str(), 1), OV_CS_ANCHOR);
}

TEST_F(Signing, CheckManifestHandsBackWhatItVerified) {
  codesign::SignedManifest m;
  ASSERT_EQ(codesign::CheckManifest(app, anchored(signer.Team()), false, m), 0);
  EXPECT_EQ(m.Identifier, ID);
  EXPECT_EQ(m.Team, signer.Team());
  EXPECT_EQ(m.Executable, "Contents/MacOS/OstrelComputerUse");
  // Files only, each with the digest of its content; folders and links are not files.
  std::ifstream in(res("d000/r00000.txt"), std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(m.FileDigests.at("Contents/Resources/d000/r00000.txt"),
            base::HexEncode(base::ByteSpan(base::crypto::Sha256(content))));
  EXPECT_FALSE(m.FileDigests.contains("Contents/Resources/d000"));
  EXPECT_FALSE(m.FileDigests.contains("Contents/Resources/current"));
  EXPECT_FALSE(m.FileDigests.contains("Contents/_CodeSignature/manifest"));

  // A failing check gives ov_check's code and leaves the record untouched.
  codesign::SignedManifest untouched;
  EXPECT_EQ(codesign::CheckManifest(app, anchored("OTHERTEAM1"), false, untouched), OV_CS_TEAM);
  EXPECT_TRUE(untouched.FileDigests.empty() && untouched.Team.empty());
  writeText(res("d000/r00001.txt"), "changed\n");
  EXPECT_EQ(codesign::CheckManifest(app, Plain, false, untouched), 0);  // quick: the resources unread
  EXPECT_EQ(codesign::CheckManifest(app, Plain, true, untouched = {}), OV_CS_MODIFIED);
  EXPECT_TRUE(untouched.FileDigests.empty());
}

TEST_F(Signing, UnreadableBundleOrRequirement) {
  const std::string link = dir.Join("link.app");
  ASSERT_EQ(::symlink(app.c_str(), link.c_str()), 0);
  EXPECT_EQ(ov_check(link.c_str(), Plain.c_str(), 1), -1);  // never followed
  EXPECT_EQ(ov_check(dir.Join("none.app").c_str(), Plain.c_str(), 1), -1);
  for (const char* req : {"identifier ai.test.computer-use", "identifier \"\"", "anchor apple and identifier \"x\"",
                          "identifier \"ai.test.computer-use\" or true"}) {
    SCOPED_TRACE(req);
    EXPECT_EQ(ov_check(app.c_str(), req, 1), -1);
  }
  EXPECT_EQ(CheckCode(app, "identifier \"x\"", true).message(), "signature check failed (4)");
}

TEST_F(Signing, CodeHashFollowsTheManifest) {
  auto h = CodeHash(app);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->size(), 40u);
  ASSERT_FALSE(Ditto(base::Context::Background(), app, dir.Join("copy.app")));
  EXPECT_EQ(*CodeHash(dir.Join("copy.app")), *h);
  EXPECT_EQ(ov_check(dir.Join("copy.app").c_str(), Plain.c_str(), 1), 0);
  writeText(res("d000/r00000.txt"), "changed\n");
  ASSERT_FALSE(signer.Sign(app, ID));
  EXPECT_NE(*CodeHash(app), *h);
  ::unlink((app + "/Contents/_CodeSignature/manifest").c_str());
  EXPECT_EQ(CodeHash(app).error().message(), "no code hash");
}

TEST_F(Signing, DittoKeepsModesAndLinks) {
  ASSERT_EQ(::chmod(res("d000/r00001.txt").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(res("d000").c_str(), 0555), 0);  // a read-only folder is still filled
  const std::string to = dir.Join("copy.app");
  ASSERT_FALSE(Ditto(base::Context::Background(), app, to));
  struct stat st {};
  ASSERT_EQ(::lstat((to + "/Contents/Resources/d000/r00001.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat((to + "/Contents/Resources/d000").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  ASSERT_EQ(::lstat((to + "/Contents/Resources/current").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(fsys::read_symlink(to + "/Contents/Resources/current"), "d000");

  base::Error again = Ditto(base::Context::Background(), app, to);
  EXPECT_TRUE(again.message().starts_with("ditto: mkdir " + to + ": ")) << again.message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Error cancelled = Ditto(ctx, app, dir.Join("c2.app"));
  EXPECT_TRUE(base::Is(cancelled, base::Canceled));
  EXPECT_TRUE(cancelled.message().starts_with("ditto: ")) << cancelled.message();
}

TEST_F(Signing, FingerprintSeesEveryChange) {
  auto a = FingerprintOf(app);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Path, app);
  EXPECT_EQ(*FingerprintOf(app), *a);
  // The same mode, a new status-change time (a tick later: file times are coarse).
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(::chmod(res("d000/r00001.txt").c_str(), 0644), 0);
  auto b = FingerprintOf(app);
  ASSERT_TRUE(b);
  EXPECT_NE(b->Files, a->Files);
  EXPECT_FALSE(FingerprintOf(dir.Join("none.app")));
}

}  // namespace
}  // namespace ostrel::spawn
