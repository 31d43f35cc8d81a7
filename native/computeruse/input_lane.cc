#include "native/computeruse/input_lane.h"

#include <unistd.h>

#include <cerrno>

#include "base/mutex.h"
#include "base/task_group.h"
#include "native/computeruse/main_queue.h"

namespace cuhelper {

namespace {

constexpr base::Duration IdleTick = std::chrono::seconds(1);

// What the reading thread and the idle ticks share. The clock's callback
// and the queued ticks hold it, so it outlives both.
struct Lane {
  base::Mutex Mu;
  cucore::InputState State GUARDED_BY(Mu);
  base::TimePoint LastLine GUARDED_BY(Mu);
  bool Released GUARDED_BY(Mu) = true;
  bool Ended GUARDED_BY(Mu) = false;
  uint64_t Timer GUARDED_BY(Mu) = 0;
  std::shared_ptr<InputPoster> Poster;
  base::Clock* Clock = nullptr;
  std::shared_ptr<MainQueue> Ticks = std::make_shared<MainQueue>();

  // Every release; one that cannot be created is skipped.
  void releaseLocked() REQUIRES(Mu) {
    for (const auto& p : State.ReleaseAll()) (void)Poster->Post(p);
    Released = true;
  }

  // The next tick is armed once this one has run, so a test that sees it
  // armed knows the previous tick is done.
  void armLocked(const std::shared_ptr<Lane>& self) REQUIRES(Mu) {
    Timer = Clock->Schedule(IdleTick, [self] { self->Ticks->Post([self] { self->tick(self); }); });
  }

  void tick(const std::shared_ptr<Lane>& self) {
    std::lock_guard lk(Mu);
    if (Ended) return;
    if (!Released && Clock->Now() - LastLine >= cucore::IdleRelease) releaseLocked();
    armLocked(self);
  }

  // One decoded line; true when it was applied.
  bool handle(const cucore::InputEvent& ev) {
    std::lock_guard lk(Mu);
    LastLine = Clock->Now();
    if (ev.Type == "release_all") {
      releaseLocked();
      return true;
    }
    auto posts = State.Apply(ev, Poster->MainDisplayBounds());
    if (!posts) return false;
    Released = false;
    for (const auto& p : *posts) {
      // The rest of this event is dropped; the state counts it as done, so
      // a later release still lets go of it.
      if (!Poster->Post(p)) return false;
    }
    return true;
  }

  void end() {
    std::lock_guard lk(Mu);
    Ended = true;
    Clock->Cancel(Timer);
    releaseLocked();
  }
};

void reply(int fd, bool ok) { WriteAll(fd, cucore::JsonLine(cucore::ToJSON(cucore::InputReply{ok}))); }

// The answer to one line.
bool answer(Lane& lane, const cucore::LineCutter::Line& line) {
  if (line.TooLong) return false;
  try {
    auto ev = cucore::ParseInputEvent(line.Text);
    if (!ev) return false;
    return lane.handle(*ev);
  } catch (const std::exception&) {
    return false;  // a line that cannot be handled ends only its own exchange
  }
}

}  // namespace

int32_t RunInput(Env& env) {
  if (!env.P.Probe->AccessibilityTrusted() || !env.P.Poster) {
    reply(env.Stdout, false);
    return cucore::ExitFailed;
  }
  reply(env.Stdout, true);
  auto lane = std::make_shared<Lane>();
  lane->Poster = env.P.Poster;
  lane->Clock = env.Clock;
  {
    std::lock_guard lk(lane->Mu);
    lane->LastLine = env.Clock->Now();
    lane->armLocked(lane);
  }
  base::TaskGroup ticker;  // the idle ticks run here, apart from the reading
  if (auto err = ticker.Go([q = lane->Ticks](const base::Context&) { q->RunUntilStopped(); })) {
    lane->end();
    return cucore::ExitFailed;
  }

  cucore::LineCutter cutter(cucore::MaxInputLine);
  std::string buf(64 << 10, '\0');
  bool open = true;
  while (open) {
    ssize_t n = ::read(env.Stdin, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      cutter.Feed(std::string_view(buf.data(), size_t(n)));
    } else {
      cutter.Close();  // end of input (a read error ends it too)
      open = false;
    }
    // One line at a time, in order, each answered before the next is taken.
    while (auto line = cutter.Next()) reply(env.Stdout, answer(*lane, *line));
  }
  lane->end();
  lane->Ticks->Stop();
  ticker.Wait();
  return cucore::ExitOK;
}

}  // namespace cuhelper
