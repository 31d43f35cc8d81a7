#include "internal/identity/grant_keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "testsupport/grant_minter.h"
#include "testsupport/jwks_server.h"
#include "testsupport/temp_dir.h"

namespace ostrel::identity {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeJWKS;
using testsupport::SigningKey;

const base::Context bg;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  ::unlink(path.c_str());
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Log lines kept for assertions.
class Lines final : public obs::Writer {
 public:
  base::Result<size_t> Write(std::string_view b) override {
    std::lock_guard lk(mu);
    text.append(b);
    return b.size();
  }
  std::string All() {
    std::lock_guard lk(mu);
    return text;
  }
  size_t Count(std::string_view what) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  base::Mutex mu;
  std::string text GUARDED_BY(mu);
};

bool SameKey(const base::crypto::EcP256PublicKey& a, const SigningKey& b) {
  auto p = a.Point();
  return std::string(reinterpret_cast<const char*>(p.data()), p.size()) == b.Point();
}

class GrantKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = FakeJWKS::Start();
    ASSERT_TRUE(f) << f.error().message();
    jwks = std::move(*f);
    jwks->SetBody(testsupport::JWKSDocument({&k1, &k2}));
    lines = std::make_shared<Lines>();
    log = obs::Logger(std::make_shared<obs::JSONHandler>(lines));
  }

  std::shared_ptr<GrantKeys> Make(std::string url = "") {
    auto g = GrantKeys::New({.URL = url.empty() ? jwks->URL() : url,
                             .CacheFile = cache,
                             .Clock = &clock,
                             .Log = &log});
    EXPECT_TRUE(g) << g.error().message();
    return g ? *g : nullptr;
  }

  // A cache file as a run would have left it.
  std::string CacheText(int64_t refreshedAt, const std::string& doc) {
    return fmt::format(R"({{"refreshed_at":{},"jwks":{}}})", refreshedAt, doc);
  }
  int64_t NowSecs() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  }

  testsupport::TempDir tmp;
  std::string cache = tmp.Join("grant-jwks.json");
  base::FakeClock clock;
  std::unique_ptr<FakeJWKS> jwks;
  std::shared_ptr<Lines> lines;
  obs::Logger log;
  SigningKey k1 = SigningKey::Generate("k1");
  SigningKey k2 = SigningKey::Generate("k2");
};

TEST_F(GrantKeysTest, FetchesCachesAndResolvesFromTheCacheLater) {
  auto keys = Make();
  EXPECT_EQ(jwks->Requests(), 0u);  // the constructor sends nothing
  auto got = keys->Key(bg, "k1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(SameKey(*got, k1));
  EXPECT_EQ(jwks->Requests(), 1u);
  EXPECT_TRUE(SameKey(*keys->Key(bg, "k2"), k2));
  EXPECT_EQ(jwks->Requests(), 1u);  // known ids cost no request
  EXPECT_NE(lines->All().find(R"("msg":"grant keys refreshed","event":"grant_keys_refresh","result":"ok","keys":2)"),
            std::string::npos)
      << lines->All();

  struct stat st {};
  ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadAll(cache), CacheText(NowSecs(), testsupport::JWKSDocument({&k1, &k2})));

  // A new run with the product unreachable resolves from the cache.
  jwks->Stop();
  auto later = Make();
  auto again = later->Key(bg, "k2");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(SameKey(*again, k2));
}

TEST_F(GrantKeysTest, UnknownIdsReachTheNetworkAtMostEvery30s) {
  auto keys = Make();
  jwks->Hold();
  std::vector<base::Error> errs(10);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 10; ++i) {
      callers.emplace_back([&, i] {
        auto r = keys->Key(bg, "nope");
        errs[i] = r ? base::Error() : r.error();
      });
    }
    ASSERT_TRUE(jwks->WaitRequests(1, 30s));
    std::this_thread::sleep_for(50ms);  // let the others find the fetch in flight
    jwks->Release();
  }
  for (const auto& e : errs) EXPECT_TRUE(SameIdentity(e, ErrUnknownKey)) << e.message();
  EXPECT_EQ(jwks->Requests(), 1u);

  clock.Advance(29s);
  EXPECT_TRUE(SameIdentity(keys->Key(bg, "nope").error(), ErrUnknownKey));
  EXPECT_EQ(jwks->Requests(), 1u);
  clock.Advance(2s);
  EXPECT_TRUE(SameIdentity(keys->Key(bg, "nope").error(), ErrUnknownKey));
  EXPECT_EQ(jwks->Requests(), 2u);

  // A set with the id twice yields no key for it.
  auto dup = k1.JWK();
  jwks->SetBody(testsupport::JWKSOf({k1.JWK(), k2.JWK(), dup}));
  clock.Advance(31s);
  EXPECT_TRUE(SameIdentity(keys->Key(bg, "other").error(), ErrUnknownKey));
  EXPECT_EQ(jwks->Requests(), 3u);
  EXPECT_TRUE(SameIdentity(keys->Key(bg, "k1").error(), ErrUnknownKey));
  EXPECT_TRUE(keys->Key(bg, "k2"));
}

