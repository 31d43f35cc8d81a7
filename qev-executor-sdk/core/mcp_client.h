// A general MCP client for servers the executor reaches itself: the
// handshake ("initialize", then "notifications/initialized"), paged
// "tools/list" and "tools/call", over either a started command's standard
// input and output (one JSON-RPC message per line) or streamable HTTP (one
// POST per message, answered with JSON or an event stream; no standalone
// stream, no resumption). Every message read is bounded by the caller's
// limit.
//
//   auto wire = TRY(qevexecutor::StartCommandWire(ctx, cmd, {}));
//   auto s = TRY(qevexecutor::MCPSession::Connect(ctx, std::move(wire), {.Name = "x", .Version = "1"}));
//   auto page = TRY(s->ListTools(ctx, ""));
//   auto result = TRY(s->CallTool(ctx, "echo", R"({"text":"hi"})"));
//   s->Close();
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"
#include "base/json.h"
#include "qev-executor-sdk/core/unix_process.h"

namespace qevexecutor {

// A message that is not JSON-RPC, a reply that is neither result nor error.
inline const base::Error ErrMCPProtocol = base::New("qevexecutor: MCP protocol error");
// A server's output ended (stdio) before the reply came.
inline const base::Error ErrMCPClosed = base::New("qevexecutor: MCP server closed the connection");
// One message over the client's limit.
inline const base::Error ErrMCPTooLarge = base::New("qevexecutor: MCP message too large");

// A JSON-RPC error answer of the server.
struct MCPErrorInfo : base::ErrorDetail {
  int64_t Code = 0;
  std::string Message;
};

struct MCPClientLimits {
  // One line of a stdio server, one HTTP body or one event's data.
  size_t MaxMessageBytes = size_t{1} << 20;
  // How long a stdio server has to exit once its input is closed; then its
  // group is killed.
  base::Duration CloseGrace = std::chrono::milliseconds(250);
};

// One JSON-RPC message pipe to a server.
class MCPWire {
 public:
  virtual ~MCPWire() = default;
  // Sends one request and returns the text of the reply that carries id.
  virtual base::Result<std::string> Request(const base::Context& ctx, int64_t id, std::string body) = 0;
  // Sends one notification.
  virtual base::Error Notify(const base::Context& ctx, std::string body) = 0;
  // Ends the exchange; idempotent. A stdio server gets end of file on its
  // input, the grace, then SIGKILL to its group, and is waited for.
  virtual void Close() = 0;
};

// Starts cmd with its standard input and output taken over by the wire
// (its other settings, the process group and cancellation among them, are
// the caller's). The command stays shared so that its owner can signal it.
base::Result<std::unique_ptr<MCPWire>> StartCommandWire(const base::Context& ctx, std::shared_ptr<Command> cmd,
                                                        MCPClientLimits limits);

// Streamable HTTP on endpoint through http (the transport decides proxies,
// redirects and time-outs). The Mcp-Session-Id of the handshake's answer
// goes on every later message.
std::unique_ptr<MCPWire> NewHTTPWire(std::shared_ptr<base::http::Transport> http, std::string endpoint,
                                     MCPClientLimits limits);

struct MCPClientInfo {
  std::string Name;
  std::string Version;
};

struct MCPToolsPage {
  std::vector<base::json::Value> Tools;  // the "tools" items as the server sent them
  std::string NextCursor;                // "" on the last page
};

// One open MCP session. Calls run one at a time.
class MCPSession {
 public:
  // Runs the handshake; on failure the wire is closed and the error returned.
  static base::Result<std::unique_ptr<MCPSession>> Connect(const base::Context& ctx, std::unique_ptr<MCPWire> wire,
                                                           const MCPClientInfo& info);
  ~MCPSession();
  MCPSession(const MCPSession&) = delete;
  MCPSession& operator=(const MCPSession&) = delete;

  base::Result<MCPToolsPage> ListTools(const base::Context& ctx, const std::string& cursor);
  // arguments is JSON object text, sent as it is. Returns the "result"
  // object's text unchanged (a tool error is a result too).
  base::Result<std::string> CallTool(const base::Context& ctx, std::string_view name, std::string_view arguments);
  void Close();

 private:
  explicit MCPSession(std::unique_ptr<MCPWire> wire) : wire_(std::move(wire)) {}
  base::Result<std::string> call(const base::Context& ctx, std::string_view method, std::string_view params);

  std::unique_ptr<MCPWire> wire_;
  int64_t nextID_ = 1;
};

// The "result" member's text of a reply to id, or the reply's error
// (MCPErrorInfo) or ErrMCPProtocol.
base::Result<std::string> mcpReplyResult(std::string_view reply, int64_t id);

}  // namespace qevexecutor
