// A scope-exit guard: runs its action when the scope ends, on every way out,
// unless it was cancelled. It replaces the one-off guard structs that undo a
// half-done step (close a descriptor, remove a temporary file, restore a
// flag).
//
//   int fd = ::open(...);
//   base::Cleanup closeFd([&] { ::close(fd); });
//   ...
//   closeFd.Cancel();  // ownership passed on: nothing to undo
#pragma once

#include <type_traits>
#include <utility>

namespace base {

template <class F>
class [[nodiscard]] Cleanup {
  static_assert(std::is_invocable_r_v<void, F&>, "a cleanup takes no arguments");

 public:
  explicit Cleanup(F fn) : fn_(std::move(fn)) {}
  Cleanup(Cleanup&& other) noexcept : fn_(std::move(other.fn_)), armed_(std::exchange(other.armed_, false)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  Cleanup& operator=(Cleanup&&) = delete;
  ~Cleanup() {
    if (armed_) fn_();
  }

  // Nothing runs at the end of the scope.
  void Cancel() && { armed_ = false; }
  void Cancel() & { armed_ = false; }
  // Runs the action now, once.
  void Run() {
    if (std::exchange(armed_, false)) fn_();
  }

 private:
  F fn_;
  bool armed_ = true;
};

template <class F>
Cleanup(F) -> Cleanup<F>;

}  // namespace base
