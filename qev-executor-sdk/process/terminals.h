// Interactive terminals for the cloud: a login shell (or a given program) on
// a pseudo-terminal of this computer, its output kept in a 1 MiB ring of
// sequence-numbered bytes and relayed to a remote terminal host over a
// WebSocket this computer dials. Serves terminal.open, terminal.attach and
// terminal.close as one capability of the core.
//
//   auto terms = qevexecutor::NewTerminals({.Env = env, .Launch = hook, .OnLog = log});
//   TRY(core->Register(terms->Capability()));
//   ...
//   terms->CloseTerminal(id, "full_access_withdrawn");
//   terms->Close();                       // when the connection pass ends
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/ws.h"
#include "qev-executor-sdk/channel/options.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/core/launch.h"
#include "qev-executor-sdk/core/run_as.h"

namespace qevexecutor {

inline constexpr size_t MaxLiveTerminals = 16;
inline constexpr size_t TerminalRingBytes = 1048576;
inline constexpr size_t TerminalReadBytes = 32768;
// Ended terminals stay known (for a late attach or a reopen's epoch) while
// there are at most this many and their output holds at most these bytes;
// the earliest ended are forgotten first.
inline constexpr size_t MaxEndedTerminals = 16;
inline constexpr size_t MaxEndedTerminalBytes = 8 * TerminalRingBytes;
inline constexpr std::string_view TerminalSubprotocol = "qev.terminal.v1";

// What the launch hook of a terminal is given (copies).
struct TerminalLaunchRequest {
  std::string TerminalID;
  std::string Kind;
  std::vector<std::string> Argv;
  std::string Dir;
  std::vector<std::string> Env;
};
using TerminalLaunchFunc =
    std::function<base::Result<LaunchSpec>(const base::Context&, const TerminalLaunchRequest&)>;

struct TerminalOptions {
  std::vector<std::string> Env;  // base environment, "NAME=value"
  std::string Dir;               // default working directory; may be empty
  std::optional<qevexecutor::RunAs> RunAs;
  std::function<bool(std::string_view name)> DenyEnv;  // true drops a requested variable
  TerminalLaunchFunc Launch;
  std::function<void(const LogEvent&)> OnLog;
  base::Clock* Clock = nullptr;  // the end's waits, creation times; the real clock when none
  // The relay pings the host at this interval; a pong missing for
  // RelayPongTimeout ends the relay as a lost host does.
  base::Duration RelayPingInterval = std::chrono::seconds(20);
  base::Duration RelayPongTimeout = std::chrono::seconds(20);
};

// Where a terminal is relayed to. The ticket is a bearer credential: it
// goes only into the handshake's Authorization header.
struct TerminalHost {
  std::string URL;
  std::string Ticket;
};

// One relay connection as the relay uses it.
class TerminalHostConn {
 public:
  virtual ~TerminalHostConn() = default;
  virtual base::Error Close(int code, std::string_view reason) = 0;
  virtual base::Result<base::ws::Message> Read(const base::Context& ctx) = 0;
  virtual base::Error Write(const base::Context& ctx, base::ws::MessageType type, std::string_view data) = 0;
  // Sends a ping and waits for its pong, which a concurrent Read receives.
  virtual base::Error Ping(const base::Context& ctx) = 0;
};
using TerminalHostDialer =
    std::function<base::Result<std::unique_ptr<TerminalHostConn>>(const base::Context&, const TerminalHost&)>;

// Refuses an address a ticket may not go to: only wss, or ws to
// 127.0.0.1, ::1 or localhost. The address is not repeated in the error.
base::Error CheckTerminalHostURL(std::string_view url);

struct TerminalDialOptions {
  std::string ExtraCAPEM;  // certificates trusted besides the system store
};
// Dials the host within 15 s with the bearer ticket, offering only
// "qev.terminal.v1"; another selection closes with 1002. Reads are limited
// to 1 MiB per message.
base::Result<std::unique_ptr<TerminalHostConn>> DialTerminalHost(const base::Context& ctx, const TerminalHost& host,
                                                                  const TerminalDialOptions& opts = {});

// The environment of a terminal as the start builds it before the launch
// hook; exposed for tests. `requestEnv` is applied in the order given.
struct TerminalPlan {
  std::vector<std::string> argv;
  std::string dir;
  std::vector<std::string> env;
};
struct TerminalOpenParams;
TerminalPlan planTerminal(const TerminalOptions& opts, const TerminalOpenParams& p);
// The UTF-8 locale rule over a whole environment.
std::vector<std::string> withUTF8Locale(std::vector<std::string> env);
// The value of the last "NAME=" entry, or none.
std::optional<std::string> lastEnv(const std::vector<std::string>& env, std::string_view name);
// Each name once, at the place of its last entry's value (the last wins).
std::vector<std::string> dedupEnv(const std::vector<std::string>& env);

struct TerminalOpenParams {
  std::string TerminalID;
  std::string Kind;
  std::string Shell;
  std::vector<std::string> Argv;
  std::string Cwd;
  std::map<std::string, std::string> Env;
  uint16_t Rows = 0;
  uint16_t Cols = 0;
};
// Same kind, shell, cwd, argv and env; the window is not compared.
bool sameTerminalSpec(const TerminalOpenParams& a, const TerminalOpenParams& b);

class Terminals {
 public:
  ~Terminals();
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;

  // The capability record: advertises "terminal" and serves the three
  // methods, not scoped to a session.
  qevexecutor::Capability Capability();
  // Replaces the dialer (DialTerminalHost by default).
  void SetDialer(TerminalHostDialer dial);
  // Takes the terminal out and ends it; its exit code, none for an unknown
  // id or a child ended by a signal.
  std::optional<int> CloseTerminal(const std::string& id, const std::string& reason);
  // Ends every terminal and returns once they have ended; opens still
  // running end what they start.
  void Close();

  struct State;

 private:
  friend std::shared_ptr<Terminals> NewTerminals(TerminalOptions opts);
  explicit Terminals(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

std::shared_ptr<Terminals> NewTerminals(TerminalOptions opts);

}  // namespace qevexecutor