TEST_F(GrantKeysTest, StaleAfterADayOfFailedFetches) {
  auto keys = Make();
  ASSERT_TRUE(keys->Key(bg, "k1"));
  jwks->SetStatus(500);
  clock.Advance(23h);
  ASSERT_TRUE(keys->Key(bg, "k1"));  // still fresh: no fetch needed
  EXPECT_TRUE(SameIdentity(keys->Key(bg, "zz").error(), ErrKeysUnavailable));  // the fetch failed
  clock.Advance(1h + 1s);
  auto r = keys->Key(bg, "k1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(SameIdentity(r.error(), ErrKeysUnavailable));
  EXPECT_EQ(jwks->Requests(), 3u);
  EXPECT_NE(lines->All().find(R"("msg":"grant keys refresh failed","event":"grant_keys_refresh","result":"error",)"
                              R"("cause":"other")"),
            std::string::npos)
      << lines->All();

  // Fetching works again: fresh at once.
  jwks->SetStatus(200);
  clock.Advance(31s);
  EXPECT_TRUE(keys->Key(bg, "k1"));
}

TEST_F(GrantKeysTest, CallerCancellationDoesNotEndTheFetch) {
  auto keys = Make();
  jwks->Hold();
  auto lookup = [&](const base::Context& c) {
    auto r = keys->Key(c, "k1");
    return r ? base::Error() : r.error();
  };
  // The starter's fetch is held at the server; its caller then gives up.
  auto [sctx, scancel] = base::WithCancel(bg);
  base::Error starterErr;
  std::jthread starter([&, c = sctx] { starterErr = lookup(c); });
  ASSERT_TRUE(jwks->WaitRequests(1, 30s));

  // A waiter whose context ends stops waiting while the fetch still runs.
  auto [wctx, wcancel] = base::WithCancel(bg);
  base::Error waiterErr;
  std::jthread waiter([&, c = wctx] { waiterErr = lookup(c); });
  wcancel();
  waiter.join();
  EXPECT_TRUE(SameIdentity(waiterErr, ErrKeysUnavailable));

  scancel();
  jwks->Release();
  starter.join();
  EXPECT_TRUE(SameIdentity(starterErr, ErrKeysUnavailable));
  // The fetch was not aborted: its keys serve the next look-up without a request.
  EXPECT_TRUE(keys->Key(bg, "k1")) << lines->All();
  EXPECT_EQ(jwks->Requests(), 1u);
}

TEST_F(GrantKeysTest, FetchEndsAtItsDeadline) {
  auto keys = Make();
  jwks->Hold();
  base::Error err;
  std::jthread caller([&] {
    auto r = keys->Key(bg, "k1");
    err = r ? base::Error() : r.error();
  });
  ASSERT_TRUE(jwks->WaitRequests(1, 30s));
  clock.Advance(grantKeysTimeout);
  caller.join();
  EXPECT_TRUE(SameIdentity(err, ErrKeysUnavailable));
  EXPECT_NE(lines->All().find(R"("cause":"timeout")"), std::string::npos) << lines->All();
  jwks->Release();
}

TEST_F(GrantKeysTest, FailedFetchesKeepTheOldKeys) {
  auto transport = base::http::NewCurlTransport({}).value();
  auto target = FakeJWKS::Start().value();
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"status", [&] { jwks->SetStatus(503); }, "identity: jwks status 503"},
      {"redirect", [&] { jwks->SetRedirect(target->URL()); }, "identity: jwks status 302"},
      {"oversized", [&] { jwks->SetOversizedBody(grantKeysMaxBody + 1); }, "identity: jwks too large"},
      {"not json", [&] { jwks->SetBody("<html>"); }, "identity: jwks is not valid json"},
      {"keys not a list", [&] { jwks->SetBody(R"({"keys":{}})"); }, "identity: jwks is not valid json"},
      {"unreachable", [&] { jwks->Stop(); }, "identity: jwks request failed"},
  };
  auto keys = Make();
  ASSERT_TRUE(keys->Key(bg, "k1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    auto r = detail::FetchJWKS(bg, *transport, jwks->URL());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    clock.Advance(31s);
    EXPECT_TRUE(SameIdentity(keys->Key(bg, "k9").error(), ErrKeysUnavailable));
    EXPECT_TRUE(keys->Key(bg, "k1"));
  }
  EXPECT_EQ(target->Requests(), 0u);  // the redirect was not followed
}

