// A small, strict MCP client over streamable HTTP: one JSON-RPC message per
// POST, answered with a JSON body or a server-sent event stream, with the
// session and protocol headers. Nothing else of the transport (no GET
// stream, no resumption) is spoken.
//
//   auto resp = TRY(qevexecutor::PostMCP(ctx, http, {.Endpoint = url, .Token = t, .Body = req}));
//   auto reply = TRY(qevexecutor::ReadRPCReply(resp, 7));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"

namespace qevexecutor {

inline constexpr std::string_view mcpProtocolVersion = "2025-06-18";
// Most of a gateway answer that is read; also the longest event-stream line.
inline constexpr size_t maxGatewayReply = size_t{64} << 20;

// A stream that ended without the awaited reply.
inline const base::Error ErrNoReply = base::New("qevexecutor: the event stream ended without the reply");

struct MCPPost {
  std::string Endpoint;
  std::string Token;      // sent as "Authorization: Bearer <token>" when not empty
  std::string SessionID;  // sent as Mcp-Session-Id when not empty
  // MCP-Protocol-Version goes on every request but the first "initialize".
  bool ProtocolHeader = true;
  std::string Body;  // one JSON-RPC message
};

// Sends one message. Any HTTP answer is returned with its body unread.
base::Result<base::http::Response> PostMCP(const base::Context& ctx, base::http::Transport& http, const MCPPost& post);

// The reply to request id: for "text/event-stream" the first event whose data
// is an object with that id; otherwise the whole body. At most
// maxGatewayReply bytes are read.
base::Result<std::string> ReadRPCReply(base::http::Response& resp, int64_t id);
// The same with a limit of its own on the body, each event-stream line and
// each event's data (a client of a local server reads far less than a
// gateway's answer); a longer one is ErrReplyTooLarge.
base::Result<std::string> ReadRPCReply(base::http::Response& resp, int64_t id, size_t limit);
inline const base::Error ErrReplyTooLarge = base::New("qevexecutor: MCP reply too large");

// Reads and drops at most maxGatewayReply bytes of the body.
base::Error DiscardBody(base::http::Response& resp);

}  // namespace qevexecutor
