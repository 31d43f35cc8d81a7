// Context maintenance of agent sessions: session.compact starts or joins one
// compaction per session, run by the handler on a settled idle session, and
// session.compact_cancel cancels one and records how it ended, so repeated
// requests get consistent answers.
#include <exception>
#include <set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/rpc_codes.h"
#include "base/text.h"
#include "qev-executor-sdk/agent/agent_runtime.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/channel/options.h"

namespace qevexecutor {

namespace json = base::json;

namespace {

constexpr int64_t MaxContextVersion = 9007199254740990;  // 2^53 - 2
constexpr int64_t MaxEventCount = 9007199254740991;      // 2^53 - 1
constexpr size_t MaxSessionIDBytes = 160;
constexpr size_t MaxOperationIDBytes = 128;
constexpr size_t MaxModelBytes = 256;
constexpr int64_t MaxDeadlineMS = 300000;
constexpr size_t MaxMetadataValueBytes = 32768;
constexpr size_t MaxMetadataBytes = 65536;
constexpr size_t MaxSummaryBytes = 524288;

const char* const MsgInvalid = "invalid context maintenance request or receipt";
const char* const MsgUnsupported = "context maintenance is not supported";
const char* const MsgNotSettled = "context maintenance requires a settled idle session";
const char* const MsgOwned = "another context operation owns this session";
const char* const MsgNotPublished = "context preparation did not publish";
const char* const MsgIdentityChanged = "context operation identity changed";

base::Error invalidCompact() { return NewRPCError(base::rpc::InvalidParams, MsgInvalid); }

bool idChars(std::string_view s, size_t max, bool colon) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    bool ok = base::IsAlnumASCII(c) || c == '_' || c == '-' ||
              (colon && c == ':');
    if (!ok) return false;
  }
  return true;
}

bool blank(std::string_view s) { return base::TrimSpaceASCII(s).empty(); }

bool compactHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!(base::IsDigitASCII(c) || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string outcomeKey(const std::string& sessionID, const std::string& operationID) {
  std::string k = sessionID;
  k.push_back('\0');
  k += operationID;
  return k;
}

// The structural check of raw params: an object of exactly the named keys
// (as written, each once), the version never null, every value of its type
// (null only where the empty value is refused later anyway), and nothing
// else.
template <class P>
base::Result<P> decodeStrictly(const json::RawValue& raw, std::initializer_list<std::string_view> keys) {
  if (raw.empty()) return invalidCompact();
  auto members = json::SplitObject(raw.bytes());
  if (!members || members->size() != keys.size()) return invalidCompact();
  std::set<std::string_view> seen;
  for (const auto& m : *members) {
    if (std::find(keys.begin(), keys.end(), m.Key) == keys.end() || !seen.insert(m.Key).second) return invalidCompact();
    if (m.Key == "expected_context_version" && m.Value.IsNull()) return invalidCompact();
    if (m.Key == "metadata" && m.Value.IsNull()) return invalidCompact();
  }
  auto v = raw.Parse(MaxChannelMessage);
  if (!v || !v->is_object()) return invalidCompact();
  if (const json::Value* md = json::Member(*v, "metadata")) {
    if (!md->is_object()) return invalidCompact();
    for (const auto& [k, e] : md->items()) {
      if (!e.is_string()) return invalidCompact();
    }
  }
  P p;
  if (DecodeJSON(*v, p)) return invalidCompact();
  return p;
}

using detail::guarded;

SessionCompactParams asCompact(const SessionCompactCancelParams& p) {
  return SessionCompactParams{.SessionID = p.SessionID,
                              .OperationID = p.OperationID,
                              .ExpectedContextVersion = p.ExpectedContextVersion,
                              .ExpectedLastInputID = p.ExpectedLastInputID,
                              .Model = p.Model,
                              .DeadlineMS = 1};
}

}  // namespace

base::Error validateCompactRequest(const SessionCompactParams& p) {
  if (!idChars(p.SessionID, MaxSessionIDBytes, true)) return invalidCompact();
  if (!idChars(p.OperationID, MaxOperationIDBytes, false)) return invalidCompact();
  if (p.ExpectedContextVersion < 0 || p.ExpectedContextVersion > MaxContextVersion) return invalidCompact();
  if (!idChars(p.ExpectedLastInputID, MaxSessionIDBytes, true)) return invalidCompact();
  if (blank(p.Model) || p.Model.size() > MaxModelBytes) return invalidCompact();
  if (p.DeadlineMS < 1 || p.DeadlineMS > MaxDeadlineMS) return invalidCompact();
  for (const auto& [k, v] : p.Metadata) {
    if (v.size() > MaxMetadataValueBytes) return invalidCompact();
  }
  if (json::Value(p.Metadata).dump().size() > MaxMetadataBytes) return invalidCompact();
  return {};
}

