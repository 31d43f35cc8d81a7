// The worker loop the model and intranet keepers share.
#pragma once

#include <functional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace ostrel::service {

struct KeeperLoopOptions {
  // The first wait after a failure, doubled per failure in a row up to
  // RetryMax.
  base::Duration RetryMin{0};
  base::Duration RetryMax{0};
  base::Clock* Clock = nullptr;  // nullptr: the real clock
};

// One try at once, then the next after the wait a successful try returns,
// or after the back-off when it failed; a success starts the back-off
// over. A kick cuts a wait short; one that comes while the try runs is
// kept for the next wait, one left over when no wait is due is dropped.
// Returns when ctx ends.
void RunKeeperLoop(const base::Context& ctx, base::Notify& kick, const KeeperLoopOptions& o,
                   const std::function<base::Result<base::Duration>(const base::Context&)>& once);

}  // namespace ostrel::service
