// The WebSocket transport over a Unix socket (see ws_stream.h).
#include "base/net/ws_stream.h"

namespace base::ws::detail {

template struct TransportOf<UnixSocket>;

Result<std::unique_ptr<Conn>> DialUnix(const Context& ctx, const DialTarget& t, const DialOptions& opts,
                                       const std::string& what) {
  auto ioc = std::make_unique<net::io_context>();
  auto transport = std::make_unique<TransportOf<UnixSocket>>(*ioc);
  UnixSocket& sock = transport->s;
  auto impl = newStream(std::move(ioc), nullptr, std::move(transport));
  net::local::stream_protocol::endpoint ep;
  try {
    ep = net::local::stream_protocol::endpoint(t.socketPath);
  } catch (const std::exception&) {
    return Errorf("{}: socket path too long", what);
  }
  TRY(assignNewSocket(sock, net::local::stream_protocol(), what));
  OpState op;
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
