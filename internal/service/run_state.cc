#include "internal/service/run_state.h"

#include <unistd.h>

#include "base/context.h"
#include "internal/executor/turns.h"
#include "internal/store/db.h"
#include "internal/store/processes.h"

namespace ostrel::service {

RunState::RunState(std::string version, std::shared_ptr<store::DB> db, base::Clock& clock,
                   base::Duration processCountLimit)
    : version_(std::move(version)),
      started_(clock.Now()),
      db_(std::move(db)),
      clock_(clock),
      countLimit_(processCountLimit),
      connection_(ConnDisconnected),
      credential_(CredMissing) {}

void RunState::setConnection(std::string_view s) {
  {
    std::lock_guard lk(mu_);
    connection_ = std::string(s);
  }
  changed_.Signal();
}

void RunState::setCredential(std::string_view s) {
  {
    std::lock_guard lk(mu_);
    credential_ = std::string(s);
  }
  changed_.Signal();
}

void RunState::setBrain(const brain::Status& s) {
  {
    std::lock_guard lk(mu_);
    brain_ = s;
  }
  changed_.Signal();
}

void RunState::setPending(const std::vector<std::string>& reasons) {
  {
    std::lock_guard lk(mu_);
    if (pending_ == reasons) return;
    pending_ = reasons;
  }
  changed_.Signal();
}

bool RunState::hasPending(std::string_view reason) {
  std::lock_guard lk(mu_);
  for (const auto& r : pending_)
    if (r == reason) return true;
  return false;
}

brain::Status RunState::brainStatus() {
  std::lock_guard lk(mu_);
  return brain_;
}

void RunState::update() { changed_.Signal(); }

void RunState::setTurns(std::shared_ptr<executor::Turns> turns) {
  std::lock_guard lk(mu_);
  turns_ = std::move(turns);
}

std::string RunState::connection() {
  std::lock_guard lk(mu_);
  return connection_;
}

std::string RunState::credential() {
  std::lock_guard lk(mu_);
  return credential_;
}

int64_t RunState::PID() const { return ::getpid(); }

Status RunState::Snapshot() {
  Status st;
  std::shared_ptr<executor::Turns> turns;
  {
    std::lock_guard lk(mu_);
    st.Version = version_;
    st.PID = PID();
    st.StartedAt = started_;
    st.Connection = connection_;
    st.Credential = credential_;
    st.Brain = brain_;
    st.Brain.Registered = !brain_.Harness.empty() && connection_ == "registered";
    st.Brain.PendingReconnect = pending_;
    turns = turns_;
  }
  // The counts read the registry and the database, never under mu_.
  st.Brain.TurnsRunning = static_cast<int64_t>(executor::Working(turns.get()).size());
  if (db_) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), countLimit_, clock_);
    auto rows = store::ListLiveProcesses(*db_, ctx);
    cancel();
    if (rows) st.Processes = static_cast<int64_t>(rows->size());
  }
  return st;
}

}  // namespace ostrel::service
