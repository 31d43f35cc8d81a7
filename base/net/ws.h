// WebSocket connections over TCP, TLS and Unix-domain sockets, for clients
// (Dial) and for loopback servers (httpserver's ResponseWriter::Upgrade).
//
// Addresses:
//   ws://host[:port]/path?query    plain TCP
//   wss://host[:port]/path?query   TLS (system trust store plus DialOptions.ExtraCAPEM)
//   unix:///run/x.sock?query       the URL's path names the socket file; the
//                                  handshake asks for "/" + "?query" with the
//                                  Host "local" (unix:relative/x.sock also works)
//
// One reader and one writer may work at the same time from different threads;
// Ping and Close may be called from any thread meanwhile. A context that ends
// during an operation shuts the connection down: later calls fail.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"

namespace base::ws {

inline const Error ErrMessageTooBig = New("websocket: message too big");
inline const Error ErrClosed = New("websocket: connection closed");
inline const Error ErrBadAddress = New("websocket: unsupported address");

// Standard close codes used by the callers.
inline constexpr int CloseNormal = 1000;
inline constexpr int CloseGoingAway = 1001;
inline constexpr int ClosePolicyViolation = 1008;
inline constexpr int CloseTooBig = 1009;
inline constexpr int CloseInternalError = 1011;

enum class MessageType { Text, Binary };

struct Message {
  MessageType Type = MessageType::Text;
  std::string Data;
};

// The peer closed the connection: carried by the error of Read.
struct CloseError : ErrorDetail {
  int Code = 0;
  std::string Reason;
};

// The server refused the upgrade: its status, headers and (the start of) its body.
struct HandshakeError : ErrorDetail {
  int Status = 0;
  http::Headers Header;
  std::string Body;
};

struct CloseStatus {
  int Code = 0;
  std::string Reason;
};

inline constexpr size_t DefaultReadLimit = 16 << 20;

struct DialOptions {
  http::Headers Header;                   // extra handshake headers (Authorization, ...)
  std::vector<std::string> Subprotocols;  // offered, in order of preference
  size_t ReadLimit = DefaultReadLimit;    // largest incoming message
  std::string ExtraCAPEM;                 // certificates trusted besides the system store
  // Hand back a connection whatever subprotocol the server selected; the
  // caller checks Subprotocol() and closes with its own code and reason.
  bool CallerChecksSubprotocol = false;
};

struct AcceptOptions {
  // Subprotocols this server speaks, in preference order; the first one the
  // client offered is selected. None matching: no subprotocol is selected.
  std::vector<std::string> Subprotocols;
  http::Headers Header;  // extra headers on the 101 answer
  size_t ReadLimit = DefaultReadLimit;
};

class Conn {
 public:
  struct Impl;
  explicit Conn(std::shared_ptr<Impl> impl);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view url, DialOptions opts = {});

  // The next whole message. A close from the peer fails with a CloseError
  // detail; a message over the read limit fails with ErrMessageTooBig after
  // closing the connection with 1009.
  Result<Message> Read(const Context& ctx);
  Error Write(const Context& ctx, MessageType type, std::string_view data);
  Error WriteText(const Context& ctx, std::string_view data) { return Write(ctx, MessageType::Text, data); }
  // Writes the messages in order as one operation: each starts as the one
  // before it completes, without handing the connection to another caller
  // in between. A failure fails the rest (and the connection).
  Error WriteAll(const Context& ctx, MessageType type, std::span<const std::string_view> messages);
  // Sends a ping and waits for its pong, which a concurrent Read receives.
  Error Ping(const Context& ctx, std::string_view payload = {});
  // Starts the closing handshake and waits (boundedly) for the peer's answer,
  // then closes the socket. A second call does nothing.
  Error Close(int code, std::string_view reason);

  // The subprotocol the handshake selected ("" when none).
  const std::string& Subprotocol() const;
  // The handshake request's target (server side) or the dialed target.
  const std::string& Target() const;
  void SetReadLimit(size_t limit);
  // The close code and reason the peer sent, once it has sent one.
  std::optional<CloseStatus> PeerClose() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace base::ws
