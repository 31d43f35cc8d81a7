// The steps every write command that gives agents more power shares: the
// controlling terminal, the connection's class, and the typed "yes".
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "cmd/ostrel/cli_interim.h"
#include "internal/ipc/client.h"

namespace ostrel::cli {

// The controlling terminal; refusal is the command's own terminal_required
// message when there is none.
base::Result<base::fs::File> openTerminal(App& app, std::string_view refusal);
// terminal_required unless the service classed this connection "terminal".
base::Error requireTerminalClass(const ipc::Client& c);
// Asks prompt; success only for a typed "yes". A terminal failure is
// terminal_required, any other answer "cancelled".
base::Error askConsent(base::fs::File& tty, std::string_view prompt);

}  // namespace ostrel::cli
