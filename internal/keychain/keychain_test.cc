#include "internal/keychain/keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "internal/brand/brand.h"
#include "internal/keychain/bridge.h"
#include "testsupport/temp_dir.h"

namespace ostrel::keychain {
namespace {

using base::crypto::AsBytes;
using testsupport::ListDir;

const base::Context ctx;
const std::string ProfileA(64, 'a');
const std::string ProfileB = std::string(63, '0') + "1";

std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Text(const SecretBytes& s) { return std::string(s.Reveal()); }

void WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream(path, std::ios::binary) << data;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Every test gets its own emulated keychain folder and leaves prompts allowed.
class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kcDir = tmp.Join("keychain");
    ConfigureKeychainEmulation({.Dir = kcDir});
  }
  void TearDown() override {
    ConfigureKeychainEmulation({});
    ov_set_interaction(1);
  }

  testsupport::TempDir tmp;
  std::string kcDir;
};

// ---- one behaviour, every backend ----

struct BackendCase {
  std::string name;
  std::function<std::shared_ptr<Secrets>(const std::string& dataDir)> make;
};

class SecretsRoundTrip : public KeychainTest, public ::testing::WithParamInterface<BackendCase> {};

TEST_P(SecretsRoundTrip, PutGetReplaceDelete) {
  auto s = GetParam().make(tmp.Join("data"));

  auto missing = s->Get(ctx, "machine_token");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound)) << missing.error().message();
  EXPECT_FALSE(s->Delete(ctx, "machine_token")) << "deleting a missing item succeeds";

  ASSERT_FALSE(s->Put(ctx, "machine_token", AsBytes("first")));
  auto got = s->Get(ctx, "machine_token");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Text(*got), "first");

  ASSERT_FALSE(s->Put(ctx, "machine_token", AsBytes("second, longer value")));
  got = s->Get(ctx, "machine_token");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Text(*got), "second, longer value");

  // Raw bytes, NULs included, come back unchanged; an empty value is zero bytes.
  const std::string raw("\x00\xff\x01seed\x00", 8);
  ASSERT_FALSE(s->Put(ctx, "device_key", AsBytes(raw)));
  ASSERT_FALSE(s->Put(ctx, "model_key", {}));
  EXPECT_EQ(Text(*s->Get(ctx, "device_key")), raw);
  auto empty = s->Get(ctx, "model_key");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  ASSERT_FALSE(s->Delete(ctx, "machine_token"));
  missing = s->Get(ctx, "machine_token");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  EXPECT_EQ(Text(*s->Get(ctx, "device_key")), raw) << "other items stay";

  // An add stores a new item and never replaces one.
  ASSERT_FALSE(s->Add(ctx, "token_key", AsBytes("made once")));
  base::Error again = s->Add(ctx, "token_key", AsBytes("made twice"));
  EXPECT_TRUE(base::Is(again, ErrExists)) << again.message();
  EXPECT_EQ(Text(*s->Get(ctx, "token_key")), "made once");
}

INSTANTIATE_TEST_SUITE_P(
    Backends, SecretsRoundTrip,
    ::testing::Values(
        BackendCase{"keychain", [](const std::string&) -> std::shared_ptr<Secrets> { return New(ServiceName()); }},
        BackendCase{"file",
                    [](const std::string& d) -> std::shared_ptr<Secrets> { return Open(ServiceName(), "file", d); }},
        BackendCase{"scoped_keychain",
                    [](const std::string&) { return *Scoped(New(ServiceName()), ProfileA); }},
        BackendCase{"scoped_file",
                    [](const std::string& d) { return *Scoped(Open(ServiceName(), "file", d), ProfileA); }}),
    [](const auto& info) { return info.param.name; });

// ---- the keychain store over the emulated keychain ----

TEST(MapStatus, Table) {
  struct Case {
    int32_t status;
    base::Error want;  // empty: success; else matched by identity
    std::string text;  // for the plain failures
  };
  const std::vector<Case> cases = {
      {0, {}, ""},
      {-25300, ErrNotFound, ""},
      {-25316, ErrLocked, ""},
      {-25315, ErrLocked, ""},
      {-25308, ErrLocked, ""},
      {-25307, ErrLocked, ""},
      {-25295, ErrLocked, ""},
      {-25294, ErrLocked, ""},
      {-25293, ErrLocked, ""},
      {-25291, ErrLocked, ""},
      {-128, ErrLocked, ""},
      {-4, {}, "keychain: read failed (status -4)"},
      {-25299, {}, "keychain: read failed (status -25299)"},
  };
  for (const auto& c : cases) {
    base::Error err = detail::mapStatus("read", c.status);
    if (!c.text.empty()) {
      ASSERT_TRUE(err) << c.status;
      EXPECT_EQ(err.message(), c.text);
      EXPECT_FALSE(base::Is(err, ErrLocked) || base::Is(err, ErrNotFound)) << c.status;
    } else if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << c.status;
    } else {
      EXPECT_FALSE(err) << c.status;
    }
  }
  EXPECT_EQ(detail::mapStatus("disable interaction", -1).message(),
            "keychain: disable interaction failed (status -1)");
}

