#include "internal/identity/keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/process.h"
#include "internal/keychain/bridge.h"
#include "testsupport/grant_minter.h"
#include "testsupport/temp_dir.h"

namespace ostrel::identity {
namespace {

using base::crypto::AsBytes;
using base::crypto::SecretBytes;

const base::Context ctx;

// A secrets store whose failures the test chooses.
class ScriptedSecrets final : public keychain::Secrets {
 public:
  base::Error getErr, putErr;
  int puts = 0;
  base::Error Delete(const base::Context&, std::string_view) override { return {}; }
  base::Result<SecretBytes> Get(const base::Context&, std::string_view) override {
    if (getErr) return getErr;
    return keychain::ErrNotFound;
  }
  base::Error Put(const base::Context&, std::string_view, base::crypto::ByteView) override {
    ++puts;
    return putErr;
  }
  base::Error Add(const base::Context& c, std::string_view item, base::crypto::ByteView value) override {
    return Put(c, item, value);
  }
};

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(tmp.Join("credentials").c_str(), 0700), 0); }
  std::string Stored(std::string_view item) {
    auto v = files.Get(ctx, item);
    return v ? std::string(v->Reveal()) : "";
  }

  testsupport::TempDir tmp;
  keychain::Files files{tmp.Join("credentials")};
};

TEST_F(KeysTest, DeviceKeyIsMadeOnceAndLoadedAfter) {
  auto first = LoadOrCreateDeviceKey(ctx, files);
  ASSERT_TRUE(first) << first.error().message();
  const std::string seed = Stored(DeviceKeyItem);
  ASSERT_EQ(seed.size(), 32u);
  EXPECT_EQ(first->Seed.Reveal(), seed);
  auto pub = base::crypto::Ed25519FromSeed(AsBytes(seed));
  EXPECT_EQ(first->PublicKey, pub->PublicKey);

  auto second = LoadOrCreateDeviceKey(ctx, files);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->PublicKey, first->PublicKey);
  EXPECT_EQ(fmt::format("{}", second->Seed), "[secret 32 bytes]");

  // The token key is an item of its own.
  auto token = LoadOrCreateTokenKey(ctx, files);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 32u);
  EXPECT_EQ(Stored(TokenKeyItem), token->Reveal());
  EXPECT_NE(Stored(TokenKeyItem), seed);
  EXPECT_EQ(LoadOrCreateTokenKey(ctx, files)->Reveal(), token->Reveal());
}

TEST_F(KeysTest, MalformedStoredKeysStayAsTheyWere) {
  for (size_t n : {31u, 33u, 0u}) {
    for (std::string_view item : {DeviceKeyItem, TokenKeyItem}) {
      SCOPED_TRACE(fmt::format("{} of {} bytes", item, n));
      const std::string bad(n, 'k');
      ASSERT_FALSE(files.Put(ctx, item, AsBytes(bad)));
      base::Error err = item == DeviceKeyItem ? LoadOrCreateDeviceKey(ctx, files).error()
                                              : LoadOrCreateTokenKey(ctx, files).error();
      EXPECT_TRUE(base::Is(err, ErrKeyMalformed)) << err.message();
      EXPECT_EQ(Stored(item), bad);
    }
  }
}

TEST(KeysStore, StoreErrorsPassUnchanged) {
  ScriptedSecrets locked;
  locked.getErr = keychain::ErrLocked;
  auto r = LoadOrCreateDeviceKey(ctx, locked);
  ASSERT_FALSE(r);
  EXPECT_TRUE(SameIdentity(r.error(), keychain::ErrLocked));
  EXPECT_EQ(locked.puts, 0);

  ScriptedSecrets refusing;
  refusing.putErr = base::New("keychain: write failed (status -1)");
  auto t = LoadOrCreateTokenKey(ctx, refusing);
  ASSERT_FALSE(t);
  EXPECT_TRUE(SameIdentity(t.error(), refusing.putErr));
  EXPECT_EQ(refusing.puts, 1);
}

