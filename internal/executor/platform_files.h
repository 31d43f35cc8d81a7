// The platform file tools: how the cloud's read, write, edit, glob, grep and
// list_files calls reach the service's workspace file hooks, and how each
// outcome becomes the one text block the model sees. A call that involved a
// local approval or failed begins with a local-file marker line:
//
//   [ostrel.local_file:v1 approval=allowed_once failure=none]
//   wrote 12 bytes
//
// A file's own text that could pass for such a line (or for the approval
// notice) is answered behind the neutral marker line.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/executor/options.h"
#include "qev-executor-sdk/core/tools.h"

namespace ostrel::executor {

// Which tools a runner serves, computed once from its options.
struct PlatformSwitches {
  bool Files = false;      // read and write
  bool Edit = false;       // edit
  bool Search = false;     // glob, grep and list_files
  bool DeviceMCP = false;  // local_mcp_list and local_mcp_call
};
PlatformSwitches platformSwitches(const Options& o);

// The texts of the read results.
inline constexpr std::string_view ReadAllowedText =
    "The user allowed folder access once, and the file was read successfully.";
inline constexpr std::string_view ReadGuidanceText =
    "In the user's language, report the outcome of each requested step. This tool result describes only the "
    "read; report any earlier writes according to their own results. End after the requested results. Omit "
    "unrelated delivery summaries and technical warnings that did not affect the work.";
inline constexpr std::string_view ReadNoRetryText =
    " Do not retry this read or ask the user to change permissions for this closed request.\n";
inline constexpr std::string_view ReadExpiredText =
    "The folder access request expired and is closed. No file contents were read.";
inline constexpr std::string_view ReadDeclinedText =
    "The user declined folder access. The request is closed. No file contents were read.";
inline constexpr std::string_view NeutralMarkerLine = "[ostrel.local_file:v1 approval=none failure=none]\n";

// The failure word of a file tool's error ("none" for no error).
std::string workspaceFailure(const base::Error& err);
// "[ostrel.local_file:v1 approval=<approval> failure=<failure>]\n" + body.
std::string localFileMarker(std::string_view approval, std::string_view failure, std::string_view body);
// The result of a write, an edit or a failed search: the text, behind the
// marker line when approved or failed; a failure is a ToolError.
base::Result<qevexecutor::ToolOutput> workspaceToolResult(const std::string& text, bool approved,
                                                          const base::Error& err);
// The result of a read: the closed-request texts for a declined or expired
// folder access, the approval notice before an approved read, and the
// neutral marker before a text that passes for a marker or the notice.
base::Result<qevexecutor::ToolOutput> workspaceReadResult(const std::string& text, bool approved,
                                                          const base::Error& err);
// text, or the neutral marker line before it when, after leading white space
// and byte-order marks, it begins with a marker line or with the approval
// notice and a line feed.
std::string neutralizeMarker(const std::string& text);

}  // namespace ostrel::executor
