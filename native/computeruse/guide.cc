#include "native/computeruse/guide.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/context.h"
#include "base/task_group.h"

namespace cuhelper {

using cucore::Permission;

bool OpenPermissionSettings(Permission p, SettingsOpener& opener) {
  std::string_view url = cucore::SettingsURL(p);
  // An address that does not parse is never handed on: the scheme and the
  // rest must both be there.
  if (url.find(':') == std::string_view::npos || url.starts_with(":") || url.ends_with(":")) return false;
  return opener.Open(url);
}

cucore::PermissionStatus GuideStatus(const std::vector<Permission>& requested,
                                     const std::optional<cucore::PermissionStatus>& previous, const GuideDeps& deps) {
  cucore::PermissionStatus s;
  s.Accessibility = deps.P.Probe->AccessibilityTrusted();
  s.ScreenRecording = previous ? previous->ScreenRecording : false;
  if (std::find(requested.begin(), requested.end(), Permission::ScreenRecording) != requested.end()) {
    if (auto fresh = deps.FreshStatus ? deps.FreshStatus() : std::nullopt) s.ScreenRecording = fresh->ScreenRecording;
  }
  s.Interface = cucore::InterfaceVersion;
  return s;
}

std::optional<cucore::Rect> SettingsWindowFrame(Desktop& desktop) {
  std::vector<int64_t> pids = desktop.SettingsPIDs();
  if (pids.empty()) return std::nullopt;
  auto list = desktop.Windows();
  if (!list) return std::nullopt;
  std::optional<cucore::Rect> best;
  for (const WindowEntry& w : *list) {
    if (w.Layer != 0 || std::find(pids.begin(), pids.end(), w.OwnerPID) == pids.end()) continue;
    // Front-most first: a later window wins only when strictly larger.
    if (!best || w.Bounds.Area() > best->Area()) best = w.Bounds;
  }
  return best;
}

std::shared_ptr<Guide> Guide::Make(GuideDeps deps, cucore::GuideProgress progress) {
  std::shared_ptr<Guide> g(new Guide(std::move(deps), std::move(progress)));
  std::weak_ptr<Guide> weak = g;
  g->view_.Drag.DidDrop = [weak] {
    if (auto guide = weak.lock()) {
      guide->didDrop_ = true;
      guide->Poll();
    }
  };
  if (g->progress_.Requested().size() > 1) g->makeOverview();
  g->updatePermissionText();
  return g;
}

Guide::Guide(GuideDeps deps, cucore::GuideProgress progress)
    : deps_(std::move(deps)),
      permission_(progress.Pending().empty() ? progress.Requested().front() : progress.Pending().front()),
      progress_(std::move(progress)),
      language_(cucore::PickLanguage(deps_.P.Languages ? deps_.P.Languages() : std::vector<std::string>{})) {
  deadline_ = base::AddSaturating(now(), deps_.RequestTimeout);
  build();
}

void Guide::build() {
  const cucore::GuideText first = cucore::GuideTextFor(permission_, language_);
  PanelView& p = view_.Panel;
  p.Title = std::string(cucore::AppName);
  p.Frame = {0, 0, GuidePanelSize.Width, GuidePanelSize.Height};
  p.StyleMask = GuidePanelStyle;
  p.Level = FloatingLevel;
  p.CollectionBehavior = GuidePanelCollection;
  view_.Title = {.FontSize = 15, .Weight = "semibold", .Colour = "label"};
  view_.Body = {.FontSize = 12, .Weight = "regular", .Colour = "label", .Wraps = true};
  view_.Note = {.FontSize = 11, .Weight = "regular", .Colour = "secondary", .Wraps = true};
  view_.OpenSettings = {.Title = first.OpenSettings, .Action = "openSettings", .BezelStyle = 1};
  view_.Recheck = {.Title = first.Recheck, .Action = "recheck", .BezelStyle = 1};
  view_.Close = {.Title = "×",
                 .Action = "giveUp",
                 .Image = "xmark.circle.fill",
                 .ToolTip = first.Close,
                 .AccessibilityLabel = first.Close,
                 .KeyEquivalent = "\x1b",
                 .MinWidth = 22};
  view_.Drag.AppName = std::string(cucore::AppName);
  view_.Drag.DragLabel = first.Drag;
  view_.Drag.Help = first.Body;
}

void Guide::makeOverview() {
  const cucore::CombinedGuideText text = cucore::CombinedGuideTextFor(language_);
  OverviewView o;
  o.Panel.Title = std::string(cucore::AppName);
  o.Panel.Frame = {0, 0, OverviewSize.Width, OverviewSize.Height};
  o.Panel.StyleMask = OverviewStyle;
  o.Panel.Level = FloatingLevel;
  o.Panel.CollectionBehavior = OverviewCollection;
  o.Title = {.Text = text.Title, .FontSize = 20, .Weight = "semibold", .Colour = "label"};
  o.Body = {.Text = text.Body, .FontSize = 12, .Weight = "regular", .Colour = "secondary", .Wraps = true};
  for (Permission p : progress_.Requested()) o.Rows.push_back(permissionRow(p));
  view_.Overview = std::move(o);
}

PermissionRowView Guide::permissionRow(Permission p) {
  const cucore::CombinedGuideText text = cucore::CombinedGuideTextFor(language_);
  const bool ax = p == Permission::Accessibility;
  PermissionRowView r;
  r.Which = p;
  r.Open = {.Title = cucore::GuideTextFor(p, language_).OpenSettings,
            .Action = ax ? "openAccessibility" : "openScreenRecording",
            .AccessibilityLabel = text.OpenLabel(p),
            .AccessibilityHelp = text.NeedsAccess,
            .BezelStyle = 12,
            .MinWidth = 78,
            .MinHeight = 27};
  r.Name = {.Text = text.Name(p), .FontSize = 13, .Weight = "semibold", .Colour = "label"};
  r.Detail = {.Text = text.Detail(p), .FontSize = 11, .Weight = "regular", .Colour = "secondary"};
  r.Icon = ax ? "cursorarrow.click.2" : "rectangle.inset.filled.and.person.filled";
  r.Tint = ax ? "indigo" : "teal";
  r.Status = {.Text = "", .FontSize = 12, .Weight = "medium", .Colour = "green"};
  return r;
}

void Guide::updatePermissionText() {
  const cucore::CombinedGuideText combined = cucore::CombinedGuideTextFor(language_);
  if (view_.Overview) {
    for (PermissionRowView& r : view_.Overview->Rows) {
      const bool granted = progress_.IsGranted(r.Which);
      r.Open.Hidden = granted;
      r.Status.Hidden = !granted;
      r.Status.Text = granted ? combined.Allowed : "";
    }
  }
  const cucore::GuideText text = cucore::GuideTextFor(permission_, language_);
  view_.PermissionIcon = permission_ == Permission::Accessibility ? "accessibility" : "record.circle";
  view_.Title.Text = text.Title;
  view_.Body.Text = didDrop_ ? text.AfterDrop : text.Body;
  view_.Note.Text = text.AlreadyListed;
  view_.Drag.Help = text.Body;
}

void Guide::Start(std::function<void(bool)> done) {
  done_ = std::move(done);
  if (view_.Overview) {
    auto screens = deps_.P.Windows->Screens();
    auto main = deps_.P.Windows->MainScreen();
    if (main && *main < screens.size()) {
      const cucore::Rect& v = screens[*main].Visible;
      PanelView& o = view_.Overview->Panel;
      o.Frame.X = v.MinX() + OverviewLeftInset;
      o.Frame.Y = v.MidY() - o.Frame.Height / 2;
      o.Visible = true;
      ++o.OrderedFront;
    }
  }
  OpenSettings();
  std::weak_ptr<Guide> weak = weak_from_this();
  placementTimer_ = RepeatingTimer::Start(*deps_.Clock, deps_.Queue, std::chrono::milliseconds(200), [weak] {
    if (auto g = weak.lock()) g->Place();
  });
  startPolling();
}

void Guide::startPolling() {
  if (timer_) timer_->Invalidate();
  const auto& req = progress_.Requested();
  const bool sr = std::find(req.begin(), req.end(), Permission::ScreenRecording) != req.end();
  std::weak_ptr<Guide> weak = weak_from_this();
  timer_ = RepeatingTimer::Start(*deps_.Clock, deps_.Queue,
                                 cucore::GrantCheckInterval(sr ? Permission::ScreenRecording : Permission::Accessibility),
                                 [weak] {
                                   if (auto g = weak.lock()) g->Poll();
                                 });
}

void Guide::OpenSettings() {
  fallbackAt_ = now() + std::chrono::seconds(2);
  if (!OpenPermissionSettings(permission_, *deps_.P.Opener)) fallbackAt_ = base::TimePoint::min();
  Place();
}

void Guide::Poll() {
  if (!Running()) return;  // a drop or a queued tick after the end
  cucore::PermissionStatus status = GuideStatus(progress_.Requested(), progress_.Status(), deps_);
  std::optional<Permission> next = progress_.Refresh(status, permission_);
  if (progress_.Pending().empty()) {
    Finish(true);
    return;
  }
  if (now() >= deadline_) {
    Finish(false);
    return;
  }
  updatePermissionText();
  if (!next) return;
  if (*next != permission_) didDrop_ = false;
  permission_ = *next;
  updatePermissionText();
  OpenSettings();
}

void Guide::show(Permission p) {
  if (!Running()) return;
  if (permission_ != p) didDrop_ = false;
  permission_ = p;
  updatePermissionText();
  OpenSettings();
}

void Guide::DragEnded(bool copied) {
  if (copied && view_.Drag.DidDrop) view_.Drag.DidDrop();
}

void Guide::Reopen() {
  if (!Running()) return;
  if (view_.Overview) {
    view_.Overview->Panel.Visible = true;
    ++view_.Overview->Panel.OrderedFront;
  }
  OpenSettings();
}

void Guide::Finish(bool granted, Window closing) {
  if (!done_) return;  // a guide finishes once
  auto done = std::exchange(done_, nullptr);
  if (timer_) timer_->Invalidate();
  if (placementTimer_) placementTimer_->Invalidate();
  timer_.reset();
  placementTimer_.reset();
  (void)closing;  // the closing window closes itself; both end closed
  view_.Panel.Visible = false;
  view_.Panel.Closed = true;
  if (view_.Overview) {
    view_.Overview->Panel.Visible = false;
    view_.Overview->Panel.Closed = true;
  }
  done(granted);
}

void Guide::Place() {
  auto screens = deps_.P.Windows->Screens();
  if (!Running() || screens.empty()) return;
  std::optional<cucore::Rect> s = SettingsWindowFrame(*deps_.P.Windows);
  std::optional<cucore::Rect> anchor;
  size_t target = 0;
  PanelView& panel = view_.Panel;
  if (!s) {
    if (hasDocked_) {
      panel.Visible = false;  // ordered out while no settings window shows
      return;
    }
    if (now() < fallbackAt_) return;
    auto main = deps_.P.Windows->MainScreen();
    target = main && *main < screens.size() ? *main : 0;
  } else {
    // The window list's origin is the primary display's top-left, y down.
    cucore::Rect r{s->X, screens[0].Frame.MaxY() - s->MaxY(), s->Width, s->Height};
    hasDocked_ = true;
    double best = cucore::Intersection(screens[0].Frame, r).Area();
    for (size_t i = 1; i < screens.size(); ++i) {
      double a = cucore::Intersection(screens[i].Frame, r).Area();
      if (a > best) {
        best = a;
        target = i;
      }
    }
    anchor = r;
  }
  cucore::Point origin =
      cucore::GuideOrigin({panel.Frame.Width, panel.Frame.Height}, anchor, screens[target].Visible);
  if (origin.X != panel.Frame.X || origin.Y != panel.Frame.Y) {
    panel.Frame.X = origin.X;
    panel.Frame.Y = origin.Y;
    ++panel.Moves;
  }
  if (!panel.Visible) {
    panel.Visible = true;
    ++panel.OrderedFront;
  }
}

// ---- the role ----

namespace {

constexpr size_t MaxStdinLine = 64 << 10;

// Wakes the reader's poll when its context ends; shared with the OnDone
// callback, which may run after the reader is gone.
struct Wake {
  int Fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Wake() {
    if (Fd >= 0) ::close(Fd);
  }
};

// Reads standard input line by line: "reopen" reopens the guide, the end of
// input ends it. Lines longer than MaxStdinLine are dropped whole.
void readStdin(const base::Context& ctx, int fd, std::shared_ptr<MainQueue> q, std::weak_ptr<Guide> guide) {
  auto wake = std::make_shared<Wake>();
  base::Registration reg = ctx.OnDone([wake] {
    uint64_t one = 1;
    (void)!::write(wake->Fd, &one, sizeof one);
  });
  std::string line;
  bool overlong = false;
  auto handle = [&](std::string l) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l == "reopen") {
      q->Post([guide] {
        if (auto g = guide.lock()) g->Reopen();
      });
    }
  };
  char buf[4096];
  for (;;) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake->Fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || ctx.Done() || (fds[1].revents & POLLIN)) return;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] == '\n') {
        if (!overlong) handle(std::move(line));
        line.clear();
        overlong = false;
      } else if (line.size() < MaxStdinLine) {
        line += buf[i];
      } else {
        overlong = true;
      }
    }
  }
  if (!line.empty() && !overlong) handle(std::move(line));
  q->Post([guide] {
    if (auto g = guide.lock()) g->Finish(false);
  });
}

}  // namespace

