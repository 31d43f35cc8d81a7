// The SDK's read-only tables, filled once per process on first use (one
// start-up run in a fixed order, so no table depends on the order in which
// static objects of different files are built). Immutable afterwards and
// read without locks.
//
// Tables that belong to higher layers come through fillers those layers
// install with SetTableFillers before the first StartupTables call; until a
// layer installs its filler, its table stays empty.
//
//   if (!RE2::FullMatch(name, *qevexecutor::StartupTables().SafeName)) return ErrInvalidName;
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"
#include "base/json.h"
#include "qev-executor-sdk/channel/messages.h"
#include "qev-executor-sdk/channel/pins.h"

namespace qevexecutor {

inline const base::Error ErrTablesFilled = base::New("qevexecutor: start-up tables already filled");

struct HarnessArtifact {
  std::string URL;
  std::string SHA256;
};

struct HarnessRelease {
  std::string Version;
  std::string Binary;
  std::map<std::string, HarnessArtifact, std::less<>> Platforms;
};

// One harness kind of the catalogue. (Its adapter factory belongs to the
// coding-agent layer and is not part of this record.)
struct HarnessKind {
  std::string ID;
  std::string DisplayName;
  std::string Adapter;
  std::vector<HarnessRelease> Releases;
  std::vector<std::string> AuthStatus;
  std::vector<std::string> Login;
  std::vector<std::string> OwnerEnv;
};

using StringSet = std::set<std::string, std::less<>>;

// The built-in tools the core serves on every attached client, in the order
// they are listed; Tables::CoreTools holds the same names as a set.
inline const std::vector<std::string>& coreTools() {
  static const std::vector<std::string> names = {"bash", "read", "write", "edit", "glob", "grep"};
  return names;
}
using ValueTable = std::map<std::string, base::json::Value, std::less<>>;
// Built-in tool name -> the input members it requires, in the order checked.
using RequiredInputTable = std::map<std::string, std::vector<std::string>, std::less<>>;

// The fillers of tables owned by higher layers. Unset members fill nothing.
struct TableFillers {
  // Computer-use tool name -> its actions.
  std::function<void(ValueTable&)> CUAToolActions;
  std::function<void(StringSet&)> PlainTextTypes;
  // Environment variable names never passed to launched processes.
  std::function<void(StringSet&)> DeniedEnv;
  // Tool name -> the input members it requires.
  std::function<void(RequiredInputTable&)> RequiredInput;
  // Completes a computer tool schema with the step description (required
  // property "description"); unset: the schema is kept as written.
  std::function<base::json::Value(base::json::Value schema, const base::json::Value& stepDescription)>
      ComputerSchema;
  // Adds the browser actions to a completed action schema; unset: kept.
  std::function<base::json::Value(base::json::Value schema)> BrowserExtension;
};

struct Tables {
  Tables() = default;
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;

  // 1-5: tool parameter schemas.
  base::json::Value AskUserQuestionSchema;
  base::json::Value ComputerStepDescription;
  base::json::Value ComputerObserveSchema;       // computer_observe (both variants)
  base::json::Value ComputerActionSchema;        // computer_action, 13 actions
  base::json::Value NativeComputerActionSchema;  // computer_action, 11 actions
  // 6
  StringSet ImageTypes;
  // 7-8
  std::unique_ptr<RE2> ContextIdentityPattern;
  std::unique_ptr<RE2> ContextOperationPattern;
  std::unique_ptr<RE2> InputSkillIDPattern;
  std::unique_ptr<RE2> InputSkillRevisionPattern;
  std::unique_ptr<RE2> InputSkillHashPattern;
  // 9-11
  std::vector<Pin> ClaudeCLIPins;
  std::vector<Pin> CodexPins;
  base::json::Value CodexModelTools;
  // 12: retired executor host name (lower case) -> the host that replaced it.
  std::map<std::string, std::string, std::less<>> RetiredExecutorHosts;
  // 13-16
  ValueTable CUAToolActions;
  std::unique_ptr<RE2> CUAToolName;
  StringSet CUARejectedCodes;
  StringSet CUARefusedBeforeInput;
  StringSet CUAInputTools;
  StringSet CUAKeyboardTools;
  StringSet PlainTextTypes;
  StringSet EditableRoles;
  // 17-20
  std::unique_ptr<RE2> SafeName;
  StringSet DeniedEnv;
  std::vector<std::string> BaseEnv;
  StringSet CoreTools;
  // 21: the protocol methods by name.
  std::map<std::string, MethodSpec, std::less<>> Methods;
  // 22: the harness catalogue (read by nothing in this program).
  std::vector<HarnessKind> Harnesses;
  // 23-26
  std::unique_ptr<RE2> MemorySlugPattern;
  std::unique_ptr<RE2> PackageNamePattern;
  std::unique_ptr<RE2> SessionIDPattern;
  RequiredInputTable RequiredInput;
};

namespace detail {
// The executor core's own fillers (tools.cc, core.cc), used when no other
// filler is installed for the table.
void fillRequiredInput(Tables& t);
void fillDeniedEnv(Tables& t);
}  // namespace detail

// Installs the higher layers' fillers. Must come before the first
// StartupTables call; afterwards it fails with ErrTablesFilled.
base::Error SetTableFillers(TableFillers fillers);

// Runs the start-up fill the first time it is called.
const Tables& StartupTables();

// The executor origin used when Options.BaseURL is empty (a build setting).
std::string_view DefaultExecutorBaseURL();

namespace detail {
// One start-up run with the given fillers (StartupTables runs it once).
std::unique_ptr<Tables> buildTables(const TableFillers& fillers);
// Compiles a start-up pattern; a pattern that does not compile stops the
// program with the compiler's message.
std::unique_ptr<RE2> mustCompile(std::string_view name, std::string_view expr);
// Parses a start-up schema text; text that does not parse stops the program.
base::json::Value mustParseSchema(std::string_view name, std::string_view text);
// The pattern that finds any of the given tool names as a whole word,
// optionally in backquotes; the longest name wins where several match.
std::string toolNamePattern(const ValueTable& tools);
// The schema texts of the computer tools and the question tool.
std::string_view askUserQuestionSchemaText();
std::string_view computerStepDescriptionText();
std::string_view computerObserveSchemaText();
std::string_view computerActionSchemaText();
std::string_view nativeComputerActionSchemaText();
// "version/platform=digest;..." build setting into pins of the given versions.
std::vector<Pin> parsePins(std::initializer_list<std::string_view> versions, std::string_view digests);
// The coding-agent harness catalogue entry for the pinned CLI releases.
HarnessKind claudeCodeHarness(const std::vector<Pin>& pins, std::string_view releasesURL);
}  // namespace detail

}  // namespace qevexecutor