// Twenty tasks first-load the same item from an empty store: every one must
// end up with the key that is stored.
TEST_F(KeysTest, ConcurrentFirstLoadsAgreeOnTheStoredKey) {
  constexpr int N = 20;
  std::vector<std::string> seeds(N), tokens(N);
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < N; ++i) {
      tasks.emplace_back([&, i] {
        keychain::Files own(tmp.Join("credentials"));  // each task its own handle on one folder
        if (auto k = LoadOrCreateDeviceKey(ctx, own)) seeds[i] = std::string(k->Seed.Reveal());
        if (auto k = LoadOrCreateTokenKey(ctx, own)) tokens[i] = std::string(k->Reveal());
      });
    }
  }
  const std::string seed = Stored(DeviceKeyItem), token = Stored(TokenKeyItem);
  ASSERT_EQ(seed.size(), 32u);
  ASSERT_EQ(token.size(), 32u);
  for (int i = 0; i < N; ++i) {
    EXPECT_EQ(seeds[i], seed) << "task " << i;
    EXPECT_EQ(tokens[i], token) << "task " << i;
  }
}

// The child of the race below, run only under its variable
// "<store>|<folder>|<rounds>|<index>": for each round it waits for a byte on
// standard input, loads the device key from the store in <folder>/<round>,
// writes the seed in hex to <folder>/<round>.<index> and answers a byte on
// standard error (standard output carries the test program's own report).
TEST(KeysRace, Child) {
  const char* spec = std::getenv("OSTREL_TEST_KEYS_CHILD");
  if (spec == nullptr) GTEST_SKIP() << "the child of CreatorsInTwoProcessesAgree";
  std::vector<std::string> f;
  std::string s(spec);
  for (size_t at = 0;;) {
    auto bar = s.find('|', at);
    f.push_back(s.substr(at, bar - at));
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  ASSERT_EQ(f.size(), 4u);
  const int rounds = std::stoi(f[2]);
  for (int r = 0; r < rounds; ++r) {
    char b = 0;
    if (::read(0, &b, 1) != 1) return;
    const std::string dir = fmt::format("{}/{}", f[1], r);
    std::shared_ptr<keychain::Secrets> store;
    if (f[0] == "file") {
      store = std::make_shared<keychain::Files>(dir);
    } else {
      keychain::ConfigureKeychainEmulation({.Dir = dir});
      store = keychain::New("race", keychain::Identity{});
    }
    auto key = LoadOrCreateDeviceKey(ctx, *store);
    ASSERT_TRUE(key) << key.error().message();
    std::ofstream(fmt::format("{}.{}", dir, f[3])) << base::HexEncode(key->Seed.Reveal());
    ASSERT_EQ(::write(2, &b, 1), 1);
  }
}

// Two processes load the device key from an empty store at once, round after
// round (each round started by a byte to both): each must use the key the
// store keeps.
TEST_F(KeysTest, CreatorsInTwoProcessesAgree) {
  constexpr int rounds = 50;
  for (std::string kind : {"file", "keychain"}) {
    const std::string base = tmp.Join(kind);
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    int go[2][2], done[2][2];
    std::vector<std::unique_ptr<base::Process>> kids;
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(::pipe2(go[i], O_CLOEXEC), 0);
      ASSERT_EQ(::pipe2(done[i], O_CLOEXEC), 0);
      auto p = base::Process::Spawn(
          {.Path = "/proc/self/exe",
           .Args = {"identity_test", "--gtest_filter=KeysRace.Child"},
           .Env = {fmt::format("OSTREL_TEST_KEYS_CHILD={}|{}|{}|{}", kind, base, rounds, i)},
           .Stdin = base::Stdio::FromFd(go[i][0]),
           .Stderr = base::Stdio::FromFd(done[i][1])});
      ASSERT_TRUE(p) << p.error().message();
      kids.push_back(std::move(*p));
      ::close(go[i][0]);
      ::close(done[i][1]);
    }
    int disagreed = 0;
    for (int r = 0; r < rounds; ++r) {
      char b = 'g';
      for (int i = 0; i < 2; ++i) ASSERT_EQ(::write(go[i][1], &b, 1), 1);
      for (int i = 0; i < 2; ++i) ASSERT_EQ(::read(done[i][0], &b, 1), 1) << kind << " round " << r;
      const std::string dir = fmt::format("{}/{}", base, r);
      if (kind != "file") keychain::ConfigureKeychainEmulation({.Dir = dir});
      auto store = kind == "file" ? std::shared_ptr<keychain::Secrets>(std::make_shared<keychain::Files>(dir))
                                  : keychain::New("race", keychain::Identity{});
      auto v = store->Get(ctx, DeviceKeyItem);
      keychain::ConfigureKeychainEmulation({});
      ASSERT_TRUE(v) << v.error().message();
      const std::string stored = base::HexEncode(v->Reveal());
      for (int i = 0; i < 2; ++i) {
        std::ifstream in(fmt::format("{}.{}", dir, i));
        std::string used((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (used != stored) ++disagreed;
      }
    }
    for (int i = 0; i < 2; ++i) {
      ::close(go[i][1]);
      ::close(done[i][0]);
      auto st = kids[i]->Wait(ctx, std::chrono::seconds(60));
      ASSERT_TRUE(st);
      EXPECT_TRUE(st->Success()) << st->String();
    }
    EXPECT_EQ(disagreed, 0) << kind << ": processes that used a key the store does not keep, in " << rounds
                            << " rounds";
  }
}

TEST_F(KeysTest, LoadWaitsEndWithTheContext) {
  // A cancelled caller gives up at once instead of waiting for the item.
  auto [c, cancel] = base::WithCancel(ctx);
  cancel();
  auto r = LoadOrCreateDeviceKey(c, files);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled));
  EXPECT_EQ(Stored(DeviceKeyItem), "");
}

class SealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = base::crypto::RandomBytes(32);
    tokenKey = SecretBytes(std::move(*k));
    auto pub = base::crypto::X25519PublicFromPrivate(tokenKey.bytes());
    tokenPublic = *pub;
  }
  TokenSeal Seal(std::string_view pairing, std::string_view machine, std::string_view token) {
    TokenSeal s;
    EXPECT_FALSE(DecodeJSON(testsupport::MakeTokenSeal(tokenPublic, pairing, machine, token), s));
    return s;
  }

  SecretBytes tokenKey;
  base::crypto::X25519PublicKey tokenPublic{};
};

TEST_F(SealTest, OpensWhatTheProductSealed) {
  TokenSeal s = Seal("pair_1", "mach_1", "machine-token-secret");
  auto plain = OpenTokenSeal(tokenKey.bytes(), "pair_1", "mach_1", s);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->Reveal(), "machine-token-secret");
}

TEST_F(SealTest, EveryFaultIsTheOneError) {
  const TokenSeal good = Seal("pair_1", "mach_1", "tok");
  auto enc = base::Base64Decode(good.Enc).value();
  auto ct = base::Base64Decode(good.Ct).value();
  auto flip = [](std::string b, size_t i) {
    b[i] ^= 1;
    return base::Base64Encode(b);
  };
  auto otherKey = base::crypto::RandomBytes(32).value();

  struct Case {
    const char* name;
    TokenSeal seal;
    std::string pairing = "pair_1", machine = "mach_1";
    base::crypto::ByteView key{};
  };
  auto with = [&](auto change) {
    TokenSeal s = good;
    change(s);
    return s;
  };
  std::vector<Case> cases = {
      {"version 2", with([](TokenSeal& s) { s.V = 2; })},
      {"other suite", with([](TokenSeal& s) { s.Suite = "X25519-HKDF-SHA256-AES256GCM-v1"; })},
      {"enc of 31 bytes", with([&](TokenSeal& s) { s.Enc = base::Base64Encode(enc.substr(0, 31)); })},
      {"enc not base64", with([](TokenSeal& s) { s.Enc = "***"; })},
      {"ct not base64", with([](TokenSeal& s) { s.Ct = "%%%"; })},
      {"enc all zero", with([](TokenSeal& s) { s.Enc = base::Base64Encode(std::string(32, '\0')); })},
      {"changed ciphertext byte", with([&](TokenSeal& s) { s.Ct = flip(ct, 0); })},
      {"changed tag byte", with([&](TokenSeal& s) { s.Ct = flip(ct, ct.size() - 1); })},
      {"short ciphertext", with([&](TokenSeal& s) { s.Ct = base::Base64Encode(ct.substr(0, 10)); })},
      {"changed pairing id", good, "pair_2"},
      {"changed machine id", good, "pair_1", "mach_2"},
      {"empty pairing id", good, ""},
      {"empty machine id", good, "pair_1", ""},
      {"other token key", good, "pair_1", "mach_1", base::crypto::ByteView(otherKey)},
      {"short token key", good, "pair_1", "mach_1", base::crypto::ByteView(otherKey).first(31)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = c.key.empty() ? tokenKey.bytes() : c.key;
    auto r = OpenTokenSeal(key, c.pairing, c.machine, c.seal);
    ASSERT_FALSE(r);
    EXPECT_TRUE(SameIdentity(r.error(), ErrSealInvalid)) << r.error().message();
  }
}

}  // namespace
}  // namespace ostrel::identity
