#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace base {

namespace detail {

struct CancelNode : std::enable_shared_from_this<CancelNode> {
  std::atomic<bool> done{false};
  std::mutex mu;
  Error err;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::optional<TimePoint> deadline;
  Registration parentReg;
  Clock* timerClock = nullptr;
  uint64_t timerId = 0;

  void cancel(Error cause) {
    std::map<uint64_t, std::function<void()>> run;
    Registration reg;
    Clock* clock;
    uint64_t timer;
    {
      std::lock_guard lk(mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = std::move(cause);
      done.store(true, std::memory_order_release);
      run.swap(callbacks);
      reg = std::move(parentReg);
      clock = timerClock;
      timer = timerId;
    }
    if (clock && timer) clock->Cancel(timer);
    reg.Stop();
    for (auto& [id, fn] : run) fn();
  }
};

struct ValueNode {
  std::shared_ptr<const ValueNode> parent;
  std::type_index key;
  std::shared_ptr<const void> value;
};

}  // namespace detail

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Stop();
    node_ = std::move(o.node_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

bool Registration::Stop() {
  if (id_ == 0) return false;
  auto node = node_.lock();
  uint64_t id = std::exchange(id_, 0);
  node_.reset();
  if (!node) return false;
  std::lock_guard lk(node->mu);
  return node->callbacks.erase(id) > 0;
}

bool Context::Done() const { return cancel_ && cancel_->done.load(std::memory_order_acquire); }

Error Context::Err() const {
  if (!cancel_ || !cancel_->done.load(std::memory_order_acquire)) return Error();
  std::lock_guard lk(cancel_->mu);
  return cancel_->err;
}

std::optional<TimePoint> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  return cancel_->deadline;  // fixed at creation
}

Registration Context::OnDone(std::function<void()> fn) const {
  if (!cancel_) return Registration();
  {
    std::lock_guard lk(cancel_->mu);
    if (!cancel_->done.load(std::memory_order_relaxed)) {
      uint64_t id = cancel_->nextId++;
      cancel_->callbacks.emplace(id, std::move(fn));
      return Registration(cancel_, id);
    }
  }
  fn();
  return Registration();
}

bool Context::Sleep(Duration d, Clock& clock) const {
  if (Done()) return false;
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    void wake() {
      {
        std::lock_guard lk(mu);
        fired = true;
      }
      cv.notify_all();
    }
  };
  auto w = std::make_shared<Wait>();
  auto reg = OnDone([w] { w->wake(); });
  uint64_t timer = clock.Schedule(d, [w] { w->wake(); });
  {
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->fired; });
  }
  clock.Cancel(timer);
  reg.Stop();
  return !Done();
}

const void* Context::lookup(std::type_index key) const {
  for (auto* v = values_.get(); v; v = v->parent.get()) {
    if (v->key == key) return v->value.get();
  }
  return nullptr;
}

struct ContextAccess {
  static Context make(std::shared_ptr<detail::CancelNode> c, std::shared_ptr<const detail::ValueNode> v) {
    Context ctx;
    ctx.cancel_ = std::move(c);
    ctx.values_ = std::move(v);
    return ctx;
  }
  static const std::shared_ptr<detail::CancelNode>& cancel(const Context& c) { return c.cancel_; }
  static const std::shared_ptr<const detail::ValueNode>& values(const Context& c) { return c.values_; }

  static std::shared_ptr<detail::CancelNode> child(const Context& parent, std::optional<TimePoint> deadline) {
    auto node = std::make_shared<detail::CancelNode>();
    auto& p = parent.cancel_;
    node->deadline = deadline;
    if (p) {
      if (p->deadline && (!deadline || *p->deadline < *deadline)) node->deadline = p->deadline;
      std::weak_ptr<detail::CancelNode> weak = node;
      // Runs while the parent is being cancelled, so the parent is alive.
      detail::CancelNode* praw = p.get();
      auto reg = parent.OnDone([weak, praw] {
        Error cause;
        {
          std::lock_guard lk(praw->mu);
          cause = praw->err;
        }
        if (auto n = weak.lock()) n->cancel(std::move(cause));
      });
      std::lock_guard lk(node->mu);
      node->parentReg = std::move(reg);
    }
    return node;
  }
};

namespace {
std::pair<Context, CancelFunc> withCancelNode(const Context& parent, std::shared_ptr<detail::CancelNode> node) {
  std::weak_ptr<detail::CancelNode> weak = node;
  auto ctx = ContextAccess::make(std::move(node), ContextAccess::values(parent));
  return {ctx, [weak] {
            if (auto n = weak.lock()) n->cancel(Canceled);
          }};
}
}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return withCancelNode(parent, ContextAccess::child(parent, std::nullopt));
}

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  auto node = ContextAccess::child(parent, std::nullopt);
  std::weak_ptr<detail::CancelNode> weak = node;
  auto ctx = ContextAccess::make(std::move(node), ContextAccess::values(parent));
  return {ctx, [weak](Error cause) {
            if (!cause) cause = Canceled;
            if (auto n = weak.lock()) n->cancel(std::move(cause));
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline, Clock& clock) {
  auto node = ContextAccess::child(parent, deadline);
  const bool own = node->deadline == deadline;
  auto remaining = deadline - clock.Now();
  if (own && !node->done.load()) {
    if (remaining <= Duration::zero()) {
      node->cancel(DeadlineExceeded);
    } else {
      std::weak_ptr<detail::CancelNode> weak = node;
      uint64_t id = clock.Schedule(remaining, [weak] {
        if (auto n = weak.lock()) n->cancel(DeadlineExceeded);
      });
      bool cancelNow = false;
      {
        std::lock_guard lk(node->mu);
        if (node->done.load()) {
          cancelNow = true;
        } else {
          node->timerClock = &clock;
          node->timerId = id;
        }
      }
      if (cancelNow) clock.Cancel(id);
    }
  }
  return withCancelNode(parent, std::move(node));
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d, Clock& clock) {
  return WithDeadline(parent, AddSaturating(clock.Now(), d), clock);
}

Context WithoutCancel(const Context& parent) {
  return ContextAccess::make(nullptr, ContextAccess::values(parent));
}

Context WithValueErased(const Context& parent, std::type_index key, std::shared_ptr<const void> value) {
  auto v = std::make_shared<const detail::ValueNode>(
      detail::ValueNode{ContextAccess::values(parent), key, std::move(value)});
  return ContextAccess::make(ContextAccess::cancel(parent), std::move(v));
}

}  // namespace base
