#include "internal/confirm/gate.h"

#include <array>
#include <optional>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "internal/obs/redact.h"
#include "internal/store/confirmations.h"
#include "internal/store/db.h"

namespace ostrel::confirm {

namespace {

bool sessionChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool validSession(std::string_view s) {
  if (s.empty() || s.size() > 128 || !sessionChar(s[0])) return false;
  for (char c : s) {
    if (!sessionChar(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

bool validRequest(const Request& r) {
  if (!validSession(r.AgentSessionID)) return false;
  if (r.Kind != KindFolderTrust && r.Kind != KindPathAccess) return false;
  if (r.Op != OpRun && r.Op != OpRead && r.Op != OpWrite) return false;
  if (r.Target.empty() || r.Target.size() > maxTarget) return false;
  return r.FolderRef.size() <= maxCause && r.Cause.size() <= maxCause;
}

base::Result<std::string> newID() {
  std::array<uint8_t, 16> b{};
  TRY(base::crypto::RandomFill(b));
  std::string enc = base::Base32Encode(base::ByteSpan(b.data(), b.size()));
  std::string id = "cfm_";
  for (char c : enc) {
    if (c == '=') break;
    id.push_back(base::ToLowerASCII(c));
  }
  return id;
}

Pending fromRow(const store::Confirmation& c) {
  return Pending{.ID = c.ID,
                 .Req = Request{.AgentSessionID = c.AgentSessionID,
                                .Kind = c.Kind,
                                .Op = c.Op,
                                .Target = c.Target,
                                .FolderRef = c.FolderRef,
                                .Cause = c.Cause},
                 .CreatedAt = c.CreatedAt,
                 .ExpiresAt = c.ExpiresAt};
}

base::TimePoint utcNow(base::Clock* c) { return c->Now(); }

}  // namespace

bool ValidID(std::string_view id) {
  if (id.size() != 30 || !id.starts_with("cfm_")) return false;
  for (char c : id.substr(4)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

std::string RequestKey(const Request& r) {
  base::crypto::Sha256Hasher h;
  for (const std::string* s : {&r.Kind, &r.AgentSessionID, &r.Op, &r.Target}) {
    h.Update(*s);
    h.Update(std::string_view("\0", 1));
  }
  auto sum = h.Final();
  return base::HexEncode(base::ByteSpan(sum.data(), sum.size()));
}

std::string_view String(Outcome o) {
  switch (o) {
    case Outcome::Allowed: return "allowed";
    case Outcome::Required: return "required";
    case Outcome::Denied: return "denied";
    case Outcome::Expired: return "expired";
    case Outcome::Overloaded: return "overloaded";
  }
  return "invalid";
}

base::Error DBStore::ConfirmTx(const base::Context& ctx, const std::function<base::Error(store::ConfirmTx&)>& fn) {
  return store::RunConfirmTx(*db_, ctx, fn);
}
base::Result<std::vector<store::Confirmation>> DBStore::PendingConfirmations(const base::Context& ctx,
                                                                             base::TimePoint now) {
  return store::PendingConfirmations(*db_, ctx, now);
}
base::Result<store::ConfirmationSweep> DBStore::SweepConfirmations(const base::Context& ctx, base::TimePoint now,
                                                                   base::TimePoint purgeBefore) {
  return store::SweepConfirmations(*db_, ctx, now, purgeBefore);
}

std::unique_ptr<Gate> Gate::New(Store* st, base::Clock* clock, const obs::Logger* log) {
  return std::unique_ptr<Gate>(new Gate(st, clock ? clock : &base::RealClock(), log ? *log : obs::Discard()));
}

Gate::Gate(Store* st, base::Clock* clock, obs::Logger log) : st_(st), clock_(clock), log_(std::move(log)) {}

namespace {

// What the check's transaction decided; it leaves the callback in here.
struct checkDecision {
  Outcome outcome{};
  Pending pending;
  bool created = false;
  bool expiredNow = false;
};

// The same request's open confirmation decides the check while it holds:
// true when it did. One that no longer holds is closed.
base::Result<bool> decidedByOpen(store::ConfirmTx& tx, const store::Confirmation& open, base::TimePoint now,
                                 checkDecision& d) {
  const auto& st = open.Status;
  if (st == store::ConfirmApproved) {
    TRY(tx.Close(open.ID, now));
    if (now - open.DecidedAt < TTL) {
      d.outcome = Outcome::Allowed;
      return true;
    }
  } else if (st == store::ConfirmDenied) {
    if (now - open.DecidedAt < TTL) {
      d.outcome = Outcome::Denied;
      return true;
    }
    TRY(tx.Close(open.ID, now));
  } else if (st == store::ConfirmPending) {
    if (now < open.ExpiresAt) {
      d.outcome = Outcome::Required;
      return true;
    }
    TRY(tx.SetStatus(open.ID, store::ConfirmExpired, "", base::TimePoint{}));
    TRY(tx.Close(open.ID, now));
    d.outcome = Outcome::Expired;
    d.expiredNow = true;
    return true;
  } else if (st == store::ConfirmExpired) {
    TRY(tx.Close(open.ID, now));
    d.outcome = Outcome::Expired;
    return true;
  }
  return false;
}

// The check's transaction: an open confirmation of the same request, or a
// new pending one while the limits allow.
base::Error decideCheck(store::ConfirmTx& tx, const Request& req, const std::string& key, base::TimePoint now,
                        checkDecision& d) {
  d = {};
  auto open = TRY(tx.Open(key));
  if (open) {
    d.pending = fromRow(*open);
    if (TRY(decidedByOpen(tx, *open, now, d))) return {};
  }
  auto count = TRY(tx.CountPending(req.AgentSessionID, now));
  if (count.Session >= maxPerSession || count.Total >= maxTotal) {
    d.outcome = Outcome::Overloaded;
    if (!open) d.pending = {};
    return {};
  }
  std::string id = TRY(newID());
  store::Confirmation row{.ID = id,
                          .Key = key,
                          .AgentSessionID = req.AgentSessionID,
                          .Kind = req.Kind,
                          .Op = req.Op,
                          .Target = req.Target,
                          .FolderRef = req.FolderRef,
                          .Cause = req.Cause,
                          .Status = std::string(store::ConfirmPending),
                          .CreatedAt = now,
                          .ExpiresAt = now + TTL};
  TRY(tx.Insert(row));
  d.pending = Pending{.ID = id, .Req = req, .CreatedAt = now, .ExpiresAt = now + TTL};
  d.outcome = Outcome::Required;
  d.created = true;
  return {};
}

}  // namespace

CheckResult Gate::Check(const base::Context& ctx, const Request& req) {
  if (!validRequest(req)) return CheckResult{.Err = ErrInvalidRequest};
  const base::TimePoint now = utcNow(clock_);
  const std::string key = RequestKey(req);
  checkDecision d;
  base::Error err = st_->ConfirmTx(ctx, [&](store::ConfirmTx& tx) { return decideCheck(tx, req, key, now, d); });
  if (err) return CheckResult{.Err = err};
  const Outcome outcome = d.outcome;
  Pending& pending = d.pending;
  const Request& r = pending.Req;
  if (d.created) {
    log_.Info("confirm created", {{"event", "confirm_created"}, {"id", pending.ID}, {"kind", r.Kind},
                                  {"op", r.Op}, {"cause", r.Cause}, {"session", r.AgentSessionID}});
    publish(pending);
  } else if (outcome == Outcome::Allowed) {
    log_.Info("confirm used", {{"event", "confirm_used"}, {"id", pending.ID}, {"kind", r.Kind}, {"op", r.Op},
                               {"cause", r.Cause}, {"session", r.AgentSessionID}});
  } else if (d.expiredNow) {
    log_.Info("confirm expired", {{"event", "confirm_expired"}, {"id", pending.ID}, {"kind", r.Kind},
                                  {"op", r.Op}, {"session", r.AgentSessionID}});
  } else if (outcome == Outcome::Overloaded) {
    log_.Warn("confirm overloaded",
              {{"event", "confirm_overloaded"}, {"kind", req.Kind}, {"session", req.AgentSessionID}});
  }
  return CheckResult{.Outcome = outcome, .Pending = std::move(pending)};
}

base::Error Gate::Resolve(const base::Context& ctx, std::string_view id, bool approve, std::string_view by) {
  if (by.empty()) return ErrInvalidRequest;
  const base::TimePoint now = utcNow(clock_);
  // The outcome leaves the callback in result, so that a folder found gone
  // still commits its closed denial: an error from the callback would roll
  // everything back.
  base::Error result;
  bool approved = false;
  store::Confirmation row;
  base::Error err = st_->ConfirmTx(ctx, [&](store::ConfirmTx& tx) -> base::Error {
    result = {};
    approved = false;
    auto found = TRY(tx.ByID(id));
    if (!found) {
      result = ErrNotFound;
      return {};
    }
    row = *found;
    if (row.Status != store::ConfirmPending || row.ClosedAt != base::TimePoint{}) {
      result = ErrNotPending;
      return {};
    }
    if (now >= row.ExpiresAt) {
      result = ErrExpired;
      return {};
    }
    approved = approve;
    bool folderTrust = row.Kind == KindFolderTrust;
    bool trusted = false;
    if (approve && folderTrust) {
      base::Error terr = tx.TrustFolder(row.Target);
      if (base::Is(terr, store::ErrNotFound)) {
        result = ErrFolderGone;
        approved = false;
      } else if (terr) {
        return terr;
      } else {
        trusted = true;
      }
    }
    TRY(tx.SetStatus(row.ID, approved ? store::ConfirmApproved : store::ConfirmDenied, by, now));
    if (approve && folderTrust) TRY(tx.Close(row.ID, now));
    if (trusted) TRY(tx.CloseOpen(KindFolderTrust, row.FolderRef, now));
    return {};
  });
  if (err) return err;
  if (!result || base::Is(result, ErrFolderGone)) {
    log_.Info("confirm resolved", {{"event", "confirm_resolved"}, {"id", row.ID}, {"kind", row.Kind},
                                   {"op", row.Op}, {"session", row.AgentSessionID}, {"approved", approved},
                                   {"by", std::string(by)}});
  }
  return result;
}

base::Error Gate::FolderTrusted(const base::Context& ctx, std::string_view folderRef) {
  const base::TimePoint now = utcNow(clock_);
  return st_->ConfirmTx(ctx, [&](store::ConfirmTx& tx) -> base::Error {
    TRY(tx.CloseOpen(KindFolderTrust, folderRef, now));
    return {};
  });
}

base::Result<std::vector<Pending>> Gate::List(const base::Context& ctx) {
  auto rows = TRY(st_->PendingConfirmations(ctx, utcNow(clock_)));
  std::vector<Pending> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(fromRow(r));
  return out;
}

std::pair<std::shared_ptr<Queue>, std::function<void()>> Gate::Subscribe() {
  auto q = std::make_shared<Queue>(subBuffer);
  uint64_t n;
  {
    std::lock_guard lk(mu_);
    n = next_++;
    subs_[n] = q;
  }
  return {q, [this, n] {
            std::lock_guard lk(mu_);
            subs_.erase(n);
          }};
}

void Gate::publish(const Pending& p) {
  std::lock_guard lk(mu_);
  for (auto& [n, q] : subs_) {
    if (q->TrySend(p)) log_.Warn("confirm event dropped", {{"event", "confirm_dropped"}, {"id", p.ID}});
  }
}

void Gate::Sweep(const base::Context& ctx) {
  const base::TimePoint now = utcNow(clock_);
  auto swept = st_->SweepConfirmations(ctx, now, now - keepClosed);
  if (!swept) {
    log_.Warn("confirm sweep failed", {{"event", "confirm_sweep"}, {"err_kind", obs::ErrKind(swept.error())}});
    return;
  }
  for (const auto& r : swept->Expired) {
    log_.Info("confirm expired", {{"event", "confirm_expired"}, {"id", r.ID}, {"kind", r.Kind}, {"op", r.Op},
                                  {"session", r.AgentSessionID}});
  }
}

void Gate::Run(const base::Context& ctx) {
  base::Notify never;
  while (!ctx.Done()) {
    Sweep(ctx);
    auto r = base::WaitAny(ctx, sweepEvery, {never}, *clock_);
    if (!r && ctx.Done()) return;
  }
}

}  // namespace ostrel::confirm
