#include "internal/identity/pairing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/urlcheck_testing.h"
#include "internal/obs/redact.h"
#include "testsupport/stale_temps.h"
#include "testsupport/temp_dir.h"

namespace ostrel::identity {
namespace {

using testsupport::ListDir;

std::string pairingReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

PairingRecord Sample() {
  return {.DeviceID = "dev_1",
          .MachineID = "mach_1",
          .OwnerUserID = "user_1",
          .Server = "https://api.example.com",
          .PairedAt = base::TimePoint(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(5)),
          .ClaimPairingID = "pair_1"};
}

class PairingTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  Local local{tmp.path()};
};

TEST_F(PairingTest, WriteThenReadBack) {
  EXPECT_FALSE(local.Paired().Found);
  ASSERT_FALSE(local.Write(Sample()));
  EXPECT_EQ(pairingReadAll(local.Path()),
            R"({"device_id":"dev_1","machine_id":"mach_1","owner_user_id":"user_1","server":"https://api.example.com",)"
            R"("paired_at":"2023-11-14T22:13:20.000000005Z","claim_pairing_id":"pair_1"})");
  struct stat st {};
  ASSERT_EQ(::stat(local.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto r = local.Record();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Sample());
  auto ids = local.Paired();
  EXPECT_TRUE(ids.Found);
  EXPECT_EQ(ids.OwnerUserID, "user_1");
  EXPECT_EQ(ids.MachineID, "mach_1");

  // Rewritten without the claim: the key leaves the file.
  PairingRecord confirmed = Sample();
  confirmed.ClaimPairingID.clear();
  ASSERT_FALSE(local.Write(confirmed));
  EXPECT_EQ(pairingReadAll(local.Path()).find("claim_pairing_id"), std::string::npos);
  EXPECT_EQ(*local.Record(), confirmed);
}

TEST_F(PairingTest, BadFilesReadAsNotPaired) {
  struct Case {
    const char* name;
    std::string text;
    bool found;
  };
  const std::vector<Case> cases = {
      {"not json", "{", false},
      {"array", "[]", false},
      {"empty machine id", R"({"device_id":"d","machine_id":"","owner_user_id":"u"})", false},
      {"no device id", R"({"machine_id":"m"})", false},
      {"bad paired_at", R"({"device_id":"d","machine_id":"m","paired_at":"yesterday"})", false},
      {"wrong type", R"({"device_id":"d","machine_id":7})", false},
      {"unknown keys ignored", R"({"device_id":"d","machine_id":"m","extra":{"a":1}})", true},
      {"no paired_at", R"({"device_id":"d","machine_id":"m","owner_user_id":"u"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(local.Path(), c.text);
    auto ids = local.Paired();
    EXPECT_EQ(ids.Found, c.found);
    if (!c.found) {
      EXPECT_TRUE(ids.OwnerUserID.empty());
      EXPECT_TRUE(ids.MachineID.empty());
    }
  }
  // A folder in the file's place is no record either.
  ::unlink(local.Path().c_str());
  ASSERT_EQ(::mkdir(local.Path().c_str(), 0700), 0);
  EXPECT_FALSE(local.Record());
}

// A record is read from a private folder of this user's, without following a
// link and without waiting on a FIFO planted in its place.
TEST_F(PairingTest, PlantedFilesAndOpenFoldersAreNoRecord) {
  ASSERT_FALSE(local.Write(Sample()));
  const std::string good = local.Path();
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> plant;
  };
  const std::vector<Case> cases = {
      {"a link to a record", [&](const std::string& dir) {
         ASSERT_EQ(::symlink(good.c_str(), (dir + "/pairing.json").c_str()), 0);
       }},
      {"a FIFO", [](const std::string& dir) { ASSERT_EQ(::mkfifo((dir + "/pairing.json").c_str(), 0600), 0); }},
      {"a folder open to others", [](const std::string& dir) {
         ASSERT_FALSE(Local(dir).Write(Sample()));
         ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
       }},
      {"another user's folder", [](const std::string& dir) {
         ASSERT_FALSE(Local(dir).Write(Sample()));
         ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "another user's folder" && ::geteuid() != 0) continue;  // only root can hand it over
    const std::string dir = tmp.Join("planted-" + std::to_string(&c - cases.data()));
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    c.plant(dir);
    // On a task of its own: a read that waits on the FIFO is let go below.
    auto found = std::make_shared<std::promise<bool>>();
    auto fut = found->get_future();
    std::thread([found, l = Local(dir)] { found->set_value(l.Record().has_value()); }).detach();
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the read waited";
      int w = ::open((dir + "/pairing.json").c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    EXPECT_FALSE(fut.get());
  }
}

TEST_F(PairingTest, FailedWriteLeavesNoTemporaryAndOldFile) {
  // A non-empty folder in the target's place makes the rename fail.
  ASSERT_EQ(::mkdir(local.Path().c_str(), 0700), 0);
  WriteText(local.Path() + "/keep", "x");
  base::Error err = local.Write(Sample());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("identity: write pairing record: ", 0), 0u) << err.message();
  EXPECT_EQ(err.message().find(tmp.path()), std::string::npos) << err.message();
  EXPECT_NE(base::ErrnoOf(err), 0);
  for (const auto& name : ListDir(tmp.path())) EXPECT_NE(name.rfind(".pairing-", 0), 0u) << name;
  EXPECT_EQ(pairingReadAll(local.Path() + "/keep"), "x");

  // The kind word survives the wrapping; the path does not appear.
  Local nowhere(tmp.Join("missing"));
  base::Error missing = nowhere.Write(Sample());
  EXPECT_EQ(missing.message(), "identity: write pairing record: No such file or directory");
  EXPECT_EQ(obs::ErrKind(missing), obs::KindNotExist);
  EXPECT_TRUE(base::Is(missing, base::Errno(ENOENT)));
}

// Opening the record sweeps the temporary copies a killed writer left, and
// only those: a writer still at work and other names keep theirs.
TEST_F(PairingTest, StaleTemporaryFilesAreSweptOnOpen) {
  ASSERT_FALSE(local.Write(Sample()));
  const auto planted = testsupport::PlantTemps(tmp.path(), PairingTempPrefix);
  ASSERT_FALSE(planted.empty());
  EXPECT_TRUE(local.Record());
  for (const auto& t : planted) {
    SCOPED_TRACE(t.Name);
    EXPECT_EQ(testsupport::Present(tmp.path(), t.Name), !t.Swept);
  }
}

TEST_F(PairingTest, ConcurrentReadersSeeWholeRecords) {
  PairingRecord a = Sample(), b = Sample();
  b.OwnerUserID = "user_2";
  b.MachineID = "mach_2";
  ASSERT_FALSE(local.Write(a));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto ids = local.Paired();
        bool ok = ids.Found && ((ids.OwnerUserID == "user_1" && ids.MachineID == "mach_1") ||
                                (ids.OwnerUserID == "user_2" && ids.MachineID == "mach_2"));
        if (!ok) ++torn;
      }
    });
  }
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(local.Write(i % 2 ? a : b));
  stop = true;
  readers.clear();
  EXPECT_EQ(torn, 0);
}

