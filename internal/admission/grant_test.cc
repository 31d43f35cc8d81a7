#include "internal/admission/grant.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "internal/identity/grant_keys.h"
#include "internal/identity/pairing.h"
#include "testsupport/grant_minter.h"
#include "testsupport/jwks_server.h"
#include "testsupport/temp_dir.h"

namespace ostrel::admission {
namespace {

using namespace std::chrono_literals;
using testsupport::B64URL;
using testsupport::SigningKey;
namespace json = base::json;

const std::string kRef = "lfd_" + std::string(26, 'a');

// Counts lookups, so tests can see that a malformed token never reaches the
// key source.
class CountingResolver final : public KeyResolver {
 public:
  explicit CountingResolver(KeyResolver* inner) : inner_(inner) {}
  base::Result<base::crypto::EcP256PublicKey> Key(const base::Context& ctx, std::string_view kid) override {
    ++calls;
    return inner_->Key(ctx, kid);
  }
  std::atomic<int> calls{0};

 private:
  KeyResolver* inner_;
};

class GrantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jwks = testsupport::FakeJWKS::Start().value();
    jwks->SetBody(testsupport::JWKSDocument({&key}));
    keys = identity::GrantKeys::New({.URL = jwks->URL(), .Clock = &clock}).value();
    resolver = std::make_unique<GrantKeysResolver>(keys);
    counting = std::make_unique<CountingResolver>(resolver.get());
    ASSERT_TRUE(local.Write({.DeviceID = "dev_1", .MachineID = "mch_1", .OwnerUserID = "usr_1",
                             .Server = "https://api.example", .PairedAt = clock.Now()})
                    .ok());
  }
  int64_t Now() { return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count(); }
  json::Value Claims() {
    return json::Value{{"iss", "ov-auth"}, {"aud", "ov-local"}, {"sub", "usr_1"},
                       {"mch", "mch_1"},   {"ref", kRef},       {"md", "rw"},
                       {"jti", "AbCdEfGhIjKlMnOp"}, {"nbf", Now() - 10}, {"exp", Now() + 3600}};
  }
  std::string Token(const json::Value& claims) { return testsupport::MintES256(key, testsupport::GrantHeader(key), claims); }
  std::string ClaimsText(const std::string& member, const std::string& raw) {
    // The usual claims with one member's raw text replaced (or added).
    json::Value c = Claims();
    c.erase(member);
    std::string text = json::Encode(c).value();
    text.pop_back();
    return text + ",\"" + member + "\":" + raw + "}";
  }
  base::Result<Grant> Verify(std::string_view token) { return verifier().Verify(ctx, token); }
  GrantVerifier verifier() { return GrantVerifier(counting.get(), &paired, &clock); }

  base::Context ctx = base::Context::Background();
  base::FakeClock clock;
  testsupport::TempDir tmp;
  identity::Local local{tmp.path()};
  LocalIdentity paired{&local};
  SigningKey key = SigningKey::Generate("k1");
  std::unique_ptr<testsupport::FakeJWKS> jwks;
  std::shared_ptr<identity::GrantKeys> keys;
  std::unique_ptr<GrantKeysResolver> resolver;
  std::unique_ptr<CountingResolver> counting;
};

std::string CauseOf(const base::Result<Grant>& r) { return r ? "ok" : GrantCause(r.error()); }

TEST_F(GrantTest, GoodToken) {
  json::Value c = Claims();
  c["net"] = true;
  auto g = Verify(Token(c));
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->KeyID, "k1");
  EXPECT_EQ(g->JTI, "AbCdEfGhIjKlMnOp");
  EXPECT_EQ(g->Subject, "usr_1");
  EXPECT_EQ(g->Machine, "mch_1");
  EXPECT_EQ(g->Ref, kRef);
  EXPECT_EQ(g->Mode, "rw");
  EXPECT_TRUE(g->NetworkOpen);
  EXPECT_EQ(g->Expiry, base::TimePoint(std::chrono::seconds(Now() + 3600)));
  EXPECT_TRUE(Verify(Token(Claims()))) << "net absent";
  EXPECT_FALSE(Verify(Token(Claims()))->NetworkOpen);
  EXPECT_EQ(GrantCause(Verify("").error()), "grant_missing");
}

