// Internal glue between the loopback HTTP server and WebSocket connections:
// Beast types, so only .cc files of base include this header.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/net/ws.h"

namespace base::ws::detail {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;
using TcpSocket = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
using UnixSocket = boost::asio::local::stream_protocol::socket;

// Completes the upgrade of a request that the server has read from next,
// which runs on ioc; the new connection owns both (next is emptied while ioc
// still lives). On failure both are closed.
template <class NextLayer>
Result<std::unique_ptr<Conn>> Accept(const Context& ctx, std::unique_ptr<boost::asio::io_context> ioc,
                                     std::unique_ptr<NextLayer> next, const UpgradeRequest& req,
                                     const AcceptOptions& opts);

extern template Result<std::unique_ptr<Conn>> Accept<TcpSocket>(const Context&,
                                                                std::unique_ptr<boost::asio::io_context>,
                                                                std::unique_ptr<TcpSocket>, const UpgradeRequest&,
                                                                const AcceptOptions&);
extern template Result<std::unique_ptr<Conn>> Accept<TlsStream>(const Context&,
                                                                std::unique_ptr<boost::asio::io_context>,
                                                                std::unique_ptr<TlsStream>, const UpgradeRequest&,
                                                                const AcceptOptions&);
extern template Result<std::unique_ptr<Conn>> Accept<UnixSocket>(const Context&,
                                                                 std::unique_ptr<boost::asio::io_context>,
                                                                 std::unique_ptr<UnixSocket>, const UpgradeRequest&,
                                                                 const AcceptOptions&);

// The subprotocol the server selects: the first of ours that the client offered.
std::string SelectSubprotocol(const UpgradeRequest& req, const std::vector<std::string>& ours);

}  // namespace base::ws::detail
