// The screen role: serves the host's live commands and viewer grants over
// the screen pipe, one share at a time, and ends a share for every reason.
//
//   int32_t code = cuhelper::RunScreen(env);   // until standard input ends or the parent goes
//
// The Publisher owns the share. Its operations run one at a time on a
// strand (a queue run by one task); an operation that waits (a start, a
// close) hands its continuation back to the strand, so state is checked
// again when the continuation runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "native/computeruse/ComputerUseCore/screen_lease.h"
#include "native/computeruse/ComputerUseCore/viewer_input.h"
#include "native/computeruse/publication.h"
#include "native/computeruse/roles.h"

namespace cuhelper {

// How often the lease's deadline is checked and the status item refreshed.
inline constexpr base::Duration ScreenTick = std::chrono::milliseconds(500);

class Publisher : public std::enable_shared_from_this<Publisher> {
 public:
  struct Deps {
    PublicationDeps Pub;
    std::shared_ptr<ViewerState> Viewer;
    std::shared_ptr<media::SessionEvents> Session;
    base::Clock* Clock = nullptr;
    std::shared_ptr<MainQueue> Strand;
    std::function<void(bool)> OnChange;  // true: a share became live; false: after a teardown
  };
  static std::shared_ptr<Publisher> Create(Deps deps);

  // Each posts one operation to the strand.
  std::shared_ptr<Promise<bool>> Accept(cucore::ScreenCommand c);
  void Admit(cucore::ViewerGrant grant, std::string name);
  void End(cucore::ScreenCommand c, std::string reason);
  // Ends whatever is active; done runs once the teardown's close is done.
  void EndAll(std::string reason, std::function<void()> done = {});
  void Tick();

 private:
  explicit Publisher(Deps deps) : deps_(std::move(deps)) {}
  void accept(const cucore::ScreenCommand& c, const std::shared_ptr<Promise<bool>>& result);
  std::shared_ptr<Promise<bool>> publish(const cucore::ScreenCommand& c);
  void started(const std::shared_ptr<Publication>& pub, const std::optional<StartFailure>& failure,
               const std::shared_ptr<Promise<bool>>& done);
  void teardown(std::shared_ptr<Publication> pub, const std::string& reason, std::function<void()> then = {});
  void post(std::function<void(Publisher&)> op);

  Deps deps_;
  // Touched on the strand only.
  cucore::Lease lease_;
  std::shared_ptr<Publication> current_;
  std::shared_ptr<Promise<bool>> starting_;
  std::optional<cucore::ViewerGrant> grant_;
};

// The role; returns 0 once standard input ended or the parent went and the
// last share's teardown is done.
int32_t RunScreen(Env& env);

}  // namespace cuhelper
