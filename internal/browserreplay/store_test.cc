#include "internal/browserreplay/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "internal/browserreplay/encode.h"
#include "internal/browserreplay/test_images.h"
#include "testsupport/temp_dir.h"

namespace ostrel::browserreplay {
namespace {

namespace ti = testimages;
using testsupport::ListDir;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class StoreTest : public ::testing::Test {
 protected:
  std::string root() { return tmp.Join("browser-replay"); }
  std::string folder(std::string_view session) {
    return root() + "/" + base::HexEncode(base::crypto::ToString(base::crypto::Sha256(session)));
  }
  std::string manifestText(std::string_view session) { return ReadText(folder(session) + "/manifest.json"); }
  Manifest list(std::string_view session) {
    auto m = store.List(session);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : Manifest{};
  }
  // An ordinary step right after a List, as the computer-use host does it.
  void step(std::string_view session, std::string_view call, std::string_view shot,
            std::string_view reason = ReasonCaptureUnavailable) {
    Manifest seen = list(session);
    ASSERT_FALSE(store.Add(session, call, "browser_click", seen, shot, reason));
  }

  testsupport::TempDir tmp;
  base::FakeClock clock;
  Store store{root(), &clock};
  const std::string png = ti::FlatPNG(300, 200);
};

TEST_F(StoreTest, MarkStartedWritesOnce) {
  ASSERT_FALSE(store.MarkStarted("s1"));
  EXPECT_EQ(manifestText("s1"), R"({"session_id":"s1","started":true,"enabled":true,"version":1,"frames":[]})");
  ASSERT_FALSE(store.MarkStarted("s1"));
  Manifest m = list("s1");
  EXPECT_EQ(m.Version, 1);
  EXPECT_TRUE(m.Started && m.Enabled && !m.SignedIn);

  struct stat st {};
  ASSERT_EQ(::stat(folder("s1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StoreTest, StartSignedInLeavesReplayOff) {
  ASSERT_FALSE(store.StartSignedIn(base::Context::Background(), "s1", "tab1", true, true));
  EXPECT_EQ(manifestText("s1"),
            R"({"session_id":"s1","started":true,"signed_in":true,"enabled":false,"version":1,"frames":[]})");
  Manifest m = list("s1");
  ASSERT_TRUE(m.SignedInCapture);
  EXPECT_EQ(m.SignedInCapture->TabID, "tab1");
  EXPECT_TRUE(m.SignedInCapture->Enabled);

  // A later MarkStarted makes it an ordinary session and ends the consent.
  ASSERT_FALSE(store.MarkStarted("s1"));
  m = list("s1");
  EXPECT_FALSE(m.SignedIn);
  EXPECT_FALSE(m.Enabled) << "an earlier session keeps its flag";
  EXPECT_FALSE(m.SignedInCapture);
  EXPECT_TRUE(base::Is(store.SetSignedIn("s1", "tab1", true), ErrCaptureScopeChanged));
}

TEST_F(StoreTest, StepOfUnknownSessionRecordsNothing) {
  step("never", "c1", png);
  EXPECT_TRUE(ListDir(root()).empty());
}

TEST_F(StoreTest, StepStoresFittedJPEG) {
  ASSERT_FALSE(store.MarkStarted("s1"));
  step("s1", "c1", ti::FlatPNG(3000, 1000));

  Manifest m = list("s1");
  ASSERT_EQ(m.Frames.size(), 1u);
  const Frame& f = m.Frames[0];
  EXPECT_EQ(f.State, "ready");
  EXPECT_EQ(f.Reason, "");
  EXPECT_EQ(f.ImageID, f.ID);
  EXPECT_EQ(f.Width, 1400);
  EXPECT_EQ(f.Height, 466);
  EXPECT_EQ(f.ToolCallID, "c1");
  EXPECT_EQ(f.Action, "browser_click");
  EXPECT_EQ(f.CapturedAt, clock.Now());
  EXPECT_EQ(m.Version, 2);

  auto b64 = store.Image("s1", f.ImageID);
  ASSERT_TRUE(b64) << b64.error().message();
  auto jpeg = base::Base64Decode(*b64);
  ASSERT_TRUE(jpeg);
  auto hdr = ti::ReadJPEGHeader(*jpeg);
  ASSERT_TRUE(hdr.ok);
  EXPECT_EQ(hdr.width, 1400);
  EXPECT_EQ(hdr.height, 466);

  struct stat st {};
  ASSERT_EQ(::stat((folder("s1") + "/" + f.ID + ".jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ListDir(folder("s1")).size(), 2u) << "manifest and image, no temporary files";

  // The stored JSON: time in UTC with its fraction, empty members left out.
  std::string text = manifestText("s1");
  EXPECT_NE(text.find(R"("captured_at":"2023-11-14T22:13:20Z","state":"ready","image_id":")"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("tab_title"), std::string::npos);
  EXPECT_EQ(text.find("reason"), std::string::npos);
}

TEST_F(StoreTest, UnusableScreenshotsGiveFramesWithoutImage) {
  ASSERT_FALSE(store.MarkStarted("s1"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not an image", "plain text"},
      {"truncated", png.substr(0, png.size() / 2)},
      {"too many pixels", ti::PNGHeaderOnly(10000, 5000)},
      {"encoded too large", ti::NoisePNG(1400, 1400)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    step("s1", "c" + std::to_string(i), cases[i].second, "");
  }
  Manifest m = list("s1");
  ASSERT_EQ(m.Frames.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(m.Frames[i].State, "missing") << cases[i].first;
    EXPECT_EQ(m.Frames[i].Reason, "capture_unavailable") << cases[i].first;
    EXPECT_EQ(m.Frames[i].ImageID, "") << cases[i].first;
  }
  EXPECT_EQ(ListDir(folder("s1")), std::vector<std::string>{"manifest.json"}) << "no image stored";
}

TEST_F(StoreTest, GlobalSwitchOffKeepsStepsOnly) {
  ASSERT_FALSE(store.MarkStarted("s1"));
  ASSERT_FALSE(store.SetCaptureEnabled(false, nullptr));
  EXPECT_FALSE(list("s1").Enabled) << "shown off although the session's own flag is on";
  step("s1", "c1", png);
  Manifest m = list("s1");
  ASSERT_EQ(m.Frames.size(), 1u);
  EXPECT_EQ(m.Frames[0].State, "missing");
  EXPECT_EQ(m.Frames[0].Reason, "steps_only");

  // A refused persist changes nothing.
  const base::Error refused = base::New("settings: busy");
  EXPECT_TRUE(base::Is(store.SetCaptureEnabled(true, [&] { return refused; }), refused));
  EXPECT_FALSE(store.CaptureEnabled());
  int calls = 0;
  ASSERT_FALSE(store.SetCaptureEnabled(true, [&] {
    ++calls;
    return base::Error();
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(store.CaptureEnabled());
  EXPECT_TRUE(list("s1").Enabled);
}

TEST_F(StoreTest, StaleListTurnsStepIntoStepsOnly) {
  ASSERT_FALSE(store.MarkStarted("s1"));
  Manifest first = list("s1");
  Manifest second = list("s1");
  ASSERT_FALSE(store.Add("s1", "c1", "browser_click", first, png, "capture_unavailable"));
  ASSERT_FALSE(store.Add("s1", "c2", "browser_type", second, png, "capture_unavailable"));
  // A change of the global switch in between counts too.
  Manifest third = list("s1");
  ASSERT_FALSE(store.SetCaptureEnabled(false, nullptr));
  ASSERT_FALSE(store.SetCaptureEnabled(true, nullptr));
  ASSERT_FALSE(store.Add("s1", "c3", "browser_type", third, png, "capture_unavailable"));

  Manifest m = list("s1");
  ASSERT_EQ(m.Frames.size(), 3u);
  EXPECT_EQ(m.Frames[0].State, "ready");
  EXPECT_EQ(m.Frames[1].Reason, "steps_only");
  EXPECT_EQ(m.Frames[2].Reason, "steps_only");
}

TEST_F(StoreTest, SetChangesTheSessionFlag) {
  ASSERT_FALSE(store.MarkStarted("s1"));
  auto m = store.Set("s1", false);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(m->Enabled);
  EXPECT_EQ(m->Version, 2);
  step("s1", "c1", png);
  EXPECT_EQ(list("s1").Frames.at(0).Reason, "steps_only");

  ASSERT_FALSE(store.SetCaptureEnabled(false, nullptr));
  m = store.Set("s1", true);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Enabled) << "shown together with the global switch";
  EXPECT_EQ(m->CaptureRevision, 1u);
}

TEST_F(StoreTest, FrameLimitAndDuplicateCalls) {
  ASSERT_FALSE(store.MarkStarted("s1"));
  step("s1", "dup", "");
  step("s1", "dup", "");
  EXPECT_EQ(list("s1").Frames.size(), 1u) << "a call id is recorded once";
  // Steps without a call id are not duplicates of each other.
  step("s1", "", "");
  step("s1", "", "");
  EXPECT_EQ(list("s1").Frames.size(), 3u);

  // A full session (written directly, to keep the test quick) takes no more.
  Manifest full = list("s1");
  full.Frames.resize(MaxFrames, full.Frames[0]);
  for (size_t i = 0; i < MaxFrames; ++i) full.Frames[i].ToolCallID = "c" + std::to_string(i);
  std::ofstream(folder("s1") + "/manifest.json", std::ios::trunc) << *base::json::Encode(ToJSON(full));
  step("s1", "one-more", "");
  Manifest m = list("s1");
  EXPECT_EQ(m.Frames.size(), MaxFrames);
  EXPECT_EQ(m.Frames.back().ToolCallID, "c99");
  EXPECT_EQ(m.Version, full.Version) << "nothing written";
}

TEST_F(StoreTest, SignedInCaptureFollowsTheConsent) {
  auto [conn, endConn] = base::WithCancel(base::Context::Background());
  ASSERT_FALSE(store.StartSignedIn(conn, "s1", "tab1", true, true));

  auto signedStep = [&](std::string_view call, std::string_view tab) {
    Manifest seen = list("s1");
    uint64_t rev = seen.SignedInCapture ? seen.SignedInCapture->Revision : 0;
    ASSERT_FALSE(store.AddSignedInStep("s1", call, "browser_click", tab, rev, png));
  };
  signedStep("c1", "tab1");
  signedStep("c2", "other-tab");
  // An ordinary step never records in a signed-in session.
  step("s1", "c3", png);

  // Off and on again: the consent stays off, its revision moved on.
  Manifest before = list("s1");
  ASSERT_FALSE(store.SetCaptureEnabled(false, nullptr));
  ASSERT_FALSE(store.SetCaptureEnabled(true, nullptr));
  Manifest after = list("s1");
  ASSERT_TRUE(after.SignedInCapture);
  EXPECT_FALSE(after.SignedInCapture->Enabled);
  EXPECT_GT(after.SignedInCapture->Revision, before.SignedInCapture->Revision);
  ASSERT_FALSE(store.AddSignedInStep("s1", "c4", "browser_click", "tab1", before.SignedInCapture->Revision, png));

  ASSERT_FALSE(store.SetSignedIn("s1", "tab1", true));
  signedStep("c5", "tab1");
  EXPECT_TRUE(base::Is(store.SetSignedIn("s1", "tab2", true), ErrCaptureScopeChanged));

  endConn();
  base::Error err = store.SetSignedIn("s1", "tab1", true);
  EXPECT_TRUE(base::Is(err, ErrCaptureScopeChanged));
  EXPECT_EQ(err.message(), "the signed-in Chrome task tab is no longer active");
  EXPECT_FALSE(list("s1").SignedInCapture);
  signedStep("c6", "tab1");

  Manifest m = list("s1");
  ASSERT_EQ(m.Frames.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ready", ""}, {"missing", "steps_only"}, {"missing", "steps_only"}, {"ready", ""}, {"missing", "steps_only"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(m.Frames[i].State, want[i].first) << i;
    EXPECT_EQ(m.Frames[i].Reason, want[i].second) << i;
  }
}

TEST_F(StoreTest, TabThatCannotBeCapturedHasNoConsent) {
  ASSERT_FALSE(store.StartSignedIn(base::Context::Background(), "s1", "tab1", true, true));
  ASSERT_FALSE(store.StartSignedIn(base::Context::Background(), "s1", "tab2", false, true));
  EXPECT_FALSE(list("s1").SignedInCapture);
  ASSERT_FALSE(store.StartSignedIn(base::Context::Background(), "s1", "tab3", true, false));
  EXPECT_FALSE(list("s1").SignedInCapture->Enabled) << "not approved";
  store.EndSignedIn("s1", "tab-other");
  EXPECT_TRUE(list("s1").SignedInCapture);
  store.EndSignedIn("s1", "tab3");
  EXPECT_FALSE(list("s1").SignedInCapture);
}

TEST_F(StoreTest, ImageOnlyForReadyFrames) {
  ASSERT_FALSE(store.MarkStarted("s1"));
  step("s1", "c1", "");
  Manifest m = list("s1");
  for (std::string id : {m.Frames[0].ID, std::string("0123456789abcdef0123456789abcdef"), std::string()}) {
    auto img = store.Image("s1", id);
    ASSERT_FALSE(img);
    EXPECT_TRUE(base::Is(img.error(), base::Errno(ENOENT))) << img.error().message();
    EXPECT_EQ(img.error().message(), "file does not exist");
  }
}

TEST_F(StoreTest, IdsNeverLeaveTheStore) {
  // Session ids are only hashed into folder names.
  for (std::string id : {"../escape", "/abs/olute", "a/../../b", ".."}) {
    ASSERT_FALSE(store.MarkStarted(id));
    EXPECT_EQ(ReadText(folder(id) + "/manifest.json").substr(0, 14), R"({"session_id":)");
  }
  EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"browser-replay"});

  // A tampered manifest that names a file outside: the frame id is not a
  // frame id, so nothing is read.
  std::ofstream(tmp.Join("secret.jpg")) << "not for the peer";
  std::ofstream(folder("s1") + "/manifest.json", std::ios::trunc)
      << R"({"session_id":"s1","started":true,"enabled":true,"version":3,"frames":[)"
      << R"({"id":"../../secret","tool_call_id":"c","action":"a","captured_at":"2024-01-01T00:00:00Z",)"
      << R"("state":"ready","image_id":"x","width":1,"height":1}]})";
  auto img = store.Image("s1", "x");
  ASSERT_FALSE(img);
  EXPECT_TRUE(base::Is(img.error(), base::Errno(ENOENT)));
}

TEST_F(StoreTest, CorruptManifestStopsEveryOperation) {
  ASSERT_FALSE(store.MarkStarted("s1"));
  const std::string bad = "{not json";
  std::ofstream(folder("s1") + "/manifest.json", std::ios::trunc) << bad;

  EXPECT_FALSE(store.List("s1"));
  EXPECT_TRUE(store.MarkStarted("s1"));
  EXPECT_TRUE(store.StartSignedIn(base::Context::Background(), "s1", "t", true, true));
  EXPECT_FALSE(store.Set("s1", true));
  EXPECT_TRUE(store.Add("s1", "c", "a", Manifest{}, png, ""));
  EXPECT_FALSE(store.Image("s1", "x"));
  EXPECT_EQ(manifestText("s1"), bad) << "nothing written over it";
  EXPECT_EQ(ListDir(folder("s1")), std::vector<std::string>{"manifest.json"});
}

TEST_F(StoreTest, FailedManifestWriteLeavesNoImage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  ASSERT_FALSE(store.MarkStarted("s1"));
  Manifest seen = list("s1");
  const std::string before = manifestText("s1");
  // Readable, but the manifest write refuses a folder of another user; the
  // image, written first, must go again.
  ASSERT_EQ(::chown(folder("s1").c_str(), 65534, 65534), 0);
  base::Error err = store.Add("s1", "c1", "browser_click", seen, png, "");
  EXPECT_TRUE(err);
  EXPECT_EQ(ListDir(folder("s1")), std::vector<std::string>{"manifest.json"}) << "no image or temporary file left";
  EXPECT_EQ(manifestText("s1"), before);
}

}  // namespace
}  // namespace ostrel::browserreplay
