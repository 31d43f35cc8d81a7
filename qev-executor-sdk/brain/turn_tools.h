// The tools a local agent turn offers on top of the core's own: the question
// tool, the computer-use tools (handed in with the turn or this computer's),
// the custom tools and the platform tools; and the completion of the
// generated computer schemas at program start.
//
//   qevexecutor::TableFillers f;
//   qevexecutor::AddTurnToolFillers(f);   // before the first StartupTables()
//   TRY(qevexecutor::SetTableFillers(std::move(f)));
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "qev-executor-sdk/brain/brain_host.h"
#include "qev-executor-sdk/channel/tables.h"

namespace qevexecutor {

// The opening paragraph both computer_action descriptions share (609
// characters), which localComputerAction cuts off or replaces.
extern const std::string_view acpComputerActionBrowserParagraph;

// The built-in definitions, made once from the start-up tables.
const BrainTool& acpAskUserQuestion();
const BrainTool& acpComputerObserve();
const BrainTool& acpNativeComputerObserve();
const BrainTool& acpComputerAction();
const BrainTool& acpNativeComputerAction();

// Decodes a generated computer schema text and completes it with the step
// description; a text that does not decode stops the program.
base::json::Value computerInputSchema(std::string_view text);
// The completion itself: string lists, then the required step description.
base::json::Value completeComputerSchema(base::json::Value schema, const base::json::Value& stepDescription);
// The value with every array whose items are all strings kept as a list of
// strings, recursively.
base::json::Value stringLists(base::json::Value v);
// An action schema with the browser object and "browser" among its actions.
base::json::Value withBrowser(base::json::Value schema);
// Sets the computer schema fillers of the start-up tables.
void AddTurnToolFillers(TableFillers& f);

}  // namespace qevexecutor