TEST_F(GrantTest, TimeWindow) {
  struct Case {
    const char* name;
    int64_t nbf, exp;  // relative to now
    std::string want;
  } cases[] = {
      {"nbf 59 s ahead", 59, 3600, "ok"},
      {"nbf 61 s ahead", 61, 3600, "grant_expired"},
      {"exp passed 59 s ago", -3600, -59, "ok"},
      {"exp passed 60 s ago", -3600, -60, "grant_expired"},
      {"window of 7 days", -100, -100 + 604800, "ok"},
      {"window of 7 days and a second", -100, -100 + 604801, "grant_expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value cl = Claims();
    cl["nbf"] = Now() + c.nbf;
    cl["exp"] = Now() + c.exp;
    EXPECT_EQ(CauseOf(Verify(Token(cl))), c.want);
  }
  // The 64-bit limit does not wrap into a short window.
  json::Value cl = Claims();
  cl["exp"] = INT64_MAX;
  EXPECT_EQ(CauseOf(Verify(Token(cl))), "grant_expired");
  cl["nbf"] = INT64_MAX - 1;
  EXPECT_EQ(CauseOf(Verify(Token(cl))), "grant_expired");
}

TEST_F(GrantTest, OwnerMachineAndKeys) {
  json::Value c = Claims();
  c["sub"] = "usr_2";
  EXPECT_EQ(CauseOf(Verify(Token(c))), "owner_mismatch");
  c = Claims();
  c["mch"] = "mch_2";
  EXPECT_EQ(CauseOf(Verify(Token(c))), "machine_mismatch");

  SigningKey stranger = SigningKey::Generate("k9");
  EXPECT_EQ(CauseOf(verifier().Verify(ctx, testsupport::MintES256(stranger, testsupport::GrantHeader(stranger), Claims()))),
            "grant_invalid");
  // Same key id, other key: a bad signature.
  SigningKey impostor = SigningKey::Generate("k1");
  EXPECT_EQ(CauseOf(Verify(testsupport::MintES256(impostor, testsupport::GrantHeader(impostor), Claims()))),
            "grant_invalid");

  ASSERT_TRUE(local.Clear().ok());
  EXPECT_EQ(CauseOf(Verify(Token(Claims()))), "owner_mismatch");
}

TEST_F(GrantTest, KeySourceDownIsItsOwnError) {
  jwks->Stop();
  auto g = Verify(Token(Claims()));
  ASSERT_FALSE(g);
  EXPECT_EQ(GrantCause(g.error()), "");
  EXPECT_TRUE(base::Is(g.error(), identity::ErrKeysUnavailable)) << g.error().message();
}

// Flips the lowest bit of the last character: a nonzero trailing bit when the
// segment's length leaves any.
std::string FlipLast(std::string seg) {
  static const std::string alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  seg.back() = alpha[alpha.find(seg.back()) ^ 1];
  return seg;
}

TEST_F(GrantTest, MalformedTokens) {
  std::string good = Token(Claims());
  auto dot1 = good.find('.');
  auto dot2 = good.rfind('.');
  std::string h = good.substr(0, dot1), c = good.substr(dot1 + 1, dot2 - dot1 - 1), s = good.substr(dot2 + 1);
  std::string hdr = R"({"alg":"ES256","typ":"ovsg+jwt","kid":"k1"})";
  auto withHeader = [&](const std::string& text) { return testsupport::MintES256Text(key, text, json::Encode(Claims()).value()); };
  auto withClaims = [&](const std::string& text) { return testsupport::MintES256Text(key, hdr, text); };
  std::string padTo512 = withClaims(ClaimsText("pad", "\"\""));
  std::string fill(512 - padTo512.size() + 0, 'x');
  std::string exactly512 = withClaims(ClaimsText("pad", "\"" + fill + "\""));
  // Encoding can round the length: find a fill that lands on 512 exactly.
  for (size_t n = fill.size(); exactly512.size() > 512 && n > 0; --n) {
    exactly512 = withClaims(ClaimsText("pad", "\"" + std::string(n, 'x') + "\""));
  }
  ASSERT_LE(exactly512.size(), 512u);

  struct Case {
    const char* name;
    std::string token;
    bool lookup;  // whether the key source is reached
  } cases[] = {
      {"513 bytes", good + std::string(513 - good.size(), 'A'), false},
      {"four segments", good + ".AAAA", false},
      {"two segments", h + "." + c, false},
      {"empty segment", h + ".." + s, false},
      {"character outside the alphabet", h + "." + c + "+." + s, false},
      {"padding", h + "=." + c + "." + s, false},
      {"trailing bits in the signature", h + "." + c + "." + FlipLast(s), false},
      {"header with a fourth member", withHeader(R"({"alg":"ES256","typ":"ovsg+jwt","kid":"k1","x":"y"})"), false},
      {"typ JWT", withHeader(R"({"alg":"ES256","typ":"JWT","kid":"k1"})"), false},
      {"alg HS256", withHeader(R"({"alg":"HS256","typ":"ovsg+jwt","kid":"k1"})"), false},
      {"kid a number", withHeader(R"({"alg":"ES256","typ":"ovsg+jwt","kid":1})"), false},
      {"kid of 9 bytes", withHeader(R"({"alg":"ES256","typ":"ovsg+jwt","kid":"k12345678"})"), false},
      {"header not JSON", withHeader("{"), false},
      {"signature of 63 bytes", h + "." + c + "." + B64URL(std::string(63, '\1')), false},
      {"signature of 65 bytes", h + "." + c + "." + B64URL(std::string(65, '\1')), false},
      {"claims segment altered", h + "." + B64URL(R"({"iss":"ov-auth"})") + "." + s, true},
      {"aud an array", withClaims(ClaimsText("aud", R"(["ov-local"])")), true},
      {"iss other", withClaims(ClaimsText("iss", R"("other")")), true},
      {"sub empty", withClaims(ClaimsText("sub", R"("")")), true},
      {"sub missing", withClaims(ClaimsText("sub", "null")), true},
      {"ref malformed", withClaims(ClaimsText("ref", R"("lfd_AAAAAAAAAAAAAAAAAAAAAAAAAA")")), true},
      {"md other", withClaims(ClaimsText("md", R"("admin")")), true},
      {"nbf quoted", withClaims(ClaimsText("nbf", "\"" + std::to_string(Now()) + "\"")), true},
      {"nbf with a fraction", withClaims(ClaimsText("nbf", std::to_string(Now()) + ".5")), true},
      {"nbf with an exponent", withClaims(ClaimsText("nbf", "1.7e9")), true},
      {"nbf zero", withClaims(ClaimsText("nbf", "0")), true},
      {"nbf negative", withClaims(ClaimsText("nbf", "-5")), true},
      {"nbf beyond 64 bits", withClaims(ClaimsText("nbf", "9223372036854775808")), true},
      {"exp equal to nbf", withClaims(ClaimsText("exp", std::to_string(Now() - 10))), true},
      {"exp quoted", withClaims(ClaimsText("exp", "\"" + std::to_string(Now() + 60) + "\"")), true},
      {"net a string", withClaims(ClaimsText("net", R"("true")")), true},
      {"jti of 15 characters", withClaims(ClaimsText("jti", R"("AbCdEfGhIjKlMnO")")), true},
      {"jti with a plus", withClaims(ClaimsText("jti", R"("AbCdEfGhIjKlMn+p")")), true},
      {"sph empty", withClaims(ClaimsText("sph", R"("")")), true},
      {"sph of 7 bytes", withClaims(ClaimsText("sph", "\"" + B64URL("1234567") + "\"")), true},
      {"sph a number", withClaims(ClaimsText("sph", "8")), true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    int before = counting->calls.load();
    EXPECT_EQ(CauseOf(Verify(cs.token)), "grant_invalid");
    EXPECT_EQ(counting->calls.load() > before, cs.lookup);
  }
  auto ok = Verify(exactly512);
  EXPECT_TRUE(ok) << "a token of " << exactly512.size() << " bytes";
}

TEST_F(GrantTest, SpaceTest) {
  std::string orgHash = SpaceHash("organization", "org_1");
  EXPECT_EQ(orgHash.size(), 11u);
  struct Case {
    const char* name;
    std::string sph;
    std::optional<std::string> space;  // ostrel_space
    std::string want;                  // "ok" or the cause
    std::string spaceID;
  } cases[] = {
      {"no sph ignores the metadata", "", R"(not json)", "ok", ""},
      {"organisation", orgHash, R"({"id":"org_1","kind":"organization","x":1})", "ok", "org_1"},
      {"case-folded member names", orgHash, R"({"ID":"org_1","Kind":"organization"})", "ok", "org_1"},
      {"personal", SpaceHash("personal", "me"), R"({"id":"me","kind":"personal"})", "ok", ""},
      {"missing", orgHash, std::nullopt, "space_mismatch", ""},
      {"other id", orgHash, R"({"id":"org_2","kind":"organization"})", "space_mismatch", ""},
      {"personal for an organisation hash", orgHash, R"({"id":"org_1","kind":"personal"})", "space_mismatch", ""},
      {"bad id", SpaceHash("organization", "a/b"), R"({"id":"a/b","kind":"organization"})", "space_mismatch", ""},
      {"too long", orgHash, R"({"id":"org_1","kind":"organization","p":")" + std::string(500, 'x') + "\"}",
       "space_mismatch", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value cl = Claims();
    if (!c.sph.empty()) cl["sph"] = c.sph;
    auto g = Verify(Token(cl));
    ASSERT_TRUE(g) << g.error().message();
    g->Space = {.ID = "stale", .Kind = "organization"};
    Metadata md;
    if (c.space) md[std::string(MetaSpace)] = *c.space;
    auto err = ResolveSpace(*g, md);
    EXPECT_EQ(err ? GrantCause(err) : "ok", c.want);
    EXPECT_EQ(g->Space.ID, c.spaceID);
  }
}

TEST(MCPStatementTest, WireEscaping) {
  std::string s = MCPStatement("k1", "17", "u<1", "m&2", "s\xe2\x80\xa8", "t\xff", "r\"\\\n\x01>", "[]");
  EXPECT_EQ(s, R"(["ostrel.local-mcp.v1","k1","17","u\u003c1","m\u00262","s\u2028","t\ufffd","r\"\\\n\u0001\u003e","[]"])");
  EXPECT_EQ(s, testsupport::MCPStatement("k1", "17", "u<1", "m&2", "s\xe2\x80\xa8", "t\xff", "r\"\\\n\x01>", "[]"));
}

class MCPTest : public GrantTest {
 protected:
  Metadata Meta(std::string expiry, std::string scope = R"(["spc_1","emp_1","dev_1"])", std::string signedScope = "") {
    if (signedScope.empty()) signedScope = scope;
    std::string st = MCPStatement("k1", expiry, "usr_1", "mch_1", "sess_1", "task_1", "run_1", signedScope);
    return Metadata{{std::string(MetaMCPGrant), testsupport::MintMCPProof(key, "k1", expiry, st)},
                    {std::string(MetaMCPScope), scope},
                    {std::string(MetaTaskID), "task_1"},
                    {std::string(MetaMCPRunID), "run_1"}};
  }
  std::string Cause(const Metadata& md) {
    auto r = verifier().VerifyMCP(ctx, "sess_1", md);
    return r ? "ok" : GrantCause(r.error());
  }
};

TEST_F(MCPTest, GoodProof) {
  auto r = verifier().VerifyMCP(ctx, "sess_1", Meta(std::to_string(Now() + 600)));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (MCPScope{.UserID = "usr_1", .MachineID = "mch_1", .SpaceID = "spc_1", .EmployeeID = "emp_1",
                          .DeviceID = "dev_1", .TaskID = "task_1", .RunID = "run_1"}));
}