base::Error validateCompactResult(const SessionCompactParams& p, const SessionCompactResult& r) {
  if (r.SessionID != p.SessionID || r.OperationID != p.OperationID) return invalidCompact();
  if (r.PreviousContextVersion != p.ExpectedContextVersion || r.ContextVersion != p.ExpectedContextVersion + 1)
    return invalidCompact();
  if (!base::ValidUTF8(r.Summary) || blank(r.Summary) || r.Summary.size() > MaxSummaryBytes) return invalidCompact();
  if (!compactHex64(r.SummarySHA256)) return invalidCompact();
  auto digest = base::crypto::Sha256(r.Summary);
  if (base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) !=
      r.SummarySHA256)
    return invalidCompact();
  if (r.SourceEventCount < 1 || r.SourceEventCount > MaxEventCount) return invalidCompact();
  return {};
}

namespace detail {

CompactIdentity identityOf(const SessionCompactParams& p) {
  return {p.SessionID, p.OperationID, p.ExpectedContextVersion, p.ExpectedLastInputID, p.Model};
}
CompactIdentity identityOf(const SessionCompactCancelParams& p) {
  return {p.SessionID, p.OperationID, p.ExpectedContextVersion, p.ExpectedLastInputID, p.Model};
}

// ---- session.compact ----

base::Result<json::Value> AgentRuntime::sessionCompactRaw(const base::Context& ctx, const json::RawValue& raw) {
  auto p = decodeStrictly<SessionCompactParams>(raw, {"session_id", "operation_id", "expected_context_version",
                                                      "expected_last_input_id", "model", "deadline_ms", "metadata"});
  if (!p) return std::unexpected(p.error());
  auto r = sessionCompact(ctx, *p);
  if (!r) return std::unexpected(r.error());
  return ToJSON(*r);
}

// What a request's claim on a session's compaction settled on.
struct AgentRuntime::CompactClaim {
  std::shared_ptr<AgentContextMaintenance> op;  // joined or started
  std::function<void()> start;                  // the started operation's task, to run outside the locks
  std::optional<SessionCompactResult> receipt;  // an earlier outcome of the same operation
};

base::Result<AgentRuntime::CompactClaim> AgentRuntime::claimCompaction(const std::shared_ptr<AgentSession>& s,
                                                                       const SessionCompactParams& p) {
  const CompactIdentity id = identityOf(p);
  if (s->closed || s->closing || s->turn || s->suspending || !s->pending.empty() || !s->customTools.empty())
    return NewRPCError(base::rpc::executor::Conflict, MsgNotSettled);
  CompactClaim claim;
  if (s->maintenance) {
    if (!(s->maintenance->identity == id)) return NewRPCError(base::rpc::executor::Conflict, MsgOwned);
    claim.op = s->maintenance;
    claim.op->waiters++;
    return claim;
  }
  if (auto it = contextOutcomes.find(outcomeKey(p.SessionID, p.OperationID)); it != contextOutcomes.end()) {
    const ContextCancelOutcome& o = it->second;
    if (!(o.identity == id)) return NewRPCError(base::rpc::executor::Conflict, MsgIdentityChanged);
    if (o.canceled)
      return NewRPCError(base::rpc::executor::Conflict, MsgNotPublished,
                         JSONRPCErrorData{.Reason = "context_not_published"});
    if (o.receipt) {
      claim.receipt = *o.receipt;
      return claim;
    }
  }
  if (!acquireSlot()) return NewRPCError(base::rpc::executor::Busy, "executor_busy");
  auto [opCtx, cancel] = base::WithTimeout(client.RootContext(), CloudMillis(p.DeadlineMS), clock());
  auto m = std::make_shared<AgentContextMaintenance>();
  m->operation = p.OperationID;
  m->identity = id;
  m->cancel = cancel;
  m->waiters = 1;
  s->maintenance = m;
  s->suspended = false;
  auto self = shared_from_this();
  // The task takes the session's lock itself.
  claim.start = [self, s, m, opCtx, p] { self->runCompaction(s, m, opCtx, p); };
  claim.op = std::move(m);
  return claim;
}

base::Result<SessionCompactResult> AgentRuntime::awaitCompaction(const base::Context& ctx, AgentSession& s,
                                                                 const std::shared_ptr<AgentContextMaintenance>& m) {
  base::Error waited = m->done->Wait(ctx);
  {
    std::lock_guard sl(s.mu);
    m->waiters--;
  }
  if (waited) return waited;
  if (m->err) return m->err;
  if (!m->result) return invalidCompact();
  return *m->result;
}

base::Result<SessionCompactResult> AgentRuntime::sessionCompact(const base::Context& ctx,
                                                                const SessionCompactParams& p) {
  auto* compactor = dynamic_cast<AgentSessionCompactor*>(handler.get());
  if (!compactor || !capability.ContextMaintenance)
    return NewRPCError(base::rpc::executor::CapabilityUnavailable, MsgUnsupported);
  if (base::Error err = validateCompactRequest(p)) return err;
  auto s = session(p.SessionID, true);
  CompactClaim claim;
  {
    std::lock_guard lock(mu);
    std::lock_guard sl(s->mu);
    claim = TRY(claimCompaction(s, p));
  }
  if (claim.receipt) return *claim.receipt;
  if (claim.start && !spawn(claim.start)) claim.start();
  return awaitCompaction(ctx, *s, claim.op);
}

void AgentRuntime::runCompaction(const std::shared_ptr<AgentSession>& s,
                                 const std::shared_ptr<AgentContextMaintenance>& m, const base::Context& opCtx,
                                 const SessionCompactParams& p) {
  auto* compactor = dynamic_cast<AgentSessionCompactor*>(handler.get());
  base::Error err = s->flush(opCtx);
  if (err && opCtx.Err()) err = opCtx.Err();
  std::optional<SessionCompactResult> result;
  if (!err) {
    auto r = guarded("CompactSession",
                     [&]() -> base::Result<SessionCompactResult> { return compactor->CompactSession(opCtx, p); });
    if (!r) {
      err = r.error();
    } else if (base::Error bad = validateCompactResult(p, *r)) {
      err = bad;
    } else {
      result = std::move(*r);
    }
  }
  m->err = err;
  m->result = std::move(result);
  {
    std::lock_guard lock(s->mu);
    if (s->maintenance == m) s->maintenance.reset();
    s->lastUsed = ++uses;
  }
  // Signalled after the session no longer names it, so a request that sees
  // the signal finds no operation in flight.
  m->done->Raise();
  releaseSlot();
  m->cancel();
}

// ---- session.compact_cancel ----

base::Result<json::Value> AgentRuntime::compactCancelRaw(const base::Context& ctx, const json::RawValue& raw) {
  auto p = decodeStrictly<SessionCompactCancelParams>(
      raw, {"session_id", "operation_id", "expected_context_version", "expected_last_input_id", "model"});
  if (!p) return std::unexpected(p.error());
  auto r = compactCancel(ctx, *p);
  if (!r) return std::unexpected(r.error());
  return ToJSON(*r);
}

base::Result<SessionCompactCancelResult> AgentRuntime::compactCancel(const base::Context& ctx,
                                                                     const SessionCompactCancelParams& p) {
  auto* compactor = dynamic_cast<AgentSessionCompactor*>(handler.get());
  if (!compactor || !capability.ContextMaintenance)
    return NewRPCError(base::rpc::executor::CapabilityUnavailable, MsgUnsupported);
  const SessionCompactParams asked = asCompact(p);
  if (base::Error err = validateCompactRequest(asked)) return err;
  const CompactIdentity id = identityOf(p);
  const std::string key = outcomeKey(p.SessionID, p.OperationID);
  {
    std::lock_guard lock(mu);
    if (auto it = contextOutcomes.find(key); it != contextOutcomes.end() && !(it->second.identity == id))
      return NewRPCError(base::rpc::executor::Conflict, MsgIdentityChanged);
  }
  auto s = session(p.SessionID, false);
  auto cancelRunning = [&]() -> base::Error {
    if (!s) return {};
    std::shared_ptr<AgentContextMaintenance> m;
    {
      std::lock_guard sl(s->mu);
      if (!s->maintenance || s->maintenance->operation != p.OperationID) return {};
      if (!(s->maintenance->identity == id)) return NewRPCError(base::rpc::executor::Conflict, MsgIdentityChanged);
      m = s->maintenance;
    }
    m->cancel();
    return {};
  };
  if (base::Error err = cancelRunning()) return err;
  auto answered = guarded("CancelSessionCompaction", [&]() -> base::Result<SessionCompactCancelResult> {
    return compactor->CancelSessionCompaction(ctx, p);
  });
  if (!answered) return std::unexpected(answered.error());
  const SessionCompactCancelResult& a = *answered;
  if (a.SessionID != p.SessionID || a.OperationID != p.OperationID) return invalidCompact();
  if (a.Canceled == a.Receipt.has_value()) return invalidCompact();
  if (a.Receipt) {
    if (base::Error err = validateCompactResult(asked, *a.Receipt)) return err;
  }
  SessionCompactCancelResult out{.SessionID = p.SessionID, .OperationID = p.OperationID, .Canceled = a.Canceled,
                                 .Settled = true, .Receipt = a.Receipt};
  std::shared_ptr<AgentContextMaintenance> again;
  {
    std::lock_guard lock(mu);
    contextOutcomes[key] = ContextCancelOutcome{.identity = id, .canceled = a.Canceled, .receipt = a.Receipt};
    if (s) {
      std::lock_guard sl(s->mu);
      if (s->maintenance && s->maintenance->operation == p.OperationID) {
        out.Settled = false;
        if (s->maintenance->identity == id) again = s->maintenance;
      }
    }
  }
  if (again) again->cancel();
  return out;
}

}  // namespace detail
}  // namespace qevexecutor
