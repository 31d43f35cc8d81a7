// Cancellation contexts: a tree of tasks shares cancellation, a deadline and values.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace base {

namespace detail {
struct CancelNode;
struct ValueNode;
}  // namespace detail

// Removes an OnDone callback when destroyed or stopped.
class [[nodiscard]] Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<detail::CancelNode> node, uint64_t id) : node_(std::move(node)), id_(id) {}
  Registration(Registration&& o) noexcept : node_(std::move(o.node_)), id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Stop(); }
  // True when the callback was still registered (it will now never run).
  bool Stop();
  // Keep the callback registered for the context's whole life.
  void Detach() { id_ = 0; node_.reset(); }

 private:
  std::weak_ptr<detail::CancelNode> node_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The same as Background().
  Context() = default;
  static Context Background() { return Context(); }

  bool Done() const;
  // False for a context nothing can end (Background and its values): a
  // wait under it needs no watch for its end.
  bool CanEnd() const { return cancel_ != nullptr; }
  // Canceled or DeadlineExceeded (or the cause given to the cancel) once
  // done; success before.
  Error Err() const;
  std::optional<TimePoint> Deadline() const;
  // Waits d on clock; false when the context ended first.
  bool Sleep(Duration d, Clock& clock = RealClock()) const;
  // Runs fn once when the context ends: at once, on this thread, when it
  // already has; else on the thread that ends it. fn must not block.
  Registration OnDone(std::function<void()> fn) const;
  // The nearest value of type T stored with WithValue, or nullptr.
  template <class T>
  const T* Value() const {
    return static_cast<const T*>(lookup(typeid(T)));
  }

 private:
  friend struct ContextAccess;
  const void* lookup(std::type_index key) const;
  std::shared_ptr<detail::CancelNode> cancel_;
  std::shared_ptr<const detail::ValueNode> values_;
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Like WithCancel; the cancel function takes the error Err() then reports.
std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
// The nearer of the parent's deadline and the own one wins.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline,
                                            Clock& clock = RealClock());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d, Clock& clock = RealClock());
// Keeps the parent's values, drops its cancellation and deadline.
Context WithoutCancel(const Context& parent);

Context WithValueErased(const Context& parent, std::type_index key, std::shared_ptr<const void> value);
template <class T>
Context WithValue(const Context& parent, T value) {
  return WithValueErased(parent, typeid(T), std::make_shared<const T>(std::move(value)));
}

}  // namespace base