int32_t RunRequest(const std::vector<Permission>& requested, Env& env) {
  auto queue = std::make_shared<MainQueue>();
  GuideDeps deps{.P = env.P,
                 .Clock = env.Clock,
                 .Queue = queue,
                 .FreshStatus = env.FreshStatus,
                 .RequestTimeout = env.RequestTimeout};
  cucore::PermissionStatus status = GuideStatus(requested, std::nullopt, deps);
  cucore::GuideProgress progress(requested, status);
  auto finalLine = [&] {
    auto fresh = env.FreshStatus();
    WriteAll(env.Stdout, cucore::JsonLine(cucore::ToJSON(fresh ? *fresh : ReadStatus(*env.P.Probe))));
  };
  if (progress.Pending().empty()) {
    finalLine();
    return cucore::ExitOK;
  }
  auto granted = std::make_shared<bool>(false);
  {
    std::shared_ptr<Guide> guide = Guide::Make(deps, std::move(progress));
    guide->Start([granted, queue](bool g) {
      *granted = g;
      queue->Stop();
    });
    base::TaskGroup reader;
    if (env.GuideReadsStdin) {
      std::weak_ptr<Guide> weak = guide;
      (void)reader.Go([fd = env.Stdin, queue, weak](const base::Context& ctx) { readStdin(ctx, fd, queue, weak); });
    }
    queue->RunUntilStopped();
    guide.reset();
  }  // the reader is stopped and joined here
  finalLine();
  return *granted ? cucore::ExitOK : cucore::ExitFailed;
}

}  // namespace cuhelper
