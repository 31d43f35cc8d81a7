// `service pair` and `service unpair`: the QR drawing of the pairing link,
// the offer, the wait for the person's confirmation, the unpair question and
// unpairing while no service runs.
//
//   auto p = TRY(cmd::DecodePairing(TRY(c->Call(ctx, "service.pair.begin", params))));
//   TRY(cmd::PrintPairingOffer(e.Info(), p, /*qr=*/onTerminal));
//   auto final = TRY(cmd::WaitPairing(ctx, call, p, say, e.App.PairPoll));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/ostrel/cli.h"
#include "internal/service/rpc.h"

namespace ostrel::cmd {

// Pairing states.
inline constexpr std::string_view PairBound = "bound";
inline constexpr std::string_view PairFailed = "failed";
inline constexpr std::string_view PairExpired = "expired";
inline constexpr std::string_view PairRejected = "rejected";
inline constexpr std::string_view PairAuthorized = "authorized";
inline constexpr std::string_view PairProvisioning = "provisioning";

inline constexpr std::string_view PairLongHelp =
    "Pair this computer with a Ostrel account. Prints a link and a check code; open the link on a\n"
    "phone or another signed-in computer, compare the code, and confirm. The command waits until the\n"
    "pairing finishes. With --json the link and the check code go to stderr and stdout is one JSON\n"
    "object written when the pairing ends. Ctrl+C only stops waiting; run the command again to see\n"
    "the same pairing.";
inline constexpr std::string_view UnpairLongHelp =
    "Remove this computer from the account. Tasks on this computer stop, and the saved credentials are deleted.\n"
    "The command asks for confirmation in the terminal. Type yes to continue.";
inline constexpr std::string_view UnpairQuestion =
    "\nUnpair this computer?\n\nTasks on this computer stop. The saved credentials and the folders added here are "
    "forgotten,\nand this computer leaves the account.\n\nType yes to continue: ";

// An RFC 3339 stamp as local date and time ("2030-01-01 15:04:05"): a time
// of day alone reads as already past when the day is another. The text
// itself (cleaned) when it does not parse.
std::string LocalDateTime(std::string_view rfc3339);

// The drawing of text as a QR code (level M, smallest version) in half-block
// characters, black on white, with a light margin.
base::Result<std::string> RenderQR(std::string_view text);

// A pairing as the service answers it (unknown members ignored).
base::Result<service::Pairing> DecodePairing(const base::json::Value& v);

// The offer: the link, the drawing when qr (and the link fits), the check
// code and the expiry. Texts of the service are cleaned.
std::string PairingOffer(const service::Pairing& p, bool qr);

// A call to the service.
using CallFunc = std::function<base::Result<base::json::Value>(
    const base::Context& ctx, std::string_view method, const std::optional<base::json::Value>& params)>;
// One line said to the person.
using SayFunc = std::function<base::Error(std::string_view line)>;

// Polls service.pair.status every poll until the pairing ends; says
// "Confirmed" once per change of state. Fails with the pairing's failure,
// or "interrupted" when ctx ends first.
base::Result<service::Pairing> WaitPairing(const base::Context& ctx, const CallFunc& call, service::Pairing current,
                                           const SayFunc& say, base::Duration poll);

// Unpairs without the service, under the instance lock: the server word.
// The server is told only for an https base address.
base::Result<std::string> UnpairOfflineCmd(const base::Context& ctx, Env& e, const config::Config& cfg);

}  // namespace ostrel::cmd
