// Questions put to the person at the computer (confirmations) and their
// answers. The confirmation gate owns the rules; the store gives it one
// write transaction (RunConfirmTx) in which to read, decide and write
// atomically, the list of pending questions and the periodic sweep.
//
//   std::string id;  // the gate's own outcome travels in its own variables
//   TRY(store::RunConfirmTx(*db, ctx, [&](store::ConfirmTx& tx) -> base::Error {
//     auto open = TRY(tx.Open(key));
//     if (open) { id = open->ID; return {}; }
//     return tx.Insert(row);
//   }));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/store/db.h"

namespace ostrel::store {

// Statuses.
inline constexpr std::string_view ConfirmPending = "pending";
inline constexpr std::string_view ConfirmApproved = "approved";
inline constexpr std::string_view ConfirmDenied = "denied";
inline constexpr std::string_view ConfirmExpired = "expired";

struct Confirmation {
  std::string ID;
  std::string Key;             // identity of the request; one open row per key
  std::string AgentSessionID;
  std::string Kind;            // "folder_trust", "path_access", ...
  std::string Op;
  std::string Target;
  std::string FolderRef;
  std::string Cause;
  std::string Status;          // one of the statuses above
  base::TimePoint CreatedAt;
  base::TimePoint ExpiresAt;   // from this time on the row is no longer pending
  base::TimePoint DecidedAt;   // zero when not answered
  base::TimePoint ClosedAt;    // zero while open
  std::string DecidedBy;       // empty when not answered

  friend bool operator==(const Confirmation&, const Confirmation&) = default;
};

// Open, unexpired pending questions at a time.
struct PendingCount {
  int64_t Session = 0;  // of the session asked about
  int64_t Total = 0;
};

// What a sweep did.
struct ConfirmationSweep {
  std::vector<Confirmation> Expired;  // as read, status still "pending"
  int64_t Purged = 0;
};

class Tx;

// The transaction handed to the callback of RunConfirmTx. It is valid only
// inside the callback. The store's lock is held for the whole callback: use
// this and nothing else of the store from there (another DB call would wait
// for itself).
//
// Statement failures come back as they are (not yet store errors); they
// abort nothing by themselves. Whatever error the callback returns rolls the
// whole transaction back and reaches RunConfirmTx's caller mapped (a second
// open row for a key becomes ErrConflict).
class ConfirmTx {
 public:
  ConfirmTx(const ConfirmTx&) = delete;
  ConfirmTx& operator=(const ConfirmTx&) = delete;

  const base::Context& context() const { return ctx_; }

  // The open row with that key; nullopt when none.
  base::Result<std::optional<Confirmation>> Open(std::string_view key);
  // The row with that id, open or closed; nullopt when none.
  base::Result<std::optional<Confirmation>> ByID(std::string_view id);
  // Inserts an open row (decided and closed times and the decider empty).
  base::Error Insert(const Confirmation& c);
  // With a time: status, decided time and decider. With the zero time: the
  // status alone. An unknown id changes nothing.
  base::Error SetStatus(std::string_view id, std::string_view status, std::string_view decidedBy,
                        base::TimePoint at);
  // Closes the row. An unknown id changes nothing. The zero time is refused.
  base::Error Close(std::string_view id, base::TimePoint at);
  // Pending, open rows that have not expired at now.
  base::Result<PendingCount> CountPending(std::string_view agentSessionID, base::TimePoint now);
  // Closes every open row of that kind and folder, whatever its status;
  // answers how many.
  base::Result<int64_t> CloseOpen(std::string_view kind, std::string_view folderRef, base::TimePoint at);
  // Trusts the folder when it is active and its trust is not "revoked";
  // ErrNotFound when no folder qualifies.
  base::Error TrustFolder(std::string_view ref);

 private:
  friend base::Error RunConfirmTx(DB& db, const base::Context& ctx,
                                  const std::function<base::Error(ConfirmTx&)>& fn);
  ConfirmTx(const base::Context& ctx, Tx& tx) : ctx_(ctx), tx_(tx) {}
  const base::Context& ctx_;
  Tx& tx_;
};

// ---- Operations (confirmations.cc) ----

// Runs fn in one write transaction: committed when fn succeeds, rolled
// back entirely when it fails (its error is answered mapped). fn must use
// only the ConfirmTx it is given.
base::Error RunConfirmTx(DB& db, const base::Context& ctx,
                         const std::function<base::Error(store::ConfirmTx&)>& fn);
// Pending, open rows not yet expired at now, oldest first.
base::Result<std::vector<Confirmation>> PendingConfirmations(DB& db, const base::Context& ctx, base::TimePoint now);
// Expires the pending rows due at now and deletes the rows whose closed,
// else decided, else expiry time is before purgeBefore.
base::Result<ConfirmationSweep> SweepConfirmations(DB& db, const base::Context& ctx, base::TimePoint now,
                                                   base::TimePoint purgeBefore);

}  // namespace ostrel::store
