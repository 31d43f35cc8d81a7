#include "internal/admission/grant.h"

#include <charconv>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/identity/grant_keys.h"
#include "internal/identity/pairing.h"

namespace ostrel::admission {

namespace {

namespace json = base::json;

bool segmentChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool lowerB32(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

// ^[A-Za-z0-9_.:-]{1,128}$
bool mcpID(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    if (!base::IsAlnumASCII(c) && c != '_' && c != '.' && c != ':' && c != '-') return false;
  }
  return true;
}
// ^[A-Za-z0-9_-]{1,100}$
bool spaceID(std::string_view s) {
  if (s.empty() || s.size() > 100) return false;
  for (char c : s) {
    if (!segmentChar(c)) return false;
  }
  return true;
}
bool folderRef(std::string_view s) {
  if (s.size() != 30 || !s.starts_with("lfd_")) return false;
  for (char c : s.substr(4)) {
    if (!lowerB32(c)) return false;
  }
  return true;
}

// Strict unpadded base64url: the alphabet alone, no "=", zero trailing bits.
std::optional<std::string> b64url(std::string_view s) {
  for (char c : s) {
    if (!segmentChar(c)) return std::nullopt;
  }
  auto d = base::Base64Decode(s, base::Base64Encoding::RawURL);
  if (!d) return std::nullopt;
  return std::move(*d);
}

// Positive base-10 integer text of at most 64 bits (signed), in canonical
// form: no sign, no leading zero, no fraction or exponent.
std::optional<int64_t> canonicalPositive(std::string_view s) {
  if (s.empty() || s[0] < '1' || s[0] > '9') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// The decoded text of a raw JSON string value; nullopt for any other type.
std::optional<std::string> rawString(const json::RawValue* v) {
  if (!v || v->bytes().empty() || v->bytes()[0] != '"') return std::nullopt;
  auto p = v->Parse(grantMaxLen);
  if (!p || !p->is_string()) return std::nullopt;
  return p->get<std::string>();
}
// A non-empty string claim.
std::optional<std::string> stringClaim(const std::vector<json::RawMember>& m, std::string_view key) {
  auto s = rawString(json::FindMember(m, key));
  if (!s || s->empty()) return std::nullopt;
  return s;
}
// nbf and exp: a JSON number whose text is a positive 64-bit integer.
std::optional<int64_t> timeClaim(const std::vector<json::RawMember>& m, std::string_view key) {
  const json::RawValue* v = json::FindMember(m, key);
  if (!v) return std::nullopt;
  return canonicalPositive(v->bytes());
}

base::TimePoint fromSeconds(int64_t s) { return base::TimePoint(std::chrono::seconds(s)); }

int64_t nowSeconds(base::Clock* c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c->Now().time_since_epoch()).count();
}

base::Error invalid() { return NewGrantError(CauseGrantInvalid); }

// The key of kid: ErrUnknownKey is a bad grant, any other failure passes.
base::Result<base::crypto::EcP256PublicKey> lookupKey(KeyResolver* keys, const base::Context& ctx,
                                                      std::string_view kid) {
  auto k = keys->Key(ctx, kid);
  if (!k) {
    if (base::Is(k.error(), identity::ErrUnknownKey)) return invalid();
    return std::unexpected(k.error());
  }
  return k;
}

// Header: exactly the three string members alg, typ and kid.
std::optional<std::string> headerKid(std::string_view seg) {
  auto text = b64url(seg);
  if (!text) return std::nullopt;
  auto members = json::SplitObject(*text);
  if (!members || members->size() != 3) return std::nullopt;
  std::optional<std::string> alg, typ, kid;
  for (const auto& m : *members) {
    auto s = rawString(&m.Value);
    if (!s) return std::nullopt;
    if (m.Key == "alg" && !alg) alg = s;
    else if (m.Key == "typ" && !typ) typ = s;
    else if (m.Key == "kid" && !kid) kid = s;
    else return std::nullopt;
  }
  if (*alg != "ES256" || *typ != "ovsg+jwt" || kid->empty() || kid->size() > 8) return std::nullopt;
  return kid;
}

// The claims table, in order; the times stay integer seconds here.
struct Claims {
  Grant g;
  int64_t nbf = 0;
  int64_t exp = 0;
};
std::optional<Claims> parseClaims(std::string_view seg) {
  auto text = b64url(seg);
  if (!text) return std::nullopt;
  auto members = json::SplitObject(*text);
  if (!members) return std::nullopt;
  const auto& m = *members;
  Claims c;
  auto iss = stringClaim(m, "iss");
  if (!iss || *iss != "ov-auth") return std::nullopt;
  auto aud = stringClaim(m, "aud");
  if (!aud || *aud != "ov-local") return std::nullopt;
  auto sub = stringClaim(m, "sub");
  if (!sub) return std::nullopt;
  auto mch = stringClaim(m, "mch");
  if (!mch) return std::nullopt;
  auto ref = stringClaim(m, "ref");
  if (!ref || !folderRef(*ref)) return std::nullopt;
  auto md = stringClaim(m, "md");
  if (!md || (*md != "ro" && *md != "rw" && *md != "full")) return std::nullopt;
  auto jti = stringClaim(m, "jti");
  if (!jti || jti->size() != 16) return std::nullopt;
  auto jtiBytes = b64url(*jti);
  if (!jtiBytes || jtiBytes->size() != 12) return std::nullopt;
  auto nbf = timeClaim(m, "nbf");
  if (!nbf) return std::nullopt;
  auto exp = timeClaim(m, "exp");
  if (!exp || *exp <= *nbf) return std::nullopt;
  if (const json::RawValue* net = json::FindMember(m, "net")) {
    if (net->bytes() == "true") c.g.NetworkOpen = true;
    else if (net->bytes() != "false") return std::nullopt;
  }
  if (const json::RawValue* sph = json::FindMember(m, "sph")) {
    auto s = rawString(sph);
    if (!s || s->empty()) return std::nullopt;
    auto b = b64url(*s);
    if (!b || b->size() != spaceHashLen) return std::nullopt;
    c.g.SpaceHash = *s;
  }
  c.g.JTI = std::move(*jti);
  c.g.Subject = std::move(*sub);
  c.g.Machine = std::move(*mch);
  c.g.Ref = std::move(*ref);
  c.g.Mode = std::move(*md);
  c.nbf = *nbf;
  c.exp = *exp;
  return c;
}

std::vector<std::string_view> split3(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

std::string_view metaValue(const Metadata& md, std::string_view key) {
  auto it = md.find(key);
  return it == md.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

base::Error NewGrantError(std::string_view cause) {
  auto d = std::make_shared<GrantError>();
  d->Cause = std::string(cause);
  return base::WithDetail(std::move(d), "admission: grant rejected: " + std::string(cause));
}

std::string GrantCause(const base::Error& err) {
  const GrantError* g = base::As<GrantError>(err);
  return g ? g->Cause : std::string();
}

base::Result<base::crypto::EcP256PublicKey> GrantKeysResolver::Key(const base::Context& ctx, std::string_view kid) {
  return keys_->Key(ctx, kid);
}

PairedIDs LocalIdentity::Paired() {
  identity::PairedIDs ids = local_->Paired();
  return PairedIDs{.OwnerUserID = ids.OwnerUserID, .MachineID = ids.MachineID, .Paired = ids.Found};
}

std::string SpaceHash(std::string_view kind, std::string_view id) {
  std::string text;
  text.reserve(kind.size() + 1 + id.size());
  text.append(kind).append(":").append(id);
  auto sum = base::crypto::Sha256(text);
  return base::Base64Encode(base::ByteSpan(sum.data(), spaceHashLen), base::Base64Encoding::RawURL);
}

base::Error ResolveSpace(Grant& g, const Metadata& md) {
  g.Space = {};
  if (g.SpaceHash.empty()) return {};
  auto mismatch = [] { return NewGrantError(CauseSpaceMismatch); };
  std::string_view raw = metaValue(md, MetaSpace);
  if (raw.empty() || raw.size() > 512) return mismatch();
  auto v = json::Parse(raw, 512);
  if (!v || !v->is_object()) return mismatch();
  const json::Value* id = json::Member(*v, "id");
  const json::Value* kind = json::Member(*v, "kind");
  if (!id || !kind || !id->is_string() || !kind->is_string()) return mismatch();
  const auto& ids = id->get_ref<const std::string&>();
  const auto& kinds = kind->get_ref<const std::string&>();
  if (!spaceID(ids) || (kinds != "personal" && kinds != "organization")) return mismatch();
  if (!base::crypto::ConstantTimeEqual(SpaceHash(kinds, ids), g.SpaceHash)) return mismatch();
  if (kinds == "organization") g.Space = Space{.ID = ids, .Kind = kinds};
  return {};
}

std::string MCPStatement(std::string_view kid, std::string_view expiry, std::string_view owner,
                         std::string_view machine, std::string_view session, std::string_view task,
                         std::string_view run, std::string_view scope) {
  std::string out = "[";
  bool first = true;
  for (std::string_view s : {std::string_view("ostrel.local-mcp.v1"), kid, expiry, owner, machine, session, task,
                             run, scope}) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, s, true);
  }
  out.push_back(']');
  return out;
}

GrantVerifier::GrantVerifier(KeyResolver* keys, PairedIdentity* local, base::Clock* clock)
    : keys_(keys), local_(local), clock_(clock ? clock : &base::RealClock()) {}

base::Result<Grant> GrantVerifier::Verify(const base::Context& ctx, std::string_view token) const {
  if (token.empty()) return NewGrantError(CauseGrantMissing);
  if (token.size() > grantMaxLen) return invalid();
  auto parts = split3(token);
  if (parts.size() != 3) return invalid();
  for (auto p : parts) {
    if (p.empty()) return invalid();
    for (char c : p) {
      if (!segmentChar(c)) return invalid();
    }
  }
  auto kid = headerKid(parts[0]);
  if (!kid) return invalid();
  auto sig = b64url(parts[2]);
  if (!sig || sig->size() != 64) return invalid();
  auto key = TRY(lookupKey(keys_, ctx, *kid));
  std::string_view signedPart = token.substr(0, parts[0].size() + 1 + parts[1].size());
  if (base::crypto::EcdsaP256Verify(key, base::crypto::AsBytes(signedPart), base::crypto::AsBytes(*sig),
                                    base::crypto::EcdsaSignatureFormat::Raw)) {
    return invalid();
  }
  auto claims = parseClaims(parts[1]);
  if (!claims) return invalid();
  PairedIDs ids = local_->Paired();
  if (!ids.Paired || ids.OwnerUserID.empty() || ids.MachineID.empty() || claims->g.Subject != ids.OwnerUserID) {
    return NewGrantError(CauseOwnerMismatch);
  }
  if (claims->g.Machine != ids.MachineID) return NewGrantError(CauseMachineMismatch);
  // Integer seconds, arranged so that nothing overflows: nbf and exp are
  // positive and now is far from either end of the range.
  int64_t now = nowSeconds(clock_);
  if (claims->nbf > now + grantSkewSeconds) return NewGrantError(CauseGrantExpired);
  if (now - grantSkewSeconds >= claims->exp) return NewGrantError(CauseGrantExpired);
  if (claims->exp - claims->nbf > grantMaxWindowSeconds) return NewGrantError(CauseGrantExpired);
  Grant g = std::move(claims->g);
  g.KeyID = std::move(*kid);
  g.NotBefore = fromSeconds(claims->nbf);
  g.Expiry = fromSeconds(claims->exp);
  return g;
}

base::Result<MCPScope> GrantVerifier::VerifyMCP(const base::Context& ctx, std::string_view sessionID,
                                                const Metadata& md) const {
  std::string_view proof = metaValue(md, MetaMCPGrant);
  std::string_view scope = metaValue(md, MetaMCPScope);
  std::string_view task = metaValue(md, MetaTaskID);
  std::string_view run = metaValue(md, MetaMCPRunID);
  if (proof.empty()) return NewGrantError(CauseGrantMissing);
  if (proof.size() > grantMaxLen || scope.size() > grantMaxLen || !mcpID(task) || !mcpID(run) ||
      !mcpID(sessionID)) {
    return invalid();
  }
  auto parts = split3(proof);
  if (parts.size() != 3) return invalid();
  std::string_view kid = parts[0], expiryText = parts[1], sigText = parts[2];
  if (kid.empty() || kid.size() > 8) return invalid();
  for (char c : kid) {
    if (!base::IsAlnumASCII(c)) return invalid();
  }
  // Any 64-bit integer whose canonical text is the part, so no "+" or
  // leading zero; a negative one is simply long past.
  int64_t exp = 0;
  auto [end, ec] = std::from_chars(expiryText.data(), expiryText.data() + expiryText.size(), exp);
  if (ec != std::errc() || end != expiryText.data() + expiryText.size() || std::to_string(exp) != expiryText) {
    return invalid();
  }
  int64_t now = nowSeconds(clock_);
  if (exp <= now - grantSkewSeconds) return NewGrantError(CauseGrantExpired);
  if (exp - now > grantMaxWindowSeconds + grantSkewSeconds) return NewGrantError(CauseGrantExpired);
  auto elems = json::SplitArray(scope);
  if (!elems || elems->size() != 3) return invalid();
  std::string members[3];
  for (size_t i = 0; i < 3; ++i) {
    auto s = rawString(&(*elems)[i]);
    if (!s || !mcpID(*s)) return invalid();
    members[i] = std::move(*s);
  }
  PairedIDs ids = local_->Paired();
  if (!ids.Paired || ids.OwnerUserID.empty() || ids.MachineID.empty()) return NewGrantError(CauseOwnerMismatch);
  auto sig = b64url(sigText);
  if (!sig || sig->size() < 8 || sig->size() > 72) return invalid();
  auto key = TRY(lookupKey(keys_, ctx, kid));
  std::string statement =
      MCPStatement(kid, expiryText, ids.OwnerUserID, ids.MachineID, sessionID, task, run, scope);
  if (base::crypto::EcdsaP256Verify(key, base::crypto::AsBytes(statement), base::crypto::AsBytes(*sig),
                                    base::crypto::EcdsaSignatureFormat::Der)) {
    return invalid();
  }
  return MCPScope{.UserID = ids.OwnerUserID,
                  .MachineID = ids.MachineID,
                  .SpaceID = members[0],
                  .EmployeeID = members[1],
                  .DeviceID = members[2],
                  .TaskID = std::string(task),
                  .RunID = std::string(run)};
}

}  // namespace ostrel::admission
