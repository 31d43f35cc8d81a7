// The session-call gate's bookkeeping: the calls of each agent session that
// run now (so that a revocation can cancel them and wait for them) and the
// per-session file-commit lock (so that a revocation and a file write of the
// session never cross).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/channel/client.h"

namespace ostrel::executor {

// A session call that the gate let through: its context (cancelled by a
// revocation) and the release, called once when the work has ended.
struct SessionCall {
  base::Context Ctx;
  std::function<void()> Release;
};

struct SessionCalls {
  struct Call {
    base::CancelFunc cancel;
    std::shared_ptr<qevexecutor::Signal> done = std::make_shared<qevexecutor::Signal>();
  };

  // Cancels every call of the session and answers them; each stays
  // registered until it releases itself.
  std::vector<std::shared_ptr<Call>> cancel(std::string_view sessionID) EXCLUDES(mu);
  // Runs fn holding the session's file-commit lock. A waiter gives up when
  // ctx ends (its error), and wakes when the holder's commit ends.
  base::Error withFileLock(const base::Context& ctx, const std::string& sessionID,
                           const std::function<base::Error()>& fn) EXCLUDES(mu);

  // Held across the gate's database check, so that a revocation either sees
  // a new call registered or the call sees the revocation.
  base::Mutex mu;
  std::map<std::string, std::map<uint64_t, std::shared_ptr<Call>>, std::less<>> byID GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<qevexecutor::Signal>, std::less<>> fileCommits GUARDED_BY(mu);
  uint64_t last GUARDED_BY(mu) = 0;
};

}  // namespace ostrel::executor