TEST(Identity, Requirement) {
  const std::string cli = CLIIdentifier();
  EXPECT_EQ(cli, ServiceName() + ".cli");
  struct Case {
    Identity id;
    bool binds;
  };
  const std::vector<Case> cases = {
      {{"", ""}, false},                   // unsigned
      {{"Q3ZT7WM2K", cli}, false},         // nine characters
      {{"q3zt7wm2kd", cli}, false},        // lower case
      {{"Q3ZT7WM2K-", cli}, false},        // other character
      {{"Q3ZT7WM2KD", cli + "x"}, false},  // another identifier
      {{"Q3ZT7WM2KD", ""}, false},
      {{"Q3ZT7WM2KD", cli}, true},
  };
  for (const auto& c : cases) {
    std::string want = c.binds ? fmt::format(
                                     "anchor apple generic and certificate leaf[subject.OU] = \"Q3ZT7WM2KD\" and "
                                     "identifier \"{}\"",
                                     cli)
                               : "";
    EXPECT_EQ(c.id.Requirement(), want) << c.id.Team << " " << c.id.Identifier;
  }
}

TEST_F(KeychainTest, UnsignedProgramBindsNothing) {
  Identity id = platformIdentity();
  EXPECT_EQ(id.Team, "");
  EXPECT_EQ(id.Identifier, "");
  EXPECT_EQ(New(ServiceName())->requirement(), "");
}

TEST_F(KeychainTest, AccessObjectOnlyOnNewItems) {
  const std::string req = Identity{"Q3ZT7WM2KD", CLIIdentifier()}.Requirement();
  int bound = -1;
  const uint8_t v[] = {'x'};
  ASSERT_EQ(ov_put("svc", "item", v, 1, req.c_str(), "Label", &bound), status::Success);
  EXPECT_EQ(bound, 1);
  // An existing item is updated in place: its data only, never bound anew.
  const uint8_t w[] = {'y', 'z'};
  ASSERT_EQ(ov_put("svc", "item", w, 2, req.c_str(), "Label", &bound), status::Success);
  EXPECT_EQ(bound, 0);
  uint8_t* out = nullptr;
  size_t len = 0;
  ASSERT_EQ(ov_get("svc", "item", &out, &len), status::Success);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "yz");
  ov_free(out);
  // Without a requirement nothing is bound.
  ASSERT_EQ(ov_put("svc", "other", v, 1, "", "Label", &bound), status::Success);
  EXPECT_EQ(bound, 0);
}

TEST_F(KeychainTest, AddRefusedForAccessObjectIsRetriedWithout) {
  ConfigureKeychainEmulation({.Dir = kcDir, .RefuseAccessObjects = true});
  const std::string req = Identity{"Q3ZT7WM2KD", CLIIdentifier()}.Requirement();
  int bound = -1;
  const uint8_t v[] = {'x'};
  ASSERT_EQ(ov_put("svc", "item", v, 1, req.c_str(), "Label", &bound), status::Success);
  EXPECT_EQ(bound, 0);

  // The signed store succeeds the same way.
  auto s = New(ServiceName(), Identity{"Q3ZT7WM2KD", CLIIdentifier()});
  ASSERT_NE(s->requirement(), "");
  ASSERT_FALSE(s->Put(ctx, "token_key", AsBytes("k")));
  EXPECT_EQ(Text(*s->Get(ctx, "token_key")), "k");
}

