// The steps every write command that gives agents more power shares: the
// controlling terminal, the connection's class, and the typed "yes".
//
//   auto tty = TRY(OpenTerminal(e, "adding a folder needs a terminal to confirm in"));
//   TRY(RequireTerminalClass(*c.Client));
//   TRY(AskConsent(tty, prompt));
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "cmd/ostrel/cli.h"

namespace ostrel::cmd {

// The controlling terminal; without one, terminal_required with the
// command's own message.
base::Result<base::fs::File> OpenTerminal(Env& e, std::string_view refusal);
// terminal_required unless the service classed this connection "terminal".
base::Error RequireTerminalClass(const RPCClient& c);
// Asks prompt; success only for a typed "yes". A terminal failure is
// terminal_required, any other answer or an interruption "cancelled".
base::Error AskConsent(base::fs::File& tty, std::string_view prompt);

}  // namespace ostrel::cmd
