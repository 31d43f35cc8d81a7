// Session MCP channels: one WebSocket channel per MCP server of an assigned
// session, beside the control channel. Each opening takes a fresh executor
// token; the core relays the server's lines through the channel's Conn.
//
//   auto ch = TRY(client->OpenMCPChannel(ctx, sessionID, serverKey));
//   TRY(ch->conn().Write(ctx, line));
//   (void)ch->Close();
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "qev-executor-sdk/channel/options.h"
#include "qev-executor-sdk/channel/transport.h"

namespace qevexecutor {

inline const base::Error ErrMCPScope = base::New("qevexecutor: executor token does not allow the mcp channel");

// The subprotocol of every mcp channel, whatever the control channel speaks.
inline constexpr std::string_view MCPSubprotocol = "qev.executor.v1.1";
inline constexpr int MCPCloseCode = 1000;
inline constexpr std::string_view MCPCloseReason = "mcp channel closed";

class MCPChannel {
 public:
  explicit MCPChannel(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
  // The channel's connection: the core reads and writes frames through it.
  Conn& conn() { return *conn_; }
  // Closes with 1000 "mcp channel closed".
  base::Error Close() { return conn_->Close(MCPCloseCode, MCPCloseReason); }

 private:
  std::unique_ptr<Conn> conn_;
};

// What opening an mcp channel needs of the client.
class MCPChannelSource {
 public:
  virtual ~MCPChannelSource() = default;
  virtual bool mcpStopped() = 0;
  // A fresh executor token, as for the control channel.
  virtual base::Result<ExecutorTokenResponse> mcpToken(const base::Context& ctx) = 0;
  // The client's options (WSURL, Dial).
  virtual const Options& mcpOptions() = 0;
  // max_mcp_frame_bytes of the last registration answer (0 or less: none).
  virtual int64_t mcpRegisteredFrameLimit() = 0;
};

namespace detail {
// The largest message read on an mcp channel: the registered limit when
// positive, else MaxChannelMessage.
size_t mcpFrameLimit(int64_t registered);
base::Result<std::unique_ptr<MCPChannel>> openMCPChannel(MCPChannelSource& src, const base::Context& ctx,
                                                         std::string_view sessionID, std::string_view serverKey);
}  // namespace detail

}  // namespace qevexecutor
