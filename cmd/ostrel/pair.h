// The pairing commands' pieces: the QR drawing of the pairing link, the
// offer, the wait for the person's confirmation, the unpair question and
// unpairing while no service runs.
//
//   auto p = TRY(cmd::DecodePairing(TRY(call(ctx, "service.pair.begin", params))));
//   cmd::PrintPairingOffer(out, p, /*qr=*/isTerminal);
//   auto final = TRY(cmd::WaitPairing(ctx, call, p, say, cmd::PairPoll));
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/service/rpc.h"

namespace ostrel::store {
class DB;
}
namespace ostrel::ostrelapi {
class Client;
}

namespace ostrel::cmd {

inline constexpr base::Duration PairPoll = std::chrono::seconds(2);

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
inline constexpr std::string_view UnpairedLine = "This computer is unpaired.";
inline constexpr std::string_view UnpairPendingLine =
    "The server could not be told (no connection?). Until it is, this computer may still be listed in your account; "
    "remove it there.";
inline constexpr std::string_view UnpairOfflineLine =
    "The service was not running. The pairing is removed from this computer.";

// A display-safe copy of text from the service or a peer: control and
// direction characters become "?", invalid UTF-8 U+FFFD.
std::string Clean(std::string_view s);

// The time of day of an RFC 3339 stamp in local time ("15:04:05"); the text
// itself (cleaned) when it does not parse.
std::string LocalClock(std::string_view rfc3339);

// The drawing of text as a QR code (level M, smallest version) in half-block
// characters, black on white, with a light margin.
base::Result<std::string> RenderQR(std::string_view text);

// A pairing as the service answers it (unknown members ignored).
base::Result<service::Pairing> DecodePairing(const base::json::Value& v);

// Writes the offer: the link, the drawing when qr (and the link fits), the
// check code and the expiry. Texts of the service are cleaned.
void PrintPairingOffer(std::FILE* w, const service::Pairing& p, bool qr);

// A call to the service.
using CallFunc = std::function<base::Result<base::json::Value>(
    const base::Context& ctx, std::string_view method, const std::optional<base::json::Value>& params)>;
// One line said to the person.
using SayFunc = std::function<void(std::string_view line)>;

// Polls service.pair.status every poll until the pairing ends; says
// "Confirmed" once per change of state. Fails with the pairing's failure,
// or "interrupted" when ctx ends first.
base::Result<service::Pairing> WaitPairing(const base::Context& ctx, const CallFunc& call, service::Pairing current,
                                           const SayFunc& say, base::Duration poll = PairPoll);

// The confirming terminal of one command.
class Terminal {
 public:
  virtual ~Terminal() = default;
  // Writes prompt and reads one answer line (trimmed).
  virtual base::Result<std::string> Ask(std::string_view prompt) = 0;
};
using OpenTerminalFunc = std::function<base::Result<std::unique_ptr<Terminal>>()>;

// Asks the unpair question; "yes" only goes on. The terminal stays open for
// the caller.
base::Result<std::unique_ptr<Terminal>> ConfirmUnpair(const OpenTerminalFunc& open);

// The service core's offline unpairing: the server word ("done", "pending",
// "none"). devices is null when the server is not to be told.
using UnpairOfflineFunc = std::function<base::Result<std::string>(
    const base::Context& ctx, store::DB& db, const std::string& dataDir, ostrelapi::Client* devices)>;

struct UnpairOfflineOptions {
  std::string DataDir;
  std::string ProductAPI;  // the configured address
  UnpairOfflineFunc Unpair;
  // Applies the system proxy settings to the environment (https only).
  std::function<void()> FollowProxy;
  // The per-request limit of the product API client.
  base::Duration Timeout = std::chrono::seconds(30);
};

// Unpairs without the service, under the instance lock: the server is told
// only for an https base address.
base::Result<std::string> UnpairOffline(const base::Context& ctx, const UnpairOfflineOptions& o);

// The instance lock and the database opened for writing, with the command
// line's failures (service_busy, store_unreadable).
struct OfflineStore {
  std::unique_ptr<store::DB> DB;
  ~OfflineStore();
  OfflineStore(OfflineStore&&) noexcept;
  OfflineStore();

 private:
  friend base::Result<OfflineStore> OpenOfflineStore(const base::Context& ctx, const std::string& dataDir);
  struct Held;
  std::unique_ptr<Held> held_;
};
base::Result<OfflineStore> OpenOfflineStore(const base::Context& ctx, const std::string& dataDir);

}  // namespace ostrel::cmd
