#include "qev-executor-sdk/core/computer_use.h"

namespace qevexecutor {

bool browserAvailable(ComputerUseBackend* backend) {
  auto* b = dynamic_cast<ComputerBrowserBackend*>(backend);
  return b && b->BrowserAvailable();
}

bool computerWindowsAvailable(ComputerUseBackend* backend) {
  auto* w = dynamic_cast<ComputerWindowsBackend*>(backend);
  return w && w->ComputerWindows();
}

bool browserExistingProfileAvailable(ComputerUseBackend* backend) {
  if (!browserAvailable(backend)) return false;
  auto* e = dynamic_cast<ComputerBrowserExistingProfileBackend*>(backend);
  return e && e->BrowserExistingProfileAvailable();
}

}  // namespace qevexecutor
