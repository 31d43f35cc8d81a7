// The WebSocket transport over plain TCP (see ws_stream.h).
#include "base/ws_stream.h"

namespace base::ws::detail {

using PlainWS = websocket::stream<tcp::socket>;

Result<std::unique_ptr<Conn>> DialPlain(const Context& ctx, const DialTarget& t, const DialOptions& opts,
                                        const std::string& what) {
  auto impl = std::make_shared<StreamImpl<PlainWS>>(std::make_unique<net::io_context>(), nullptr,
                                                    [](net::io_context& ioc, net::ssl::context*) { return PlainWS(ioc); });
  TRY(connectTCP(ctx, *impl, t, what));
  return finishDial(ctx, std::move(impl), t, opts, what);
}

template Result<std::unique_ptr<Conn>> Accept<TcpSocket>(const Context&, std::unique_ptr<net::io_context>,
                                                         std::unique_ptr<TcpSocket>, const UpgradeRequest&,
                                                         const AcceptOptions&);

}  // namespace base::ws::detail
