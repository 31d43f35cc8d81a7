// The computer tools as a local agent's turn offers them: the
// computer_action definition fitted to what this computer's backend offers,
// and the narrower tool list of a turn in the person's signed-in browser.
//
//   BrainTool action = qevexecutor::localComputerAction(backend, existingProfileOffered);
//   tools = qevexecutor::existingBrowserTurnTools(std::move(tools));
#pragma once

#include <vector>

#include "base/json.h"
#include "qev-executor-sdk/brain/brain_host.h"
#include "qev-executor-sdk/core/computer_use.h"

namespace qevexecutor {

// A new schema of the `browser` object of computer_action.
base::json::Value browserInputSchema();
// The computer_action definition for this computer: the full one when the
// backend offers a browser (with the existing-profile choice when that is
// offered to the adapter), else the native one without the browser.
BrainTool localComputerAction(ComputerUseBackend* backend, bool existingProfileOffered);
// A turn's tools for a turn that uses the person's signed-in browser:
// computer_observe removed, computer_action limited to that browser.
std::vector<BrainTool> existingBrowserTurnTools(std::vector<BrainTool> tools);

}  // namespace qevexecutor
