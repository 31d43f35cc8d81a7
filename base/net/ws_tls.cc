// The WebSocket transport over TLS on TCP (see ws_stream.h).
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/x509v3.h>

#include "base/net/ws_stream.h"

namespace base::ws::detail {

template struct TransportOf<TlsStream>;

namespace {

bool isIPLiteral(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

Result<std::unique_ptr<Conn>> DialTLS(const Context& ctx, const DialTarget& t, const DialOptions& opts,
                                      const std::string& what) {
  // wss: the system trust store plus the extra CAs, and the host name (or IP
  // address) checked against the certificate.
  auto sslctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
  error_code ec;
  sslctx->set_default_verify_paths(ec);
  if (!opts.ExtraCAPEM.empty()) {
    sslctx->add_certificate_authority(net::buffer(opts.ExtraCAPEM), ec);
    if (ec) return Errorf("{}: the extra CA certificates: {}", what, ec.message());
  }
  sslctx->set_verify_mode(net::ssl::verify_peer);
  auto ioc = std::make_unique<net::io_context>();
  auto transport = std::make_unique<TransportOf<TlsStream>>(*ioc, *sslctx);
  TlsStream& tls = transport->s;
  auto impl = newStream(std::move(ioc), std::move(sslctx), std::move(transport));
  TRY(connectTCP(ctx, *impl, tls.next_layer(), t, what));
  SSL* ssl = tls.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isIPLiteral(t.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, t.host.c_str());
    X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0);
  }
  OpState op;
  impl->run(ctx, op, [&] {
    tls.async_handshake(net::ssl::stream_base::client, [&](error_code e) { impl->complete(op, e); });
  });
  if (op.ec) {
    impl->markBroken();
    if (ctx.Done()) return Wrap(ctx.Err(), what);
    return fromEC(op.ec, what + ": TLS handshake");
  }
  return finishDial(ctx, std::move(impl), t, opts, what);
}

template Result<std::unique_ptr<Conn>> Accept<TlsStream>(const Context&, std::unique_ptr<net::io_context>,
                                                         std::unique_ptr<TlsStream>, const UpgradeRequest&,
                                                         const AcceptOptions&);

}  // namespace base::ws::detail
