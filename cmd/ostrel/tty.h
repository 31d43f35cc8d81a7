// The typed confirmation on the controlling terminal.
//
//   auto tty = TRY(e.App.OpenTTY());
//   auto yes = TRY(ConfirmOnTTY(tty.fd(), "Type yes to allow: "));
//   if (!yes) return GeneralErr(kind::Cancelled, "...");
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::cmd {

// The longest answer line read.
inline constexpr size_t MaxAnswerBytes = 4096;

// Writes the prompt to the terminal and reads one line, trimmed of white
// space. SIGINT or SIGTERM while waiting writes "\n" to the terminal and
// answers "" at once: the wait is a poll that the signal wakes, so an
// interruption never depends on the read ending. The end of the terminal
// answers what was typed so far.
base::Result<std::string> AskOnTTY(int fd, std::string_view prompt);
// True only for the exact answer "yes".
base::Result<bool> ConfirmOnTTY(int fd, std::string_view prompt);

}  // namespace ostrel::cmd
