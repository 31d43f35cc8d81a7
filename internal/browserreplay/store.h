// The browser-replay frame store: one frame per browser action of a session,
// with a downscaled JPEG screenshot when capture is allowed.
//
// Files, for a session id S, under the root folder:
//   <sha256(S) in hex>/manifest.json   the session's Manifest
//   <sha256(S) in hex>/<frame id>.jpg  one image per frame that has one
// Session folders are named by the digest, so no session id can reach
// outside the root; a frame's file is named only from an id that the
// manifest holds and that has the frame id's form.
//
// Ordinary sessions use the agent's own browser and record screenshots
// unless turned off. Signed-in sessions use the user's own browser through
// one approved tab and record screenshots only while an in-memory capture
// consent for exactly that tab holds. A global switch can turn every
// screenshot off.
#pragma once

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
#include "base/json_fwd.h"
#include "base/mutex.h"

namespace ostrel::browserreplay {

inline const base::Error ErrCaptureScopeChanged = base::New("the signed-in Chrome task tab is no longer active");

inline constexpr size_t MaxFrames = 100;

// Frame states and reasons.
inline constexpr std::string_view StateReady = "ready";
inline constexpr std::string_view StateMissing = "missing";
inline constexpr std::string_view ReasonStepsOnly = "steps_only";
inline constexpr std::string_view ReasonCaptureUnavailable = "capture_unavailable";

struct CaptureConsent {
  std::string TabID;  // JSON tab_id
  bool Enabled = false;
  uint64_t Revision = 0;  // not serialised; raised on every change
  base::Context Conn;     // not serialised; the signed-in connection
};

struct Frame {
  std::string ID;
  std::string ToolCallID;
  std::string Action;
  std::string TabTitle;
  base::TimePoint CapturedAt{};
  std::string State;
  std::string Reason;
  std::string ImageID;
  int Width = 0;
  int Height = 0;
};

struct Manifest {
  std::string SessionID;
  bool Started = false;
  bool SignedIn = false;
  bool Enabled = false;
  int64_t Version = 0;
  std::vector<Frame> Frames;
  // Filled only in List's answer; never stored.
  std::optional<CaptureConsent> SignedInCapture;
  // The store's capture revision when List read it; not serialised.
  uint64_t CaptureRevision = 0;
};

base::json::Value ToJSON(const Manifest& m);
base::Error DecodeJSON(const base::json::Value& v, Manifest& m);
base::Error DecodeJSON(const base::json::Value& v, Frame& f);
base::Error DecodeJSON(const base::json::Value& v, CaptureConsent& c);

class Store {
 public:
  // root: <data directory>/browser-replay. clock: for the frames' times;
  // nullptr is the real clock.
  explicit Store(std::string root, base::Clock* clock = nullptr);

  bool CaptureEnabled() EXCLUDES(mu_);
  // persist (may be empty) runs first; its failure changes nothing.
  base::Error SetCaptureEnabled(bool enabled, const std::function<base::Error()>& persist) EXCLUDES(mu_);

  // The session for display: enabled only when the global switch is on too,
  // the live consent of a signed-in session, and the current capture
  // revision for a later Add.
  base::Result<Manifest> List(std::string_view sessionID) EXCLUDES(mu_);
  base::Error MarkStarted(std::string_view sessionID) EXCLUDES(mu_);
  // conn is the signed-in connection's context; the consent ends with it.
  base::Error StartSignedIn(const base::Context& conn, std::string_view sessionID, std::string_view tabID,
                            bool capturable, bool approved) EXCLUDES(mu_);
  void EndSignedIn(std::string_view sessionID, std::string_view tabID) EXCLUDES(mu_);
  base::Error SetSignedIn(std::string_view sessionID, std::string_view tabID, bool enabled) EXCLUDES(mu_);
  base::Result<Manifest> Set(std::string_view sessionID, bool enabled) EXCLUDES(mu_);

  // Records one step. seen is the Manifest of a List made just before the
  // action: when anything changed since, the screenshot is not kept.
  base::Error Add(std::string_view sessionID, std::string_view toolCallID, std::string_view action,
                  const Manifest& seen, std::string_view screenshot, std::string_view reason) EXCLUDES(mu_);
  // Records one step of a signed-in session; revision is the consent's
  // Revision seen by a List made just before the action.
  base::Error AddSignedInStep(std::string_view sessionID, std::string_view toolCallID, std::string_view action,
                              std::string_view tabID, uint64_t revision, std::string_view screenshot) EXCLUDES(mu_);

  // The frame's JPEG in standard Base64. An unknown id, or a frame without
  // image, fails as a missing file (ENOENT).
  base::Result<std::string> Image(std::string_view sessionID, std::string_view imageID) EXCLUDES(mu_);

 private:
  struct Step;
  std::string sessionDir(std::string_view sessionID) const;
  // The manifests are read and written only under mu_ (an image, written
  // once, is read without it).
  base::Result<Manifest> read(std::string_view sessionID) REQUIRES(mu_);
  base::Error write(std::string_view sessionID, const Manifest& m) REQUIRES(mu_);
  bool consentActive(std::string_view sessionID) REQUIRES(mu_);
  base::Error add(const Step& step) REQUIRES(mu_);
  bool imageKept(const Step& step, const Manifest& m) REQUIRES(mu_);
  base::Result<bool> storeImage(const Step& step, std::string_view image, const std::string& imagePath, Frame& frame)
      REQUIRES(mu_);

  const std::string root_;
  base::Clock* clock_;
  base::Mutex mu_;
  std::map<std::string, CaptureConsent, std::less<>> capture_ GUARDED_BY(mu_);
  bool captureEnabled_ GUARDED_BY(mu_) = true;
  uint64_t captureRevision_ GUARDED_BY(mu_) = 0;
};

// A store with no consents and capture on.
std::unique_ptr<Store> New(std::string root, base::Clock* clock = nullptr);

}  // namespace ostrel::browserreplay