TEST_F(MCPTest, RefusedProofs) {
  std::string exp = std::to_string(Now() + 600);
  auto tampered = Meta(exp);
  tampered[std::string(MetaMCPRunID)] = "run_2";
  auto noProof = Meta(exp);
  noProof.erase(std::string(MetaMCPGrant));
  auto badTask = Meta(exp);
  badTask[std::string(MetaTaskID)] = "task 1";
  auto shortSig = Meta(exp);
  shortSig[std::string(MetaMCPGrant)] = "k1." + exp + "." + B64URL("1234567");
  struct Case {
    const char* name;
    Metadata md;
    std::string want;
  } cases[] = {
      {"no proof", noProof, "grant_missing"},
      {"leading zero", Meta("0" + exp), "grant_invalid"},
      {"plus sign", Meta("+" + exp), "grant_invalid"},
      {"61 s in the past", Meta(std::to_string(Now() - 61)), "grant_expired"},
      {"59 s in the past", Meta(std::to_string(Now() - 59)), "ok"},
      {"7 days and 60 s ahead", Meta(std::to_string(Now() + 604860)), "ok"},
      {"7 days and 61 s ahead", Meta(std::to_string(Now() + 604861)), "grant_expired"},
      {"two members", Meta(exp, R"(["a","b"])"), "grant_invalid"},
      {"four members", Meta(exp, R"(["a","b","c","d"])"), "grant_invalid"},
      {"member not a string", Meta(exp, R"(["a","b",3])"), "grant_invalid"},
      {"scope other than signed", Meta(exp, R"(["spc_1","emp_1","dev_2"])", R"(["spc_1","emp_1","dev_1"])"),
       "grant_invalid"},
      {"run id altered", tampered, "grant_invalid"},
      {"task id malformed", badTask, "grant_invalid"},
      {"signature of 7 bytes", shortSig, "grant_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Cause(c.md), c.want);
  }
  ASSERT_TRUE(local.Clear().ok());
  EXPECT_EQ(Cause(Meta(exp)), "owner_mismatch");
}

}  // namespace
}  // namespace ostrel::admission
