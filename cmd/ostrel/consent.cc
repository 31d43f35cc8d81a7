#include "cmd/ostrel/consent.h"

#include "base/rpc_codes.h"
#include "base/signals.h"
#include "cmd/ostrel/tty.h"

namespace ostrel::cmd {

base::Result<base::fs::File> OpenTerminal(Env& e, std::string_view refusal) {
  // The question watches SIGINT and SIGTERM through the signal task, which
  // must start before the connection's tasks do; a signal while nobody
  // watches keeps its default action.
  if (base::Error err = base::InitSignals())
    return CodeErr(base::rpc::ipc::Forbidden, kind::TerminalRequired, "the terminal cannot be used to confirm");
  auto tty = e.App.OpenTTY ? e.App.OpenTTY() : base::Result<base::fs::File>(base::New("no terminal"));
  if (!tty) return CodeErr(base::rpc::ipc::Forbidden, kind::TerminalRequired, std::string(refusal));
  return tty;
}

base::Error RequireTerminalClass(const RPCClient& c) {
  if (c.Class() == "terminal") return {};
  return CodeErr(base::rpc::ipc::Forbidden, kind::TerminalRequired,
                 "the service does not treat this command as running in a terminal");
}

base::Error AskConsent(base::fs::File& tty, std::string_view prompt) {
  auto yes = ConfirmOnTTY(tty.fd(), prompt);
  if (!yes) return CodeErr(base::rpc::ipc::Forbidden, kind::TerminalRequired, "the terminal cannot be used to confirm");
  if (!*yes) return GeneralErr(kind::Cancelled, "cancelled; nothing was authorized");
  return {};
}

}  // namespace ostrel::cmd