TEST_F(KeychainTest, LockedKeychain) {
  auto s = New(ServiceName());
  ASSERT_FALSE(s->Put(ctx, "machine_token", AsBytes("t")));
  WriteFile(kcDir + "/" + LockMarker, "", 0600);

  auto got = s->Get(ctx, "machine_token");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrLocked)) << got.error().message();
  EXPECT_TRUE(base::Is(s->Put(ctx, "machine_token", AsBytes("u")), ErrLocked));
  EXPECT_TRUE(base::Is(s->Delete(ctx, "machine_token"), ErrLocked)) << "a locked delete is not success";

  // With prompts off, the emulation answers as a refused prompt.
  uint8_t* out = nullptr;
  size_t len = 0;
  EXPECT_EQ(ov_get(ServiceName().c_str(), "machine_token", &out, &len), status::AuthFailed);
  ASSERT_FALSE(DisableInteraction());
  EXPECT_EQ(ov_get(ServiceName().c_str(), "machine_token", &out, &len), status::InteractionNotAllowed);
  got = s->Get(ctx, "machine_token");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrLocked));

  ASSERT_EQ(::unlink((kcDir + "/" + LockMarker).c_str()), 0);
  EXPECT_EQ(Text(*s->Get(ctx, "machine_token")), "t") << "unlocking reveals the item unchanged";
}

TEST_F(KeychainTest, ServicesAreSeparate) {
  auto plain = New(ServiceName());
  auto desktop = plain->WithService(ServiceName() + ".desktop.ns1");
  ASSERT_FALSE(plain->Put(ctx, "model_key", AsBytes("plain")));
  auto got = desktop->Get(ctx, "model_key");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNotFound));
  ASSERT_FALSE(desktop->Put(ctx, "model_key", AsBytes("desk")));
  EXPECT_EQ(Text(*plain->Get(ctx, "model_key")), "plain");
  EXPECT_EQ(Text(*desktop->Get(ctx, "model_key")), "desk");
}

