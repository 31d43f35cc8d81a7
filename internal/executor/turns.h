// The turn registry: per agent session, its current turn (the turn id,
// whether it runs, whether the session was stopped on this computer). One
// registry lives for the service's whole run; the service makes it, hands it
// to every runner and reads it itself.
//
//   auto turns = executor::NewTurns();
//   TRY(executor::Open(turns.get(), "s-1", "t-1"));
//   auto begun = TRY(executor::Begin(turns.get(), ctx, "s-1", "t-1"));
//   ... run the turn under begun.Ctx ...
//   begun.End();
//   base::Error stopped = executor::Check(turns.get(), "s-1");
//
// A missing registry is a null pointer: every operation below accepts it and
// answers as its comment says, so callers never test for it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/channel/client.h"

namespace ostrel::executor {

// The one refusal of a stopped or revoked session: executor error -32001
// with reason "session_stopped".
base::Error errStopped();

class Turns;

// A turn that began: its context (ended when the session is stopped) and the
// end function, which runs once however often it is called.
struct TurnBegun {
  base::Context Ctx;
  std::function<void()> End;
};

std::shared_ptr<Turns> NewTurns();
// Installs the change callback, replacing any earlier one. Null: nothing.
void SetOnChange(Turns* t, std::function<void()> onChange);
// Makes turnID the session's current turn; the stop refusal when that turn
// was stopped. Null: success.
base::Error Open(Turns* t, std::string_view sessionID, std::string_view turnID);
// Marks the turn running; a stopped turn answers base::Canceled and no end
// function. Null: ctx and an end function that does nothing.
base::Result<TurnBegun> Begin(Turns* t, const base::Context& ctx, std::string_view sessionID,
                              std::string_view turnID);
// The stop refusal for a stopped session. Null or an empty id: success.
base::Error Check(const Turns* t, std::string_view sessionID);
// The running turn's context, when it runs, is not stopped and has not
// ended. Null or an empty id: none.
std::optional<base::Context> RunningContext(const Turns* t, std::string_view sessionID);
// Stops the session (every session for an empty id): its turn's context is
// cancelled and later turns of that id are refused. The signal is raised
// once the running turns have ended. Null: a raised signal.
std::shared_ptr<qevexecutor::Signal> Stop(Turns* t, std::string_view sessionID);
// The sessions with a running turn that is not stopped. Null: none.
std::vector<std::string> Working(const Turns* t);
// Whether a device tool call of this turn may run: a session never seen, or
// its running, unstopped turn. Null: true.
bool AllowsMCP(const Turns* t, std::string_view sessionID, std::string_view turnID);
// Forgets a closed session unless its turn runs. Null: nothing.
void forget(Turns* t, std::string_view sessionID);

// Made with NewTurns (its end functions hold it weakly).
class Turns : public std::enable_shared_from_this<Turns> {
 public:
  Turns() = default;
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

 private:
  friend std::shared_ptr<Turns> NewTurns();
  friend void SetOnChange(Turns*, std::function<void()>);
  friend base::Error Open(Turns*, std::string_view, std::string_view);
  friend base::Result<TurnBegun> Begin(Turns*, const base::Context&, std::string_view, std::string_view);
  friend base::Error Check(const Turns*, std::string_view);
  friend std::optional<base::Context> RunningContext(const Turns*, std::string_view);
  friend std::shared_ptr<qevexecutor::Signal> Stop(Turns*, std::string_view);
  friend std::vector<std::string> Working(const Turns*);
  friend bool AllowsMCP(const Turns*, std::string_view, std::string_view);
  friend void forget(Turns*, std::string_view);

  struct Rec {
    std::string id;
    bool stopped = false;
    bool running = false;
    base::Context ctx;
    base::CancelFunc cancel;
    std::shared_ptr<qevexecutor::Signal> done;
    uint64_t run = 0;  // which Begin the running values belong to
  };
  // Calls the change callback, read under the mutex, outside it.
  void changed() EXCLUDES(mu_);

  mutable base::Mutex mu_;
  std::map<std::string, Rec, std::less<>> recs_ GUARDED_BY(mu_);
  std::function<void()> onChange_ GUARDED_BY(mu_);
  uint64_t runs_ GUARDED_BY(mu_) = 0;
  // Stop's waiting tasks; they end with the registry.
  base::TaskGroup waiters_;
};

}  // namespace ostrel::executor
