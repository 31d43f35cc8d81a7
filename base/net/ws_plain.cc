// The WebSocket transport over plain TCP (see ws_stream.h).
#include "base/net/ws_stream.h"

namespace base::ws::detail {

template struct TransportOf<TcpSocket>;

Result<std::unique_ptr<Conn>> DialPlain(const Context& ctx, const DialTarget& t, const DialOptions& opts,
                                        const std::string& what) {
  auto ioc = std::make_unique<net::io_context>();
  auto transport = std::make_unique<TransportOf<TcpSocket>>(*ioc);
  TcpSocket& sock = transport->s;
  auto impl = newStream(std::move(ioc), nullptr, std::move(transport));
  TRY(connectTCP(ctx, *impl, sock, t, what));
  return finishDial(ctx, std::move(impl), t, opts, what);
}

template Result<std::unique_ptr<Conn>> Accept<TcpSocket>(const Context&, std::unique_ptr<net::io_context>,
                                                         std::unique_ptr<TcpSocket>, const UpgradeRequest&,
                                                         const AcceptOptions&);

}  // namespace base::ws::detail