TEST_F(GrantKeysTest, LargestBodyIsAccepted) {
  jwks->SetOversizedBody(grantKeysMaxBody);
  auto transport = base::http::NewCurlTransport({}).value();
  auto r = detail::FetchJWKS(bg, *transport, jwks->URL());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Keys.empty());
  EXPECT_EQ(r->Body.size(), grantKeysMaxBody);
}

TEST_F(GrantKeysTest, UnusableCachesAreIgnored) {
  const std::string doc = testsupport::JWKSDocument({&k1});
  const int64_t now = NowSecs();
  const std::string good = CacheText(now - 60, doc);
  struct Case {
    const char* name;
    std::function<void()> make;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"valid", [&] { WriteFile(cache, good); }, true},
      {"a minute ahead", [&] { WriteFile(cache, CacheText(now + 60, doc)); }, true},
      {"two minutes ahead", [&] { WriteFile(cache, CacheText(now + 120, doc)); }, false},
      {"mode 0644", [&] { WriteFile(cache, good, 0644); }, false},
      {"mode 0620", [&] { WriteFile(cache, good, 0620); }, false},
      {"symbolic link",
       [&] {
         WriteFile(tmp.Join("real.json"), good);
         ::unlink(cache.c_str());
         ASSERT_EQ(::symlink(tmp.Join("real.json").c_str(), cache.c_str()), 0);
       },
       false},
      {"too large", [&] { WriteFile(cache, good + std::string(grantKeysCacheMax, ' ')); }, false},
      {"jwks too large", [&] { WriteFile(cache, CacheText(now, doc.substr(0, doc.size() - 1) + std::string(grantKeysMaxBody, ' ') + "}")); },
       false},
      {"zero time", [&] { WriteFile(cache, CacheText(0, doc)); }, false},
      {"not json", [&] { WriteFile(cache, "{"); }, false},
      {"no jwks", [&] { WriteFile(cache, fmt::format(R"({{"refreshed_at":{}}})", now)); }, false},
      {"a folder", [&] { ::unlink(cache.c_str()); ASSERT_EQ(::mkdir(cache.c_str(), 0700), 0); }, false},
      {"older than a day", [&] { WriteFile(cache, CacheText(now - 25 * 3600, doc)); }, false},
  };
  jwks->Stop();  // only the cache can answer
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto keys = Make();
    auto r = keys->Key(bg, "k1");
    EXPECT_EQ(r.has_value(), c.usable) << (r ? "" : r.error().message());
    if (!r) {
      EXPECT_TRUE(SameIdentity(r.error(), ErrKeysUnavailable));
    }
    ::rmdir(cache.c_str());
  }
}

TEST_F(GrantKeysTest, CacheWriteFailureOnlyWarns) {
  cache = tmp.Join("missing/grant-jwks.json");
  auto keys = Make();
  EXPECT_TRUE(keys->Key(bg, "k1"));
  EXPECT_NE(lines->All().find(R"("msg":"grant keys cache write failed","event":"grant_keys_cache","cause":"not_exist")"),
            std::string::npos)
      << lines->All();
}

TEST_F(GrantKeysTest, RunRefreshesAtStartOnlyWhenOld) {
  struct Case {
    const char* name;
    int64_t age;  // seconds; negative: no cache
    bool fetchAtStart;
  };
  for (const Case& c : {Case{"fresh cache", 30 * 60, false}, Case{"old cache", 2 * 3600, true},
                        Case{"no cache", -1, true}}) {
    SCOPED_TRACE(c.name);
    auto server = FakeJWKS::Start().value();
    server->SetBody(testsupport::JWKSDocument({&k1}));
    ::unlink(cache.c_str());
    if (c.age >= 0) WriteFile(cache, CacheText(NowSecs() - c.age, testsupport::JWKSDocument({&k1})));
    auto keys = Make(server->URL());
    const size_t refreshedBefore = lines->Count("grant keys refreshed");
    base::TaskGroup group;
    ASSERT_FALSE(group.Go([&](const base::Context& ctx) { keys->Run(ctx); }));
    // A start-up fetch ends with its log line; then the loop waits on its timer.
    // The limits are long: a TLS fetch on a starved machine can take seconds.
    if (c.fetchAtStart) {
      for (int i = 0; i < 15000 && lines->Count("grant keys refreshed") == refreshedBefore; ++i) {
        std::this_thread::sleep_for(2ms);
      }
    }
    // The loop's timer, told by its delay from a fetch's 5 s limit: moving
    // the clock before it is armed would shift it by however late it came.
    auto wait = clock.WaitTimer([](const base::FakeClock::Waiting& w) { return w.Delay > grantKeysTimeout; });
    ASSERT_TRUE(wait);
    EXPECT_EQ(server->Requests(), c.fetchAtStart ? 1u : 0u);

    // The first wait lies between 54 and 66 minutes; nothing is fetched
    // before it falls due.
    EXPECT_GE(wait->Delay, 54min);
    EXPECT_LE(wait->Delay, 66min);
    clock.AdvanceTo(wait->Due - 1ns);
    EXPECT_TRUE(clock.WaitTimer([&](const base::FakeClock::Waiting& w) { return w.ID == wait->ID; }, 0s));
    EXPECT_EQ(server->Requests(), c.fetchAtStart ? 1u : 0u);
    clock.Advance(1ns);
    EXPECT_TRUE(server->WaitRequests(c.fetchAtStart ? 2 : 1, 30s));
    group.Cancel();
    group.Wait();
  }
}

