// What the screen role does with one line from the host, decided without
// acting on it: skip it, answer it at once, or hand it on.
//
//   auto action = cucore::TreatHostLine(line);   // line without its line feed
//   if (auto* a = std::get_if<cucore::hostline::Answer>(&action)) out(JsonLine(ToJSON(a->Result)));
//
// Bad lines are never answered with an error: the one immediate answer is
// ok false for a command line that names an id but carries no command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "native/computeruse/ComputerUseCore/pipe_lines.h"
#include "native/computeruse/ComputerUseCore/viewer_input.h"

namespace cucore {

namespace hostline {
// Too long, unreadable, without the id it needs, an invalid grant or a type
// the role does not take: nothing is done and nothing is written.
struct Skip {
  bool operator==(const Skip&) const = default;
};
// Write Result now.
struct Answer {
  PipeResult Result;
  bool operator==(const Answer&) const = default;
};
// A command for the command loop, which answers it under ID later.
struct RunCommand {
  std::string ID;
  ScreenCommand Command;
  bool operator==(const RunCommand&) const = default;
};
// The host's verdict on the waiting input ID (an absent ok is false); an id
// that is not waiting is ignored by the caller.
struct InputResult {
  std::string ID;
  bool OK = false;
  std::optional<std::string> Code;
  bool operator==(const InputResult&) const = default;
};
// A viewer admitted or, with an empty identity, withdrawn.
struct Grant {
  ViewerGrant Value;
  bool operator==(const Grant&) const = default;
};
}  // namespace hostline

using HostLineAction =
    std::variant<hostline::Skip, hostline::Answer, hostline::RunCommand, hostline::InputResult, hostline::Grant>;

// line: one line from standard input without its line feed.
HostLineAction TreatHostLine(std::string_view line);

}  // namespace cucore
