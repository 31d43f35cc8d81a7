// The computer-use backend as the core sees it: the base interface of the
// core's ComputerUse option and the optional interfaces whose answers decide
// what the executor advertises. A backend offers an optional interface by
// deriving from it too; the core finds it with dynamic_cast.
//
//   struct Backend : qevexecutor::ComputerUseBackend, qevexecutor::ComputerBrowserBackend {
//     base::Result<std::vector<ContentBlock>> Action(const base::Context&, const ComputerActionRequest&) override;
//     base::Result<std::vector<ContentBlock>> Observe(const base::Context&, const ComputerObserveRequest&) override;
//     bool BrowserAvailable() override { return true; }
//   };
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "qev-executor-sdk/channel/messages.h"

namespace qevexecutor {

// The typed request of the "browser" action. When written as JSON every key
// but "method" is left out when empty, zero or false.
struct BrowserRequest {
  std::string Method;  // prepare, bind, observe, navigate, click, type, select, pointer
  std::string Mode;    // prepare only: "", "isolated_new" or "existing_profile"
  int64_t PID = 0;
  int64_t WindowID = 0;
  std::string TargetID;
  std::string TabID;
  std::string Ref;
  std::string URL;
  std::string Text;
  std::string Label;
  std::string Value;
  std::string PointerAction;
  std::string DestinationRef;
  std::string Query;
  bool Replace = false;
  double DeltaX = 0;
  double DeltaY = 0;
  bool IncludeScreenshot = false;
};

// The last observation of a target: the size of the image the model was
// shown and the screen pixels per image pixel.
struct ComputerFrame {
  int64_t PID = 0;
  int64_t WindowID = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  double Scale = 1;
};

struct ComputerPoint {
  double X = 0;
  double Y = 0;
};

// One observation; PID and WindowID 0 mean the whole screen. An empty
// ImageFormat lets the backend choose ("png" or "jpeg" otherwise).
struct ComputerObserveRequest {
  std::string SessionID;
  int64_t PID = 0;
  int64_t WindowID = 0;
  std::string ImageFormat;
};

// One validated action. ToolCallID is set only for a single action run by
// the tool; Browser only for the "browser" action.
struct ComputerActionRequest {
  std::string SessionID;
  std::string ToolCallID;
  std::optional<BrowserRequest> Browser;
  std::string Action;
  int64_t PID = 0;
  int64_t WindowID = 0;
  std::optional<ComputerPoint> Coordinate;  // in screen pixels, after frame scaling
  std::optional<ComputerPoint> Start;       // start of a drag
  std::string Text;
  std::string Button;
  int64_t ClickCount = 0;
  std::string ScrollDir;
  int64_t ScrollAmount = 0;
  std::string App;
  std::vector<std::string> MenuPath;
  std::chrono::nanoseconds Duration{0};
  std::optional<ComputerFrame> Frame;  // the observation the coordinates refer to
  std::string ignored;                 // a note the "wait" result appends
};

// The backend contract: act on the screen, or observe it (normally one
// "image" block plus text blocks).
class ComputerUseBackend {
 public:
  virtual ~ComputerUseBackend() = default;
  virtual base::Result<std::vector<ContentBlock>> Action(const base::Context& ctx,
                                                         const ComputerActionRequest& req) = 0;
  virtual base::Result<std::vector<ContentBlock>> Observe(const base::Context& ctx,
                                                          const ComputerObserveRequest& req) = 0;
};

// Whether the person must approve a request.
class ComputerUseApprover {
 public:
  virtual ~ComputerUseApprover() = default;
  virtual bool NeedsActionApproval(const base::Context& ctx, const ComputerActionRequest& req) = 0;
  virtual bool NeedsObserveApproval(const base::Context& ctx, const ComputerObserveRequest& req) = 0;
};

// Refuses a request before anything runs.
class ComputerUsePreflighter {
 public:
  virtual ~ComputerUsePreflighter() = default;
  virtual base::Error PreflightAction(const base::Context& ctx, const ComputerActionRequest& req) = 0;
  virtual base::Error PreflightObserve(const base::Context& ctx, const ComputerObserveRequest& req) = 0;
};

// A browser can be driven.
class ComputerBrowserBackend {
 public:
  virtual ~ComputerBrowserBackend() = default;
  virtual bool BrowserAvailable() = 0;
};

// The person's existing browser profile can be offered.
class ComputerBrowserExistingProfileBackend {
 public:
  virtual ~ComputerBrowserExistingProfileBackend() = default;
  virtual bool BrowserExistingProfileAvailable() = 0;
};

// Observation with the window list is available.
class ComputerWindowsBackend {
 public:
  virtual ~ComputerWindowsBackend() = default;
  virtual bool ComputerWindows() = 0;
};

// The question and answer of the core's ComputerVision option: whether the
// session's model takes images. Vision is "images", "text_only", or empty
// when the settings do not say.
struct ComputerVisionQuery {
  std::string SessionID;
  std::string Model;
};
struct ComputerVisionAnswer {
  std::string Model;
  std::string Vision;
};

// BrowserAvailable through the optional interface; false without it.
bool browserAvailable(ComputerUseBackend* backend);
// ComputerWindows through the optional interface; false without it.
bool computerWindowsAvailable(ComputerUseBackend* backend);
// True only when the backend offers a browser and reports the existing
// profile available.
bool browserExistingProfileAvailable(ComputerUseBackend* backend);

}  // namespace qevexecutor
