#include "internal/service/account/keeper_loop.h"

#include "base/backoff.h"

namespace ostrel::service {

void RunKeeperLoop(const base::Context& ctx, base::Notify& kick, const KeeperLoopOptions& o,
                   const std::function<base::Result<base::Duration>(const base::Context&)>& once) {
  base::Clock& clock = o.Clock ? *o.Clock : base::RealClock();
  base::Backoff retry(base::BackoffOptions{.Base = o.RetryMin, .Max = o.RetryMax});
  base::Duration wait{0};
  for (;;) {
    if (wait <= base::Duration::zero()) {
      (void)kick.TryTake();
      if (ctx.Done()) return;
    } else {
      base::Timer t(wait, clock);
      auto r = base::WaitAny(ctx, {kick, t});
      if (!r || ctx.Done()) return;
    }
    auto got = once(ctx);
    if (ctx.Done()) return;
    if (got) {
      wait = *got;
      retry.Reset();
    } else {
      wait = retry.Failed();
    }
  }
}

}  // namespace ostrel::service