TEST_F(PairingTest, ClearAndArchive) {
  EXPECT_FALSE(local.Clear());  // nothing to remove is success

  base::FakeClock clock(base::TimePoint(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(42)));
  Local timed(tmp.path(), &clock);
  auto missing = timed.Archive(tmp.Join("old"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "identity: archive pairing record: No such file or directory");
  EXPECT_EQ(obs::ErrKind(missing.error()), obs::KindNotExist);

  ASSERT_FALSE(timed.Write(Sample()));
  auto moved = timed.Archive(tmp.Join("old/deeper"));
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, tmp.Join("old/deeper/pairing-20231114T221320.000000042Z.json"));
  EXPECT_FALSE(timed.Paired().Found);
  EXPECT_TRUE(DecodePairingRecord(pairingReadAll(*moved)));
  struct stat st {};
  ASSERT_EQ(::stat(tmp.Join("old/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_FALSE(local.Write(Sample()));
  ASSERT_FALSE(local.Clear());
  EXPECT_FALSE(local.Paired().Found);

  // A folder that cannot be made: the record stays.
  ASSERT_FALSE(local.Write(Sample()));
  WriteText(tmp.Join("file"), "");
  auto blocked = local.Archive(tmp.Join("file/sub"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message().rfind("identity: archive pairing record: ", 0), 0u);
  EXPECT_EQ(blocked.error().message().find(tmp.path()), std::string::npos);
  EXPECT_TRUE(local.Paired().Found);
}

TEST(CheckBaseURL, Table) {
  struct Case {
    std::string url;
    base::Error want;  // empty: accepted
    bool orNotUsable = false;
  };
  std::vector<Case> cases = {
      {"https://api.example.com", {}},
      {"HTTPS://api.example.com/v1", {}},
      {"http://127.0.0.1:8080", {}},
      {"http://[::1]:9", {}},
      {"http://localhost", {}},
      {"http://example.com", ErrURLNotHTTPS},
      {"http://127.0.0.2", ErrURLNotHTTPS},
      {"ftp://example.com", ErrURLNotHTTPS},
      {"https://user:pw@example.com", ErrURLNotUsable},
      {"https://", ErrURLNotUsable},
      {"not a url", ErrURLNotUsable},
      {"", ErrURLNotUsable},
  };
  for (const auto& h : base::urlcheck::PlainHostCases()) {
    using enum base::urlcheck::HostVerdict;
    // A remote row with user information is refused as not usable.
    cases.push_back({h.URL, h.Want == Loopback ? base::Error{} : h.Want == Remote ? ErrURLNotHTTPS : ErrURLNotUsable,
                     h.Want == Remote});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    base::Error err = CheckBaseURL(c.url);
    if (!c.want) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_TRUE(base::Is(err, c.want) || (c.orNotUsable && base::Is(err, ErrURLNotUsable))) << err.message();
    }
  }
}

TEST(NewProfile, NormalisesTheOrigin) {
  auto plain = NewProfile("https://api.example.com", "user_1");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Server, "https://api.example.com");
  EXPECT_EQ(plain->ID.size(), 64u);
  EXPECT_EQ(plain->Directory("/data"), "/data/accounts/" + plain->ID);
  for (const char* same : {"https://API.Example.COM:443/", "HTTPS://api.example.com/", "https://api.example.com:443"}) {
    SCOPED_TRACE(same);
    auto p = NewProfile(same, "user_1");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, *plain);
  }
  EXPECT_NE(NewProfile("https://api.example.com:8443", "user_1")->ID, plain->ID);
  EXPECT_NE(NewProfile("https://api.example.com", "user_2")->ID, plain->ID);
  EXPECT_EQ(NewProfile("http://[::1]:80/", "u")->Server, "http://[::1]");
  EXPECT_EQ(NewProfile("http://localhost:8080", "u")->Server, "http://localhost:8080");

  Profile decoded;
  ASSERT_FALSE(DecodeJSON(ProfileJSON(*plain), decoded));
  EXPECT_EQ(decoded, *plain);
}

TEST(NewProfile, Refusals) {
  struct Case {
    std::string server, user;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"https://a.example/v1", "u", ErrNotOrigin},
      {"https://a.example/?x=1", "u", ErrNotOrigin},
      {"https://a.example/#frag", "u", ErrNotOrigin},
      {"https://a.example", std::string(257, 'u'), ErrInvalidAccount},
      {"https://a.example", "line\nfeed", ErrInvalidAccount},
      {"https://a.example", std::string("nul\0", 4), ErrInvalidAccount},
      {"https://a.example", "", ErrInvalidAccount},
      {"http://a.example", "u", ErrInvalidAccount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " " + c.user);
    auto p = NewProfile(c.server, c.user);
    ASSERT_FALSE(p);
    EXPECT_TRUE(base::Is(p.error(), c.want)) << p.error().message();
  }
  EXPECT_TRUE(NewProfile("https://a.example", std::string(256, 'u')));
}

}  // namespace
}  // namespace ostrel::identity