TEST(GrantKeysOptions, URLMustBeHTTPS) {
  for (const char* url : {"http://example.com/v1/session-grants/jwks", "ftp://x/", "https://u@x/"}) {
    SCOPED_TRACE(url);
    auto g = GrantKeys::New({.URL = url});
    ASSERT_FALSE(g);
    EXPECT_TRUE(SameIdentity(g.error(), ErrGrantKeysURL));
  }
}

TEST(ParseJWKS, UsableKeysOnly) {
  auto k = SigningKey::Generate("ok");
  auto with = [&](const char* field, base::json::Value v) {
    auto j = k.JWK();
    if (v.is_null()) {
      j.erase(field);
    } else {
      j[field] = v;
    }
    return j;
  };
  auto bare = k.JWK();
  bare.erase("alg");
  bare.erase("use");
  const std::string x = base::Base64Decode(k.X(), base::Base64Encoding::RawURL).value();
  std::string trailingBits = k.X();
  {
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    trailingBits.back() = alphabet[alphabet.find(trailingBits.back()) + 1];
  }
  std::string offCurve = base::Base64Decode(k.Y(), base::Base64Encoding::RawURL).value();
  offCurve[31] ^= 1;
  struct Case {
    const char* name;
    base::json::Value entry;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"complete", k.JWK(), true},
      {"no alg or use", bare, true},
      {"RSA", with("kty", "RSA"), false},
      {"P-384", with("crv", "P-384"), false},
      {"use enc", with("use", "enc"), false},
      {"alg RS256", with("alg", "RS256"), false},
      {"alg none", with("alg", "none"), false},
      {"x of 31 bytes", with("x", testsupport::B64URL(x.substr(0, 31))), false},
      {"x padded", with("x", k.X() + "="), false},
      {"x with trailing bits", with("x", trailingBits), false},
      {"point off the curve", with("y", testsupport::B64URL(offCurve)), false},
      {"empty kid", with("kid", ""), false},
      {"kid a number", with("kid", 7), false},
      {"not an object", base::json::Value("key"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = ParseJWKS(testsupport::JWKSOf({c.entry}));
    ASSERT_TRUE(keys) << keys.error().message();
    EXPECT_EQ(keys->contains("ok"), c.usable);
  }
  // A bad entry does not fail the set.
  auto mixed = ParseJWKS(testsupport::JWKSOf({with("kty", "RSA"), base::json::Value(3), k.JWK()}));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->size(), 1u);
}

TEST(ParseJWKS, SetRules) {
  std::vector<SigningKey> many;
  std::vector<base::json::Value> entries;
  for (int i = 0; i < 20; ++i) {
    many.push_back(SigningKey::Generate(fmt::format("k{:02d}", i)));
    entries.push_back(many.back().JWK());
  }
  auto first16 = ParseJWKS(testsupport::JWKSOf(entries));
  ASSERT_TRUE(first16);
  ASSERT_EQ(first16->size(), 16u);
  EXPECT_TRUE(first16->contains("k15"));
  EXPECT_FALSE(first16->contains("k16"));

  // Both copies of a doubled id go; the others stay.
  auto dup = ParseJWKS(testsupport::JWKSOf({entries[0], entries[1], entries[0]}));
  ASSERT_TRUE(dup);
  EXPECT_FALSE(dup->contains("k00"));
  EXPECT_TRUE(dup->contains("k01"));

  struct Case {
    const char* body;
    bool ok;
  };
  for (const Case& c : {Case{R"({"keys":[]})", true}, Case{"{}", true}, Case{R"({"keys":null})", true},
                        Case{R"({"keys":"x"})", false}, Case{"[]", false}, Case{"nope", false}, Case{"", false}}) {
    SCOPED_TRACE(c.body);
    auto r = ParseJWKS(c.body);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_TRUE(r->empty());
    } else {
      EXPECT_TRUE(SameIdentity(r.error(), ErrJWKSNotJSON));
    }
  }
}

}  // namespace
}  // namespace ostrel::identity
