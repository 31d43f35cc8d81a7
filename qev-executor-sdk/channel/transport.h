// Channel transports: one message connection (Conn) of a channel, the Dialer
// that opens one from a token answer, and the default dialer over WebSocket
// for ws, wss and unix addresses (npipe addresses are parsed and refused).
//
//   Dialer dial = WebSocketDialer({});
//   auto conn = TRY(dial(ctx, token, "qev.executor.v1.1", ChannelTarget{.Channel = "control"}));
//   auto msg = TRY(conn->Read(ctx));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace qevexecutor {

inline const base::Error ErrNamedPipeUnsupported =
    base::New("qevexecutor: Windows named pipes are not supported on this platform");

// Largest incoming message on a channel.
inline constexpr size_t MaxChannelMessage = 8 << 20;

// One open channel connection. Read by one task at a time, written by one
// writer at a time; Close may be called from any task and makes both fail.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::Error Close(int code, std::string_view reason) = 0;
  // The bytes of the next whole message.
  virtual base::Result<std::string> Read(const base::Context& ctx) = 0;
  virtual std::string Subprotocol() const = 0;
  // Sends one message. A context that has already ended fails at once;
  // cancelling it later does not cut a message half written.
  virtual base::Error Write(const base::Context& ctx, std::string_view data) = 0;
  // Sends the messages in order, as Write would one after another; a
  // failure leaves the rest unsent. A transport that can sends them in one
  // turn at its socket.
  virtual base::Error WriteAll(const base::Context& ctx, std::span<const std::string_view> messages) {
    for (std::string_view m : messages) {
      if (base::Error err = Write(ctx, m)) return err;
    }
    return {};
  }
};

// The answer of the token request.
struct ExecutorTokenResponse {
  std::string ExecutorID;
  std::string Token;
  int64_t ExpiresIn = 0;  // seconds; below 1: not renewed
  std::string WSURL;
  std::vector<std::string> ChannelScope;
};
base::json::Value ToJSON(const ExecutorTokenResponse& r);
base::Error DecodeJSON(const base::json::Value& v, ExecutorTokenResponse& out);

// What a dial opens: the "control" channel, or an "mcp" channel of one
// session and server.
struct ChannelTarget {
  std::string Channel;
  std::string SessionID;
  std::string ServerKey;
};

// A connection that ended with a WebSocket close from the peer. Reason holds
// the whole read failure as the WebSocket layer words it, which contains the
// peer's close reason.
struct CloseError : base::ErrorDetail {
  int Code = 0;
  std::string Reason;
  std::string Error() const;  // "qevexecutor: connection closed: <code> <reason>"
};
base::Error NewCloseError(int code, std::string reason);

using Dialer = std::function<base::Result<std::unique_ptr<Conn>>(
    const base::Context& ctx, const ExecutorTokenResponse& token, const std::string& subprotocol,
    const ChannelTarget& target)>;

// How channel dials reach the service: the HTTP client side of a dial.
struct DialSettings {
  std::string ExtraCAPEM;  // certificates trusted besides the system store (wss)
};

// A Dialer that opens the token's ws_url with its token as bearer.
Dialer WebSocketDialer(DialSettings settings);

namespace detail {

// Sets the largest incoming message of a WebSocket connection of this file;
// false (and nothing done) for any other Conn.
bool setReadLimit(Conn& c, size_t limit);

// The address to dial and, for unix and npipe addresses, the socket or pipe
// it goes through (the address is then "ws://local/..." ).
struct ChannelAddress {
  std::string URL;
  std::string SocketPath;  // unix
  std::string PipePath;    // npipe
};
base::Result<ChannelAddress> channelURL(std::string_view address, const ChannelTarget& target);
base::Result<std::string> pipePath(std::string_view address);
base::Result<std::unique_ptr<Conn>> dialWebSocket(const base::Context& ctx, const DialSettings& settings,
                                                  std::string_view address, std::string_view token,
                                                  std::string_view subprotocol, const ChannelTarget& target);

}  // namespace detail

}  // namespace qevexecutor
