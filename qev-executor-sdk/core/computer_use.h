// The computer-use backend as the core sees it: the base interface of the
// core's ComputerUse option and the optional interfaces whose answers decide
// what the executor advertises. A backend offers an optional interface by
// deriving from it too; the core finds it with dynamic_cast.
//
//   struct Backend : qevexecutor::ComputerUseBackend, qevexecutor::ComputerBrowserBackend {
//     bool BrowserAvailable() override { return true; }
//   };
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace qevexecutor {

class ComputerUseBackend {
 public:
  virtual ~ComputerUseBackend() = default;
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

// The question and answer of the core's ComputerVision option, used only by
// the computer tools.
struct ComputerVisionQuery {
  std::string Prompt;
  base::json::Value Image;
};
struct ComputerVisionAnswer {
  std::string Text;
};

// BrowserAvailable through the optional interface; false without it.
bool browserAvailable(ComputerUseBackend* backend);
// ComputerWindows through the optional interface; false without it.
bool computerWindowsAvailable(ComputerUseBackend* backend);
// True only when the backend offers a browser and reports the existing
// profile available.
bool browserExistingProfileAvailable(ComputerUseBackend* backend);

}  // namespace qevexecutor
