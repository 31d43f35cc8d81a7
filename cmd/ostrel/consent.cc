#include "cmd/ostrel/consent.h"

#include "base/rpc_codes.h"
#include "internal/ipc/protocol.h"

namespace ostrel::cli {

namespace {
constexpr std::string_view terminalRequired = "terminal_required";
}

base::Result<base::fs::File> openTerminal(App& app, std::string_view refusal) {
  auto tty = app.OpenTTY ? app.OpenTTY() : base::Result<base::fs::File>(base::New("no terminal"));
  if (!tty) return ipc::NewError(base::rpc::ipc::Forbidden, terminalRequired, refusal, false);
  return tty;
}

base::Error requireTerminalClass(const ipc::Client& c) {
  if (c.Class() == "terminal") return {};
  return ipc::NewError(base::rpc::ipc::Forbidden, terminalRequired,
                       "the service does not treat this command as running in a terminal", false);
}

base::Error askConsent(base::fs::File& tty, std::string_view prompt) {
  auto yes = confirmOnTTY(tty, prompt);
  if (!yes)
    return ipc::NewError(base::rpc::ipc::Forbidden, terminalRequired, "the terminal cannot be used to confirm", false);
  if (!*yes) return generalErr("cancelled", "cancelled; nothing was authorized");
  return {};
}

}  // namespace ostrel::cli
