// The screen-capture consent registry: per agent session, the one screen
// capture that waits for or holds the consent of the person at the
// computer, with a random token the desktop app presents to allow it. One
// registry lives for the whole service run; the launch waits in it, the
// desktop app answers through Consent, the pid socket uses the consent up.
// Permission-recovery requests live here too.
//
//   auto reg = NewScreenCommands([&] { publishStatus(); });
//   std::string token = reg->Wait(ctx, session, target);   // "" = refused
//   reg->Consent(session, desktopPID, token, "");           // the desktop app
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/core/launch.h"

namespace ostrel::executor {

struct ScreenCaptureTarget {
  uint32_t WindowID = 0;  // 0: not one window
  std::string Display;    // "default", "main" or empty
  bool IncludeCursor = false;
  friend bool operator==(const ScreenCaptureTarget&, const ScreenCaptureTarget&) = default;
};

enum class ScreenCommandState : uint8_t {
  Pending = 0,
  Allowed = 1,
  Claimed = 2,  // a recovery's process is starting
  Declined = 3,
  Cancelled = 4,
};

// What binds a permission recovery to one operation.
struct ScreenRecoveryRequest {
  std::string processID;
  std::array<uint8_t, 32> spec{};  // SHA-256 of the operation record
  int64_t desktopPID = 0;
};

// The answer of Consent; an empty Token means no request applied.
struct ScreenCommandConsent {
  std::string Token;
  bool Allowed = false;
  ScreenCaptureTarget Target;
  bool RecoveryManaged = false;
};

class ScreenCommands : public std::enable_shared_from_this<ScreenCommands> {
 public:
  // The random source gives n bytes as lower-case hexadecimal.
  using RandomHex = std::function<base::Result<std::string>(size_t n)>;

  // Blocks up to 40 s for the person's consent to a capture of target; the
  // token when it was allowed, else "" (also while another capture of the
  // session is registered, and when ctx ends).
  std::string Wait(const base::Context& ctx, const std::string& session, const ScreenCaptureTarget& target)
      EXCLUDES(mu_);
  ScreenCommandConsent Consent(const std::string& session, int64_t desktopPID, const std::string& allowID,
                               const std::string& denyID) EXCLUDES(mu_);
  // The sessions whose request is not closed, in ascending byte order.
  std::vector<std::string> Waiting() EXCLUDES(mu_);
  // Wakes the captures of the session (of every session when empty); a
  // named session's recovery request stays, cancelled.
  void Cancel(const std::string& session) EXCLUDES(mu_);

  bool allowed(const std::string& session, const std::string& token) EXCLUDES(mu_);
  // Deletes the session's request with this token; true only when it was
  // allowed (or claimed) and its window has not passed.
  bool take(const std::string& session, const std::string& token) EXCLUDES(mu_);

  // A permission recovery of the session (see screen_recovery.cc): the
  // token of an allowed, matching request, else the refusal that says what
  // is missing. Never blocks.
  base::Result<std::string> recover(const std::string& session, const ScreenRecoveryRequest& spec,
                                    const ScreenCaptureTarget& target) EXCLUDES(mu_);

 private:
  friend std::shared_ptr<ScreenCommands> NewScreenCommands(std::function<void()> onChange, base::Clock* clock,
                                                           RandomHex random);
  friend struct ScreenCommandsTestAccess;
  struct Request {
    ScreenCaptureTarget target;
    std::string token;
    std::shared_ptr<base::Notify> decision = std::make_shared<base::Notify>();
    ScreenCommandState state = ScreenCommandState::Pending;
    std::optional<ScreenRecoveryRequest> recovery;
    std::optional<base::TimePoint> expires;  // recovery requests only
  };
  ScreenCommands(std::function<void()> onChange, base::Clock& clock, RandomHex random)
      : onChange_(std::move(onChange)), clock_(clock), random_(std::move(random)) {}

  std::shared_ptr<Request> newRequest(const ScreenCaptureTarget& target);
  void changed() const;
  // Raises the decision once, on the way out of the pending state.
  static void decide(Request& r, ScreenCommandState to);
  void expireRecovery(const std::string& session, const std::shared_ptr<Request>& req) EXCLUDES(mu_);
  void armExpiry(const std::string& session, const std::shared_ptr<Request>& req, base::Duration after);

  std::function<void()> onChange_;
  base::Clock& clock_;
  RandomHex random_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Request>> requests_ GUARDED_BY(mu_);
};

// An empty registry; onChange (may be absent) runs after every change the
// desktop app must see, never under the registry's lock. clock and random
// default to the real ones.
std::shared_ptr<ScreenCommands> NewScreenCommands(std::function<void()> onChange, base::Clock* clock = nullptr,
                                                  ScreenCommands::RandomHex random = nullptr);

inline constexpr base::Duration screenRecoveryWindow = std::chrono::seconds(40);

// -32001 "permission_recovery_required": the cloud may repeat the request.
base::Error permissionRecoveryRequired();
inline constexpr size_t maxCaptureScript = 65536;

// ---- The launch's recovery steps (screen_recovery.cc) ----

struct Options;
struct ScreenRecoveryLaunch;
// The recovery launch of a process.start, or none (an ordinary launch).
std::shared_ptr<const ScreenRecoveryLaunch> screenRecoveryLaunch(const Options& o,
                                                                 const qevexecutor::LaunchRequest& req);
// The operation digest of the request, bound to the desktop app.
ScreenRecoveryRequest screenRecoverySpec(const qevexecutor::LaunchRequest& req, int64_t desktopPID);
// The refusal when the desktop app's privacy owner is unknown.
base::Error screenRecoveryUnavailable(const Options& o, bool stopping);
// An IPC error -32004 "desktop_state_conflict", retryable.
bool desktopStateChanged(const base::Error& err);

// ---- Capture detection ----

// "screencapture" or "/usr/sbin/screencapture".
bool isScreenCapture(std::string_view name);
// The capture's argument list (raw words for a script), or none.
std::optional<std::vector<std::string>> screenCaptureArgs(const std::vector<std::string>& argv);
// The window id a capture selects with -l, or 0.
uint32_t screenCaptureWindow(const std::vector<std::string>& args);
// What a capture captures; the zero target when its options are not known.
ScreenCaptureTarget screenCaptureTarget(const std::vector<std::string>& args);

}  // namespace ostrel::executor
