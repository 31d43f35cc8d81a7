// The WebSocket transport over a Unix socket (see ws_stream.h).
#include <boost/asio/local/stream_protocol.hpp>

#include "base/ws_stream.h"

namespace base::ws::detail {

using UnixWS = websocket::stream<net::local::stream_protocol::socket>;

Result<std::unique_ptr<Conn>> DialUnix(const Context& ctx, const DialTarget& t, const DialOptions& opts,
                                       const std::string& what) {
  auto impl = std::make_shared<StreamImpl<UnixWS>>(std::make_unique<net::io_context>(), nullptr,
                                                   [](net::io_context& ioc, net::ssl::context*) { return UnixWS(ioc); });
  OpState op;
  auto& sock = beast::get_lowest_layer(impl->ws);
  net::local::stream_protocol::endpoint ep;
  try {
    ep = net::local::stream_protocol::endpoint(t.socketPath);
  } catch (const std::exception&) {
    return Errorf("{}: socket path too long", what);
  }
  TRY(assignNewSocket(sock, net::local::stream_protocol(), what));
  impl->run(ctx, op, [&] { sock.async_connect(ep, [&](error_code ec) { impl->complete(op, ec); }); });
  if (op.ec) {
    impl->markBroken();
    if (ctx.Done()) return Wrap(ctx.Err(), what);
    return fromEC(op.ec, what);
  }
  return finishDial(ctx, std::move(impl), t, opts, what);
}

template Result<std::unique_ptr<Conn>> Accept<UnixSocket>(const Context&, std::unique_ptr<net::io_context>,
                                                          std::unique_ptr<UnixSocket>, const UpgradeRequest&,
                                                          const AcceptOptions&);

}  // namespace base::ws::detail
