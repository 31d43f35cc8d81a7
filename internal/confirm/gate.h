// The confirmation gate: questions put to the person at the computer before
// an agent session runs commands in an untrusted folder or reaches a path
// outside its rules. Every question is a row of the state database, and
// every check, decision and folder-trust change is one write transaction, so
// the database serialises them; the gate keeps only its subscribers.
//
//   confirm::DBStore st(db.get());
//   auto gate = confirm::Gate::New(&st, &clock, &log);
//   auto [outcome, pending, err] = gate->Check(ctx, req);   // Required: ask the person
//   gate->Resolve(ctx, pending.ID, true, "desktop");
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "internal/obs/log.h"
#include "internal/store/confirmations.h"

namespace ostrel::store {
class DB;
}

namespace ostrel::confirm {

inline const base::Error ErrNotFound = base::New("confirm: not found");
inline const base::Error ErrNotPending = base::New("confirm: not pending");
inline const base::Error ErrExpired = base::New("confirm: expired");
inline const base::Error ErrFolderGone = base::New("confirm: folder is gone");
inline const base::Error ErrInvalidRequest = base::New("confirm: invalid request");

inline constexpr std::string_view KindFolderTrust = "folder_trust";
inline constexpr std::string_view KindPathAccess = "path_access";
inline constexpr std::string_view OpRun = "run";
inline constexpr std::string_view OpRead = "read";
inline constexpr std::string_view OpWrite = "write";

inline constexpr base::Duration TTL = std::chrono::minutes(10);
inline constexpr int64_t maxPerSession = 20;
inline constexpr int64_t maxTotal = 100;
inline constexpr size_t subBuffer = 16;
inline constexpr base::Duration sweepEvery = std::chrono::seconds(30);
inline constexpr base::Duration keepClosed = std::chrono::hours(24);
inline constexpr size_t maxTarget = 4096;
inline constexpr size_t maxCause = 64;

// The pattern of a confirmation id.
inline constexpr std::string_view IDPattern = "^cfm_[a-z2-7]{26}$";
// Whether id has the form of a confirmation id.
bool ValidID(std::string_view id);

// The question asked.
struct Request {
  std::string AgentSessionID;
  std::string ProcessID;  // not stored
  std::string Kind;       // KindFolderTrust or KindPathAccess
  std::string Op;         // "run", "read" or "write"
  std::string Target;
  std::string FolderRef;
  std::string Cause;
};

// The lower-case hex SHA-256 of Kind, AgentSessionID, Op and Target, each
// followed by a zero byte.
std::string RequestKey(const Request& r);

// A confirmation as callers see it.
struct Pending {
  std::string ID;
  Request Req;
  base::TimePoint CreatedAt;
  base::TimePoint ExpiresAt;
};

enum class Outcome : int { Allowed = 1, Required = 2, Denied = 3, Expired = 4, Overloaded = 5 };
// "allowed", …, "invalid" for any other value.
std::string_view String(Outcome o);

struct CheckResult {
  confirm::Outcome Outcome{};  // 0 with an error
  confirm::Pending Pending;
  base::Error Err;
};

// What the gate needs of the state database.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Error ConfirmTx(const base::Context& ctx, const std::function<base::Error(store::ConfirmTx&)>& fn) = 0;
  virtual base::Result<std::vector<store::Confirmation>> PendingConfirmations(const base::Context& ctx,
                                                                              base::TimePoint now) = 0;
  virtual base::Result<store::ConfirmationSweep> SweepConfirmations(const base::Context& ctx, base::TimePoint now,
                                                                    base::TimePoint purgeBefore) = 0;
};

// The state database as the gate's Store.
class DBStore final : public Store {
 public:
  explicit DBStore(store::DB* db) : db_(db) {}
  base::Error ConfirmTx(const base::Context& ctx, const std::function<base::Error(store::ConfirmTx&)>& fn) override;
  base::Result<std::vector<store::Confirmation>> PendingConfirmations(const base::Context& ctx,
                                                                      base::TimePoint now) override;
  base::Result<store::ConfirmationSweep> SweepConfirmations(const base::Context& ctx, base::TimePoint now,
                                                            base::TimePoint purgeBefore) override;

 private:
  store::DB* db_;
};

using Queue = base::Chan<Pending>;

class Gate {
 public:
  // st must outlive the gate; clock nullptr is the real clock, log nullptr
  // discards.
  static std::unique_ptr<Gate> New(Store* st, base::Clock* clock = nullptr, const obs::Logger* log = nullptr);

  CheckResult Check(const base::Context& ctx, const Request& req);
  // approve true for an approval; by names who decided.
  base::Error Resolve(const base::Context& ctx, std::string_view id, bool approve, std::string_view by);
  base::Error FolderTrusted(const base::Context& ctx, std::string_view folderRef);
  base::Result<std::vector<Pending>> List(const base::Context& ctx);
  // A queue of the new confirmations and the function that ends the
  // subscription (again: nothing). The queue is never closed.
  std::pair<std::shared_ptr<Queue>, std::function<void()>> Subscribe() EXCLUDES(mu_);
  // One sweep now.
  void Sweep(const base::Context& ctx);
  // Sweeps at once, then every 30 s, until ctx ends.
  void Run(const base::Context& ctx);

 private:
  Gate(Store* st, base::Clock* clock, obs::Logger log);
  void publish(const Pending& p) EXCLUDES(mu_);

  Store* st_;
  base::Clock* clock_;
  obs::Logger log_;
  base::Mutex mu_;
  std::map<uint64_t, std::shared_ptr<Queue>> subs_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 0;
};

}  // namespace ostrel::confirm
