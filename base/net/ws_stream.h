// Internal to base's WebSocket files: the byte streams a WebSocket runs over,
// behind one interface. Beast's WebSocket stream is compiled once, in
// ws_stream.cc, over Transport; each transport file (ws_unix.cc, ws_plain.cc,
// ws_tls.cc) only wraps its socket in a TransportOf and sets up the
// connection, so Beast's large templates are not compiled once per transport.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "base/net/ws_beast.h"
#include "base/net/ws_conn.h"

namespace base::ws::detail {

using tcp = net::ip::tcp;
using Role = boost::beast::role_type;

// A completion of a partial read or write, and of a teardown.
using IoHandler = net::any_completion_handler<void(error_code, std::size_t)>;
using DoneHandler = net::any_completion_handler<void(error_code)>;

// A buffer sequence held by value, so that an operation in flight may keep
// it. A longer sequence is cut short: a partial read or write may move fewer
// bytes than asked, and its caller goes on with the rest.
template <class Buffer>
struct BufferList {
  static constexpr std::size_t Max = 16;
  std::array<Buffer, Max> items;
  std::size_t n = 0;

  template <class Sequence>
  static BufferList From(const Sequence& seq) {
    BufferList l;
    for (auto it = net::buffer_sequence_begin(seq); it != net::buffer_sequence_end(seq) && l.n < Max; ++it) {
      Buffer b(*it);
      // Empty buffers would let a write of nothing pass for progress.
      if (b.size() != 0) l.items[l.n++] = b;
    }
    return l;
  }
  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + n; }
};
using ReadBuffers = BufferList<net::mutable_buffer>;
using WriteBuffers = BufferList<net::const_buffer>;

// A connected byte stream: TCP, TLS on TCP or a Unix socket.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void asyncReadSome(const ReadBuffers& b, IoHandler h) = 0;
  virtual void asyncWriteSome(const WriteBuffers& b, IoHandler h) = 0;
  // The end of the stream below a closed WebSocket (TLS: its close_notify).
  virtual void asyncTeardown(Role role, DoneHandler h) = 0;
  virtual void teardown(Role role, error_code& ec) = 0;
  virtual void close(error_code& ec) = 0;
  virtual int nativeHandle() = 0;
  // Whether reading may itself write to the socket (TLS records of its own).
  virtual bool readsMayWrite() const = 0;

  // Reads, writes and teardowns started and not yet completed; only the
  // thread driving the I/O context starts, completes and reads them.
  int pendingReads = 0;
  int pendingWrites = 0;
  int pendingTeardowns = 0;
};

template <class Stream>
struct TransportOf final : Transport {
  template <class... Args>
  explicit TransportOf(Args&&... args) : s(std::forward<Args>(args)...) {}

  // The handlers come from Beast's operations on the same I/O context: bound
  // to the stream's own executor they run as directly as without the
  // erasure (and a teardown can post them).
  void asyncReadSome(const ReadBuffers& b, IoHandler h) override {
    ++pendingReads;
    s.async_read_some(b, net::bind_executor(s.get_executor(),
                                            [this, h = std::move(h)](error_code ec, std::size_t n) mutable {
                                              --pendingReads;
                                              std::move(h)(ec, n);
                                            }));
  }
  void asyncWriteSome(const WriteBuffers& b, IoHandler h) override {
    ++pendingWrites;
    s.async_write_some(b, net::bind_executor(s.get_executor(),
                                             [this, h = std::move(h)](error_code ec, std::size_t n) mutable {
                                               --pendingWrites;
                                               std::move(h)(ec, n);
                                             }));
  }
  void asyncTeardown(Role role, DoneHandler h) override {
    // The role's namespace brings in the TLS stream's overloads.
    using boost::beast::websocket::async_teardown;
    ++pendingTeardowns;
    async_teardown(role, s, net::bind_executor(s.get_executor(), [this, h = std::move(h)](error_code ec) mutable {
                     --pendingTeardowns;
                     std::move(h)(ec);
                   }));
  }
  void teardown(Role role, error_code& ec) override {
    using boost::beast::websocket::teardown;
    teardown(role, s, ec);
  }
  void close(error_code& ec) override { boost::beast::get_lowest_layer(s).close(ec); }
  int nativeHandle() override { return boost::beast::get_lowest_layer(s).native_handle(); }
  bool readsMayWrite() const override { return std::is_same_v<Stream, TlsStream>; }

  Stream s;
};

// A WebSocket connection over transport, which runs on ioc; sslctx (client
// TLS only) is kept for as long as the transport. Not yet set up: dial with
// connectTCP (or the transport's own connect), then finishDial.
std::shared_ptr<Conn::Impl> newStream(std::unique_ptr<net::io_context> ioc, std::unique_ptr<net::ssl::context> sslctx,
                                      std::unique_ptr<Transport> transport);

// Resolves t's host and connects sock (a socket of impl's transport) to the
// first address that answers.
Error connectTCP(const Context& ctx, Conn::Impl& impl, tcp::socket& sock, const DialTarget& t, const std::string& what);

// The client's WebSocket handshake on a connected stream from newStream.
Result<std::unique_ptr<Conn>> finishDial(const Context& ctx, std::shared_ptr<Conn::Impl> impl, const DialTarget& t,
                                         const DialOptions& opts, const std::string& what);

// The server side of the upgrade on transport (see Accept in ws_beast.h).
Result<std::unique_ptr<Conn>> acceptStream(const Context& ctx, std::unique_ptr<net::io_context> ioc,
                                           std::unique_ptr<Transport> transport, const UpgradeRequest& req,
                                           const AcceptOptions& opts);

// Opens sock for protocol with a descriptor that is close-on-exec from the start.
template <class Socket, class Protocol>
Error assignNewSocket(Socket& sock, const Protocol& protocol, const std::string& what) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return Wrap(LastErrno(), what);
  error_code ec;
  sock.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return fromEC(ec, what);
  }
  return Error();
}

// Accept for one kind of server stream: the stream moves into a transport
// (its emptied shell is dropped while ioc still lives).
template <class NextLayer>
Result<std::unique_ptr<Conn>> Accept(const Context& ctx, std::unique_ptr<net::io_context> ioc,
                                     std::unique_ptr<NextLayer> next, const UpgradeRequest& req,
                                     const AcceptOptions& opts) {
  auto transport = std::make_unique<TransportOf<NextLayer>>(std::move(*next));
  next.reset();
  return acceptStream(ctx, std::move(ioc), std::move(transport), req, opts);
}

}  // namespace base::ws::detail
