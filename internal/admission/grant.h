// Session-grant tokens and MCP grant proofs: the verifier that parses and
// tests them against the product's keys and this computer's pairing record,
// and the space test that binds a grant's space claim to the session.
//
//   admission::GrantVerifier v(&keys, &local, &clock);
//   auto g = TRY(v.Verify(ctx, md["ostrel_grant"]));   // GrantError or the key source's error
//   TRY(admission::ResolveSpace(g, md));
//
// Nothing is stored or cached; any number of tasks may verify at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"

namespace ostrel::identity {
class GrantKeys;
class Local;
}  // namespace ostrel::identity

namespace ostrel::admission {

// Session metadata (the platform's session context), text to text.
using Metadata = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view MetaGrant = "ostrel_grant";
inline constexpr std::string_view MetaSpace = "ostrel_space";
inline constexpr std::string_view MetaMCPGrant = "ostrel_mcp_grant";
inline constexpr std::string_view MetaMCPScope = "ostrel_mcp_scope";
inline constexpr std::string_view MetaTaskID = "ostrel_task_id";
inline constexpr std::string_view MetaMCPRunID = "ostrel_mcp_run_id";

inline constexpr size_t grantMaxLen = 512;
inline constexpr int64_t grantSkewSeconds = 60;
inline constexpr int64_t grantMaxWindowSeconds = 604800;  // 7 days
inline constexpr size_t spaceHashLen = 8;

// Cause words of a refused grant or proof.
inline constexpr std::string_view CauseGrantMissing = "grant_missing";
inline constexpr std::string_view CauseGrantInvalid = "grant_invalid";
inline constexpr std::string_view CauseOwnerMismatch = "owner_mismatch";
inline constexpr std::string_view CauseMachineMismatch = "machine_mismatch";
inline constexpr std::string_view CauseGrantExpired = "grant_expired";
inline constexpr std::string_view CauseSpaceMismatch = "space_mismatch";

// A refused grant or MCP proof: "admission: grant rejected: " + Cause.
struct GrantError : base::ErrorDetail {
  std::string Cause;
};
base::Error NewGrantError(std::string_view cause);
// The cause word of a GrantError in err's chain; empty when there is none.
std::string GrantCause(const base::Error& err);

// The grant's organisation space; empty for none (or the personal space).
struct Space {
  std::string ID;
  std::string Kind;
  friend bool operator==(const Space&, const Space&) = default;
};

// A verified session grant.
struct Grant {
  std::string KeyID;
  std::string JTI;
  std::string Subject;
  std::string Machine;
  std::string Ref;
  std::string Mode;  // "ro", "rw" or "full"
  base::TimePoint NotBefore;
  base::TimePoint Expiry;
  bool NetworkOpen = false;
  std::string SpaceHash;  // the sph claim, or empty
  admission::Space Space;  // set by ResolveSpace
};

// What an MCP grant proof grants.
struct MCPScope {
  std::string UserID;
  std::string MachineID;
  std::string SpaceID;
  std::string EmployeeID;
  std::string DeviceID;
  std::string TaskID;
  std::string RunID;
  friend bool operator==(const MCPScope&, const MCPScope&) = default;
};

// The grant-signing public keys. identity::ErrUnknownKey means the current
// key set lacks the id; any other error means the keys cannot be had now.
class KeyResolver {
 public:
  virtual ~KeyResolver() = default;
  virtual base::Result<base::crypto::EcP256PublicKey> Key(const base::Context& ctx, std::string_view kid) = 0;
};

// This computer's owner user id and machine id from the pairing record.
struct PairedIDs {
  std::string OwnerUserID;
  std::string MachineID;
  bool Paired = false;
};
class PairedIdentity {
 public:
  virtual ~PairedIdentity() = default;
  virtual PairedIDs Paired() = 0;
};

// The service's implementations over the identity module.
class GrantKeysResolver final : public KeyResolver {
 public:
  explicit GrantKeysResolver(std::shared_ptr<identity::GrantKeys> keys) : keys_(std::move(keys)) {}
  base::Result<base::crypto::EcP256PublicKey> Key(const base::Context& ctx, std::string_view kid) override;

 private:
  std::shared_ptr<identity::GrantKeys> keys_;
};
class LocalIdentity final : public PairedIdentity {
 public:
  explicit LocalIdentity(const identity::Local* local) : local_(local) {}
  PairedIDs Paired() override;

 private:
  const identity::Local* local_;
};

// The unpadded base64url of the first 8 bytes of SHA-256(kind + ":" + id).
std::string SpaceHash(std::string_view kind, std::string_view id);

// The space test: clears g.Space; without an sph claim the grant has no
// space; otherwise ostrel_space must name a space whose hash is sph
// (GrantError space_mismatch), and an organisation space becomes g.Space.
base::Error ResolveSpace(Grant& g, const Metadata& md);

// The signed MCP statement: the compact JSON array of the nine texts, with
// the wire's string escaping.
std::string MCPStatement(std::string_view kid, std::string_view expiry, std::string_view owner,
                         std::string_view machine, std::string_view session, std::string_view task,
                         std::string_view run, std::string_view scope);

class GrantVerifier {
 public:
  // keys and local must outlive the verifier; clock nullptr is the real clock.
  GrantVerifier(KeyResolver* keys, PairedIdentity* local, base::Clock* clock = nullptr);

  // The grant, a GrantError, or the key source's own error unchanged.
  base::Result<Grant> Verify(const base::Context& ctx, std::string_view token) const;
  // The scope of the session's MCP grant proof, with the same error kinds.
  base::Result<MCPScope> VerifyMCP(const base::Context& ctx, std::string_view sessionID, const Metadata& md) const;

 private:
  KeyResolver* keys_;
  PairedIdentity* local_;
  base::Clock* clock_;
};

inline GrantVerifier NewGrantVerifier(KeyResolver* keys, PairedIdentity* local, base::Clock* clock = nullptr) {
  return GrantVerifier(keys, local, clock);
}

}  // namespace ostrel::admission
