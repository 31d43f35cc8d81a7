#include "native/computeruse/viewer_lane.h"

#include <atomic>

#include "native/computeruse/ComputerUseCore/command.h"
#include "native/computeruse/roles.h"

namespace cuhelper {

void Out::Line(std::string_view line) {
  std::lock_guard lk(mu_);
  WriteAll(fd_, line);
}

void Out::JSON(const base::json::Value& v) { Line(cucore::JsonLine(v)); }

double UptimeOf(base::Clock& clock) {
  return std::chrono::duration<double>(clock.Now().time_since_epoch()).count();
}

int64_t WallMS(base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
}

cucore::Viewing ViewerState::Viewing(double uptime) {
  std::lock_guard lk(mu_);
  if (!name_) return cucore::viewing::Waiting{};
  if (uptime - lastInput_ < cucore::ControlRecent) return cucore::viewing::Controlling{*name_};
  return cucore::viewing::Watching{*name_};
}

void ViewerState::Clear() {
  std::lock_guard lk(mu_);
  name_.reset();
  lastInput_ = 0;
}

void ViewerState::SetName(std::string name) {
  std::lock_guard lk(mu_);
  name_ = std::move(name);
}

void ViewerState::Touch(double uptime) {
  std::lock_guard lk(mu_);
  lastInput_ = uptime;
}

// One suspended Send. Whoever takes it out of pending resumes it, once.
struct InputLane::Waiter {
  base::Mutex Mu;
  base::CondVar CV;
  std::optional<InputAnswer> Answer GUARDED_BY(Mu);
  std::atomic<uint64_t> Timer{0};  // armed before anyone can answer

  void Resume(InputAnswer a) {
    std::lock_guard lk(Mu);
    Answer = std::move(a);
    CV.Signal();
  }
  InputAnswer Wait() {
    std::lock_guard lk(Mu);
    while (!Answer) CV.Wait(Mu);
    return *Answer;
  }
};

std::shared_ptr<InputLane> InputLane::Create(std::shared_ptr<Out> out, int errFd, std::shared_ptr<ViewerState> viewer,
                                             base::Clock& clock) {
  return std::shared_ptr<InputLane>(new InputLane(std::move(out), errFd, std::move(viewer), clock));
}

InputAnswer InputLane::Send(const std::string& identity, const cucore::ViewerInput& input, cucore::FrameSize size) {
  auto w = std::make_shared<Waiter>();
  std::string id;
  {
    std::lock_guard lk(mu_);
    if (pending_.size() >= MaxPendingInputs) return {};
    id = "i" + std::to_string(++seq_);
    pending_[id] = w;
  }
  // The expiry is armed before the line goes out, so an answer that comes
  // at once finds the timer to cancel. It holds the lane weakly: a lane
  // gone has nobody left to tell.
  w->Timer = clock_.Schedule(InputAnswerWait, [weak = weak_from_this(), id] {
    if (auto lane = weak.lock()) lane->expire(id);
  });
  out_->Line(cucore::ScreenInputLine(cucore::ScreenInputFor(id, identity, input, size)));
  return w->Wait();
}

void InputLane::Answer(const cucore::hostline::InputResult& r) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(r.ID);
    if (it == pending_.end()) return;
    w = std::move(it->second);
    pending_.erase(it);
  }
  if (r.OK) viewer_->Touch(UptimeOf(clock_));
  clock_.Cancel(w->Timer);
  w->Resume({r.OK, r.Code});
}

void InputLane::expire(const std::string& id) {
  std::shared_ptr<Waiter> w;
  size_t left = 0;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    w = std::move(it->second);
    pending_.erase(it);
    left = pending_.size();
  }
  WriteAll(errFd_, InputTimeoutMessage);
  out_->JSON(cucore::ToJSON(cucore::InputTimeoutLine{
      .WaitedMS = std::chrono::duration_cast<std::chrono::milliseconds>(InputAnswerWait).count(),
      .Pending = int64_t(left)}));
  w->Resume({});
}

void InputLane::FailAll() {
  std::map<std::string, std::shared_ptr<Waiter>> taken;
  {
    std::lock_guard lk(mu_);
    taken.swap(pending_);
  }
  for (auto& [id, w] : taken) {
    clock_.Cancel(w->Timer);
    w->Resume({});
  }
}

size_t InputLane::Pending() {
  std::lock_guard lk(mu_);
  return pending_.size();
}

cucore::ViewingText StatusItem::texts() {
  auto lang = cucore::PickLanguage(languages_ ? languages_() : std::vector<std::string>{});
  return cucore::ViewingTextFor(viewer_->Viewing(uptime_()), lang);
}

void StatusItem::Show(bool on) {
  if (!on) {
    if (item_) bar_->Remove(item_);
    item_.reset();
    return;
  }
  if (item_) return;
  auto t = texts();
  auto view = std::make_shared<media::StatusItemView>();
  view->Image = StatusImage;
  view->AccessibilityDescription = t.Status;
  view->ToolTip = t.Status;
  std::weak_ptr<Actions> acts = actions_;
  view->Menu = {
      {.Title = t.Status},
      {.Separator = true},
      {.Title = t.StopOnce,
       .Action = [acts] {
         if (auto a = acts.lock(); a && a->Stop) a->Stop();
       }},
      {.Title = t.TurnOff,
       .Action = [acts] {
         if (auto a = acts.lock(); a && a->TurnOff) a->TurnOff();
       }},
  };
  item_ = bar_->Add(std::move(view));
}

void StatusItem::Refresh() {
  if (!item_ || item_->Menu.empty()) return;
  auto t = texts();
  if (item_->Menu.front().Title == t.Status) return;
  bar_->Update(item_, [&](media::StatusItemView& v) {
    v.Menu.front().Title = t.Status;
    v.ToolTip = t.Status;
  });
}

}  // namespace cuhelper
