#include "qev-executor-sdk/channel/mcp_channel.h"

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace qevexecutor::detail {

size_t mcpFrameLimit(int64_t registered) {
  if (registered <= 0) return MaxChannelMessage;
  if (static_cast<uint64_t>(registered) > std::numeric_limits<size_t>::max()) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(registered);
}

base::Result<std::unique_ptr<MCPChannel>> openMCPChannel(MCPChannelSource& src, const base::Context& ctx,
                                                         std::string_view sessionID, std::string_view serverKey) {
  if (base::TrimSpaceASCII(sessionID).empty()) return base::New("qevexecutor: sessionID is required");
  if (base::TrimSpaceASCII(serverKey).empty()) return base::New("qevexecutor: serverKey is required");
  if (src.mcpStopped()) return ErrClientStopped;
  ExecutorTokenResponse token = TRY(src.mcpToken(ctx));
  const auto& scope = token.ChannelScope;
  if (!scope.empty() && std::find(scope.begin(), scope.end(), "mcp") == scope.end()) return ErrMCPScope;
  const Options& opts = src.mcpOptions();
  if (!opts.WSURL.empty()) token.WSURL = opts.WSURL;
  ChannelTarget target{.Channel = "mcp", .SessionID = std::string(sessionID), .ServerKey = std::string(serverKey)};
  auto conn = opts.Dial(ctx, token, std::string(MCPSubprotocol), target);
  if (!conn) return base::Wrap(conn.error(), "qevexecutor: mcp channel dial");
  setReadLimit(**conn, mcpFrameLimit(src.mcpRegisteredFrameLimit()));
  return std::make_unique<MCPChannel>(std::move(*conn));
}

}  // namespace qevexecutor::detail