TEST_F(KeychainTest, DamagedEmulatedKeychain) {
  auto s = New(ServiceName());
  ASSERT_FALSE(s->Put(ctx, "machine_token", AsBytes("t")));
  struct stat st {};
  ASSERT_EQ(::stat(kcDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto items = ListDir(kcDir);
  ASSERT_EQ(items.size(), 1u) << "one file per item, no temporary files left";
  const std::string item = kcDir + "/" + items[0];
  ASSERT_EQ(::stat(item.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file that does not hold this item (garbage) is a decode failure.
  WriteFile(item, "not an item", 0600);
  auto got = s->Get(ctx, "machine_token");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "keychain: read failed (status -26275)");

  EXPECT_EQ(s->Put(ctx, "machine_token", AsBytes("t")).message(), "keychain: write failed (status -26275)")
      << "an update keeps the item's attributes, so it needs a readable item";
  ASSERT_FALSE(s->Delete(ctx, "machine_token"));

  // An item file open to others, or a folder open to others: refused.
  ASSERT_FALSE(s->Put(ctx, "machine_token", AsBytes("t")));
  ASSERT_EQ(::chmod(item.c_str(), 0644), 0);
  EXPECT_TRUE(base::Is(s->Get(ctx, "machine_token").error(), ErrLocked));
  ASSERT_EQ(::chmod(item.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(kcDir.c_str(), 0755), 0);
  EXPECT_TRUE(base::Is(s->Get(ctx, "machine_token").error(), ErrLocked));
  EXPECT_TRUE(base::Is(s->Put(ctx, "machine_token", AsBytes("u")), ErrLocked));
  ASSERT_EQ(::chmod(kcDir.c_str(), 0700), 0);

  // A link or a FIFO planted at an item's name is refused when read, and an
  // add or a put replaces it with the item.
  const std::string target = tmp.Join("elsewhere");
  WriteFile(target, "not yours", 0600);
  for (bool add : {false, true}) {
    SCOPED_TRACE(add ? "add" : "put");
    ASSERT_EQ(::unlink(item.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), item.c_str()), 0);
    EXPECT_TRUE(base::Is(s->Get(ctx, "machine_token").error(), ErrLocked));
    base::Error err = add ? s->Add(ctx, "machine_token", AsBytes("v")) : s->Put(ctx, "machine_token", AsBytes("v"));
    EXPECT_FALSE(err) << err.message();
    auto v = s->Get(ctx, "machine_token");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(Text(*v), "v");
    EXPECT_EQ(readAll(target), "not yours");
  }
  ASSERT_EQ(::unlink(item.c_str()), 0);
  ASSERT_EQ(::mkfifo(item.c_str(), 0600), 0);
  ASSERT_FALSE(s->Add(ctx, "machine_token", AsBytes("w")));
  EXPECT_EQ(Text(*s->Get(ctx, "machine_token")), "w");

  // A link in place of the folder is refused, not followed.
  const std::string moved = tmp.Join("moved");
  ASSERT_EQ(::rename(kcDir.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(moved.c_str(), kcDir.c_str()), 0);
  EXPECT_TRUE(base::Is(s->Get(ctx, "machine_token").error(), ErrLocked));
}

TEST_F(KeychainTest, MissingFolderHoldsNoItems) {
  ConfigureKeychainEmulation({.Dir = tmp.Join("never/made")});
  auto s = New(ServiceName());
  EXPECT_TRUE(base::Is(s->Get(ctx, "device_key").error(), ErrNotFound));
  EXPECT_FALSE(s->Delete(ctx, "device_key"));
  ASSERT_FALSE(s->Put(ctx, "device_key", AsBytes("k"))) << "the first put creates the folder";
  EXPECT_EQ(Text(*s->Get(ctx, "device_key")), "k");
}

TEST_F(KeychainTest, NulInNameIsRefused) {
  auto s = New(ServiceName());
  ASSERT_FALSE(s->Put(ctx, "a", AsBytes("k")));
  auto got = s->Get(ctx, std::string_view("a\0b", 3));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "keychain: read failed (status -50)");
}

TEST(KeychainDefaults, FolderOutsideDataDir) {
  const char* old = std::getenv("XDG_DATA_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", "/x/share", 1);
  EXPECT_EQ(DefaultKeychainDir(), "/x/share/" + brand::DirName() + "/keychain");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_NE(DefaultKeychainDir().find("/.local/share/"), std::string::npos);
  if (old) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

// ---- the file store ----

class FilesTest : public KeychainTest {
 protected:
  std::string dir() { return tmp.Join("data/credentials"); }
  Files files{tmp.Join("data/credentials")};
};

TEST_F(FilesTest, ItemNames) {
  const std::string id(64, 'f');
  const std::vector<std::pair<std::string, bool>> cases = {
      {"device_key", true},
      {"a", true},
      {std::string(64, 'a'), true},
      {"intranet_abcdefghijklmnopabcdefghijklmnop", true},
      {"account_" + id + "_model_key", true},
      {"", false},
      {std::string(65, 'a'), false},
      {"Model_key", false},
      {"model_key2", false},
      {"model-key", false},
      {"_model", false},
      {"../model", false},
      {"account_" + std::string(63, 'f') + "_model_key", false},
      {"account_" + std::string(64, 'F') + "_model_key", false},
      {"account_" + id + "_", false},
      {"account_" + id + "_Model", false},
  };
  for (const auto& [name, ok] : cases) {
    base::Error put = files.Put(ctx, name, AsBytes("v"));
    if (ok) {
      EXPECT_FALSE(put) << name << ": " << put.message();
      continue;
    }
    EXPECT_TRUE(base::Is(put, ErrFileItem)) << name;
    EXPECT_EQ(put.message(), "keychain: unknown item name");
    EXPECT_TRUE(base::Is(files.Get(ctx, name).error(), ErrFileItem)) << name;
    EXPECT_TRUE(base::Is(files.Delete(ctx, name), ErrFileItem)) << name;
  }
}

TEST_F(FilesTest, WritesPrivateFilesAtomically) {
  ASSERT_FALSE(files.Put(ctx, "machine_token", AsBytes("t")));
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir() + "/machine_token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ListDir(dir()), std::vector<std::string>{"machine_token"});

  // Concurrent writers of one item: the last rename wins, nothing partial.
  const std::string a(4096, 'a'), b(8192, 'b');
  std::thread t1([&] {
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(files.Put(ctx, "machine_token", AsBytes(a)));
  });
  std::thread t2([&] {
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(files.Put(ctx, "machine_token", AsBytes(b)));
  });
  for (int i = 0; i < 30; ++i) {
    auto got = files.Get(ctx, "machine_token");
    ASSERT_TRUE(got) << got.error().message();
    std::string v = Text(*got);
    EXPECT_TRUE(v == "t" || v == a || v == b) << v.size();
  }
  t1.join();
  t2.join();
  EXPECT_EQ(ListDir(dir()).size(), 1u);
}

// Temporary copies left by writers that died are removed when a store first
// reaches its folder; a fresh one (a write under way) and other names stay.
TEST_F(KeychainTest, StaleTemporaryFilesGoWhenAStoreOpens) {
  struct Case {
    std::string name;
    std::string dir;
    std::string stale;  // the store's own temporary name
    std::function<void()> open;
  };
  const std::string credentials = tmp.Join("data/credentials");
  const std::vector<Case> cases = {
      {"file", credentials, ".device_key.0123456789abcdef",
       [&] { (void)Files(credentials).Get(ctx, "device_key"); }},
      {"keychain", kcDir, ".tmp-0123456789ab", [] { (void)New(ServiceName())->Get(ctx, "device_key"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(c.dir);
    ASSERT_EQ(::chmod(c.dir.c_str(), 0700), 0);
    const std::string fresh = c.stale.substr(0, c.stale.size() - 1) + "0";
    for (const auto& n : {c.stale, fresh, std::string(".unrelated"), std::string("machine_token")})
      WriteFile(c.dir + "/" + n, "a copy of a secret", 0600);
    const struct timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    for (const auto& n : {c.stale, std::string(".unrelated"), std::string("machine_token")})
      ASSERT_EQ(::utimensat(AT_FDCWD, (c.dir + "/" + n).c_str(), old, 0), 0);
    c.open();
    auto left = ListDir(c.dir);
    std::sort(left.begin(), left.end());
    std::vector<std::string> want = {fresh, ".unrelated", "machine_token"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
  }
}

// A write is acknowledged only once the folder entries it made are synced:
// the parent of a folder the first write creates, and the folder the item
// is renamed into. A failed sync is the write's failure.
TEST_F(KeychainTest, FailedFolderSyncsFailTheWrite) {
  struct Case {
    std::string name;
    std::string parent, dir;  // dir: made by the first write, inside parent
    std::function<std::shared_ptr<Secrets>()> open;
  };
  const std::string data = tmp.Join("data");
  const std::vector<Case> cases = {
      {"file", data, data + "/credentials", [&] { return Open(ServiceName(), "file", data); }},
      {"keychain", tmp.path(), kcDir, [] { return std::shared_ptr<Secrets>(New(ServiceName())); }},
  };
  std::filesystem::create_directories(data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.open();
    base::fs::testing::FailDirSync(c.parent, base::Errno(EIO));
    EXPECT_TRUE(s->Put(ctx, "device_key", AsBytes("k"))) << "the new folder's parent was not synced";
    base::fs::testing::FailDirSync(c.dir, base::Errno(EIO));
    EXPECT_TRUE(s->Put(ctx, "device_key", AsBytes("k"))) << "the folder's sync failed";
    EXPECT_TRUE(s->Add(ctx, "token_key", AsBytes("t"))) << "the folder's sync failed";
    base::fs::testing::FailDirSync("", {});
    EXPECT_FALSE(s->Put(ctx, "device_key", AsBytes("k")));
  }
}

TEST_F(FilesTest, RefusesOpenOrLinkedFiles) {
  ASSERT_FALSE(files.Put(ctx, "machine_token", AsBytes("t")));
  const std::string path = dir() + "/machine_token";
  const std::string notPrivate = "keychain: locked or access denied: credentials files must be readable by their owner only";

  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto got = files.Get(ctx, "machine_token");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrLocked));
  EXPECT_EQ(got.error().message(), notPrivate);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "modes are never repaired";

  // A link in the item's place, even to a private file.
  const std::string target = tmp.Join("elsewhere");
  WriteFile(target, "stolen", 0600);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  got = files.Get(ctx, "machine_token");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), notPrivate);

  // A pipe in its place is refused without blocking on it.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  got = files.Get(ctx, "machine_token");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), notPrivate);
  // An add replaces what is no item; a real item it leaves alone.
  ASSERT_FALSE(files.Add(ctx, "machine_token", AsBytes("added")));
  EXPECT_EQ(Text(*files.Get(ctx, "machine_token")), "added");
  EXPECT_TRUE(base::Is(files.Add(ctx, "machine_token", AsBytes("again")), ErrExists));
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // A private file inside a folder open to others.
  ASSERT_FALSE(files.Put(ctx, "machine_token", AsBytes("t")));
  ASSERT_EQ(::chmod(dir().c_str(), 0750), 0);
  got = files.Get(ctx, "machine_token");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), notPrivate);
}

TEST_F(FilesTest, RefusesOpenOrLinkedFolder) {
  ASSERT_EQ(::mkdir(tmp.Join("data").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir().c_str(), 0755), 0);
  base::Error err = files.Put(ctx, "machine_token", AsBytes("t"));
  EXPECT_TRUE(base::Is(err, ErrLocked));
  EXPECT_EQ(err.message(),
            "keychain: locked or access denied: the credentials folder must be readable by its owner only");
  EXPECT_TRUE(ListDir(dir()).empty()) << "nothing written";

  // A link in the folder's place is not followed.
  const std::string real = tmp.Join("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::rmdir(dir().c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), dir().c_str()), 0);
  err = files.Put(ctx, "machine_token", AsBytes("t"));
  EXPECT_TRUE(base::Is(err, ErrLocked));
  EXPECT_TRUE(ListDir(real).empty());
  EXPECT_TRUE(base::Is(files.Get(ctx, "machine_token").error(), ErrLocked));
  EXPECT_EQ(files.Delete(ctx, "machine_token").message(), "keychain: delete: the credentials file cannot be removed");
}

TEST_F(FilesTest, RefusesAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  ASSERT_FALSE(files.Put(ctx, "machine_token", AsBytes("t")));
  const std::string path = dir() + "/machine_token";
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(base::Is(files.Get(ctx, "machine_token").error(), ErrLocked));
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
  EXPECT_TRUE(base::Is(files.Get(ctx, "machine_token").error(), ErrLocked));
  EXPECT_TRUE(base::Is(files.Put(ctx, "machine_token", AsBytes("u")), ErrLocked));
}

TEST_F(FilesTest, UnreadableFileIsLockedNotMissing) {
  ASSERT_FALSE(files.Put(ctx, "machine_token", AsBytes("t")));
  // Root reads anything: drop to another user in a child, which then also
  // owns the folder and file (so only the permission bits refuse it).
  ASSERT_EQ(::chmod((dir() + "/machine_token").c_str(), 0000), 0);
  if (::geteuid() != 0) {
    auto got = files.Get(ctx, "machine_token");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "keychain: locked or access denied: credentials file cannot be read");
    return;
  }
  ASSERT_EQ(::chown(tmp.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(tmp.Join("data").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((dir() + "/machine_token").c_str(), 65534, 65534), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    auto got = files.Get(ctx, "machine_token");
    if (got) ::_exit(11);
    if (!base::Is(got.error(), ErrLocked) || base::Is(got.error(), ErrNotFound)) ::_exit(12);
    if (got.error().message() != "keychain: locked or access denied: credentials file cannot be read") ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- the account view ----

TEST_F(KeychainTest, ScopedViewPrefixesAndIsolates) {
  auto base = Open(ServiceName(), "file", tmp.Join("data"));
  for (std::string bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g'),
                          std::string()}) {
    auto v = Scoped(base, bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().message(), "keychain: invalid account scope");
  }
  EXPECT_EQ(Scoped(nullptr, ProfileA).error().message(), "keychain: invalid account scope");

  auto a = *Scoped(base, ProfileA);
  auto b = *Scoped(base, ProfileB);
  ASSERT_FALSE(a->Put(ctx, "model_key", AsBytes("for a")));
  EXPECT_TRUE(base::Is(b->Get(ctx, "model_key").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(base->Get(ctx, "model_key").error(), ErrNotFound));
  EXPECT_EQ(Text(*base->Get(ctx, "account_" + ProfileA + "_model_key")), "for a");
  ASSERT_FALSE(b->Put(ctx, "model_key", AsBytes("for b")));
  ASSERT_FALSE(b->Delete(ctx, "model_key"));
  EXPECT_EQ(Text(*a->Get(ctx, "model_key")), "for a");
}

TEST_F(KeychainTest, OpenChoosesTheStore) {
  auto file = Open(ServiceName(), "file", tmp.Join("data") + "/");
  auto* f = dynamic_cast<Files*>(file.get());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->dir(), tmp.Join("data/credentials"));
  for (std::string_view other : {"keyring", "", "File"}) {
    auto s = Open(ServiceName(), other, tmp.Join("data"));
    auto* st = dynamic_cast<Store*>(s.get());
    ASSERT_NE(st, nullptr) << other;
    EXPECT_EQ(st->service(), ServiceName());
  }
}

TEST(Secrets, WipedAndNeverPrinted) {
  std::array<uint8_t, 4> buf = {1, 2, 3, 4};
  Zero(buf);
  EXPECT_EQ(buf, (std::array<uint8_t, 4>{0, 0, 0, 0}));
  Zero({});

  SecretBytes s(AsBytes("hunter2"));
  EXPECT_EQ(fmt::format("{}", s), "[secret 7 bytes]");
}

}  // namespace
}  // namespace ostrel::keychain
