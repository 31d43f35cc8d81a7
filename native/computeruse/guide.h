// The permission guide of the request roles: a controller that opens the
// privacy list, keeps a small panel beside the System Settings window,
// checks the grants on a timer and ends once everything requested is
// granted, after the deadline, or when the user gives up. Everything runs on
// the role's main queue; the views are a headless model (guide_view.h).
//
//   auto q = std::make_shared<cuhelper::MainQueue>();
//   auto g = cuhelper::Guide::Make(deps, cucore::GuideProgress(requested, status));
//   g->Start([](bool granted) { ... });
//   q->RunUntilStopped();
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "native/computeruse/ComputerUseCore/guide_text.h"
#include "native/computeruse/guide_view.h"
#include "native/computeruse/main_queue.h"
#include "native/computeruse/roles.h"

namespace cuhelper {

// What the guide uses of its role.
struct GuideDeps {
  Platform P;
  base::Clock* Clock = nullptr;
  std::shared_ptr<MainQueue> Queue;
  std::function<std::optional<cucore::PermissionStatus>()> FreshStatus;
  base::Duration RequestTimeout = cucore::RequestTimeout;
};

// Opens the permission's privacy list; true when the desktop reports it did.
bool OpenPermissionSettings(cucore::Permission p, SettingsOpener& opener);

// A reading for the guide: Accessibility from this process; Screen
// Recording from a fresh process when it is requested and one answers,
// else the previous value (false without one).
cucore::PermissionStatus GuideStatus(const std::vector<cucore::Permission>& requested,
                                     const std::optional<cucore::PermissionStatus>& previous, const GuideDeps& deps);

// The largest on-screen System Settings window of layer 0 (front-most among
// equal areas), in window-list coordinates.
std::optional<cucore::Rect> SettingsWindowFrame(Desktop& desktop);

class Guide : public std::enable_shared_from_this<Guide> {
 public:
  static std::shared_ptr<Guide> Make(GuideDeps deps, cucore::GuideProgress progress);

  void Start(std::function<void(bool granted)> done);
  enum class Window { None, Panel, Overview };
  void Finish(bool granted, Window closing = Window::None);
  bool Running() const { return static_cast<bool>(done_); }

  // Actions of the panels' buttons and windows, the drag card and "reopen".
  void OpenSettings();
  void Recheck() { Poll(); }
  void GiveUp() { Finish(false); }
  void OpenAccessibility() { show(cucore::Permission::Accessibility); }
  void OpenScreenRecording() { show(cucore::Permission::ScreenRecording); }
  void WindowWillClose(Window w) { Finish(false, w); }
  // A drag of the card ended; copied is whether the list took it as a copy.
  void DragEnded(bool copied);
  // The service's "reopen": the overview to the front and the list again.
  void Reopen();

  void Poll();
  void Place();

  // What a test reads.
  const GuideView& View() const { return view_; }
  cucore::Permission Shown() const { return permission_; }
  bool DidDrop() const { return didDrop_; }
  bool HasDocked() const { return hasDocked_; }
  const cucore::GuideProgress& Progress() const { return progress_; }
  cucore::Language Lang() const { return language_; }

 private:
  Guide(GuideDeps deps, cucore::GuideProgress progress);
  void build();
  void makeOverview();
  PermissionRowView permissionRow(cucore::Permission p);
  void updatePermissionText();
  void startPolling();
  void show(cucore::Permission p);
  base::TimePoint now() { return deps_.Clock->Now(); }

  GuideDeps deps_;
  cucore::Permission permission_;
  cucore::GuideProgress progress_;
  cucore::Language language_;
  GuideView view_;
  bool didDrop_ = false;
  base::TimePoint deadline_;
  std::shared_ptr<RepeatingTimer> timer_;
  std::shared_ptr<RepeatingTimer> placementTimer_;
  base::TimePoint fallbackAt_ = base::TimePoint::max();
  bool hasDocked_ = false;
  std::function<void(bool)> done_;
};

// The request roles: the guide until everything requested is granted, the
// deadline passes or the user gives up; then one status line. 0 when the
// guide ended granted, else 1.
int32_t RunRequest(const std::vector<cucore::Permission>& requested, Env& env);

}  // namespace cuhelper
