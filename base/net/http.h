// HTTP client: a Transport turns a Request into a Response whose body is read
// as a stream. The libcurl transport adds deadlines, cancellation, size caps,
// an explicit proxy decision and a hook that vets every address before it is
// connected. Transports can be wrapped (to tee or record an exchange).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace base::http {

inline const Error ErrHeaderTimeout = NewTimeout("http: timeout awaiting response headers");
inline const Error ErrTimeout = NewTimeout("http: request timed out");
inline const Error ErrHeaderTooLarge = New("http: response headers too large");
inline const Error ErrBodyTooLarge = New("http: body too large");
inline const Error ErrBodyLength = New("http: request body does not match its declared length");
// A connection of the kit's transports failed: connecting, the TLS handshake,
// a read or a write (the peer reset or closed it, the network went away).
// The HTTP and WebSocket transports carry it in their errors' chains, so a
// caller tells a passing network failure from a refusal with Is.
inline const Error ErrNetwork = New("network failure");
// The exchange failed before any byte of the request left this computer
// (name resolution, connecting, the TLS handshake): the peer cannot have acted
// on it. Transport errors carry it in their chain; test with Is. It is a
// network failure too (Is(err, ErrNetwork) holds).
inline const Error ErrNotSent = ErrorBuilder{.message = "http: request not sent", .cause = ErrNetwork}.Build();
// The peer's certificate failed verification (an unknown authority, a
// wrong name, an expired certificate): a request not sent. Test with Is.
inline const Error ErrCertUntrusted =
    ErrorBuilder{.message = "http: certificate not trusted", .cause = ErrNotSent}.Build();

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}
  explicit Headers(std::vector<Field> fields) : fields_(std::move(fields)) {}

  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  std::optional<std::string> Find(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name).has_value(); }
  // Replaces every value of name with one.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// A source of bytes. Read fills part of buf and returns how many bytes it
// wrote; 0 means the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// A Reader over bytes it owns.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t off_ = 0;
};

// Stops after max bytes, as if the source ended there.
class LimitedReader final : public Reader {
 public:
  LimitedReader(Reader& r, size_t max) : r_(r), left_(max) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return size_t{0};
    if (buf.size() > left_) buf = buf.first(left_);
    auto n = r_.Read(buf);
    if (n) left_ -= *n;
    return n;
  }

 private:
  Reader& r_;
  size_t left_;
};

// Reads r to its end; more than max bytes (when max > 0) gives ErrBodyTooLarge.
Result<std::string> ReadAll(Reader& r, size_t max = 0);

// What ended a relay: the source's failure, or the sink's (at most one is set).
struct RelayEnd {
  Error ReadErr;
  Error WriteErr;
};
// Hands r's bytes to write as they arrive, in pieces of at most chunk bytes,
// until r ends or either side fails. Two threads (the caller's and one of
// its own) take turns: one reads the next piece while the other writes the
// last, so receiving and sending overlap, and a piece that arrives alone is
// written by the thread that read it. r and write are each used by one
// thread at a time, pieces in order. Every byte read before a read failure
// is written first. When write fails, stopReading must end a read that
// waits (it cancels the context r's exchange runs under); the relay returns
// once both threads have stopped.
RelayEnd Relay(Reader& r, size_t chunk, const std::function<Error(std::string_view)>& write,
               const std::function<void()>& stopReading);

struct Request {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  // The body and its exact length in bytes. A reader that ends early or has
  // more bytes than BodyLength fails the request with ErrBodyLength.
  std::unique_ptr<Reader> Body;
  int64_t BodyLength = 0;
  // The whole exchange, body included (0: no limit beyond the context).
  Duration Timeout{0};
  // A transfer that moves no byte for this long fails as timed out, the
  // body's middle included (0: none). Whole seconds, at least one: libcurl's
  // low-speed limit.
  Duration StallTimeout{0};
  // Redirects are answered as they come unless this is set.
  bool FollowRedirects = false;

  // Sets Body and BodyLength from bytes.
  void SetBody(std::string data);
};

struct Response {
  int Status = 0;
  Headers Header;
  // The body, read as it arrives; never null. Destroying it abandons the rest.
  std::unique_ptr<Reader> Body;
};

// A non-2xx answer turned into an error; read it back with As<StatusError>.
struct StatusError : ErrorDetail {
  int Status = 0;
  Headers Header;
  std::string Body;  // at most the first bytes of the answer
};
// "<what>: HTTP <status>" with a StatusError detail. Reads up to maxBody
// bytes of the answer's body into the detail.
Error ErrorFromResponse(Response& resp, std::string_view what, size_t maxBody = 4096);

// One HTTP exchange. Wrappers take another Transport and forward to it.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends req and returns once the response headers have arrived. The
  // context governs the whole exchange, reading the body included.
  virtual Result<Response> Do(const Context& ctx, Request req) = 0;
  // Closes the connections kept for reuse that no exchange is using, so the
  // next request opens a fresh one (after a network change or a sleep).
  // Exchanges under way are not touched. Transports without a pool, and
  // wrappers that do not forward it, do nothing.
  virtual void CloseIdleConnections() {}
};

// Where one exchange stands, as a traced request sees it: before a
// connection, sending the request once a connection stands, waiting once
// the request is written, reading at the first response byte.
enum class Phase : int { BeforeConnection = 0, SendingRequest, WaitingForResponse, ReadingResponse };
// "before_connection", "sending_request", "waiting_for_response", "reading_response".
std::string_view PhaseWord(Phase p);

// A trace record that a caller puts in the request's context (WithTrace);
// the libcurl transport moves its phase forward, never back. Safe to read
// from another thread.
class Trace {
 public:
  Phase Current() const { return static_cast<Phase>(phase_.load()); }
  void Advance(Phase p) {
    int want = static_cast<int>(p);
    int cur = phase_.load();
    while (cur < want && !phase_.compare_exchange_weak(cur, want)) {
    }
  }

 private:
  std::atomic<int> phase_{0};
};
Context WithTrace(const Context& parent, std::shared_ptr<Trace> t);
// The trace of ctx, or nullptr.
Trace* TraceOf(const Context& ctx);

// The address a connection is about to be made to.
struct Address {
  std::string IP;  // numeric, without brackets
  uint16_t Port = 0;
};

struct CurlOptions {
  // PEM certificates trusted besides the system store (tests use a private CA).
  std::string ExtraCAPEM;
  // Per connection attempt, TLS handshake included (0: libcurl's default).
  Duration ConnectTimeout{0};
  // Time from sending the request to the end of the response headers (0: none).
  Duration ResponseHeaderTimeout{0};
  size_t MaxResponseHeaderBytes = 1 << 20;
  // Cap on each response body (0: none); the reader fails with ErrBodyTooLarge.
  size_t MaxResponseBodyBytes = 0;
  // Wait for a "100 Continue" before sending a large body.
  Duration ExpectContinueTimeout = std::chrono::seconds(1);
  // Bytes libcurl receives at once (0: its default, 16 KiB; at most 512 KiB).
  // A relay that reads little at a time pays one network wake-up per
  // receive, so a larger one helps long streamed bodies.
  size_t ReceiveBufferBytes = 0;
  // Every connection is closed after its exchange.
  bool DisableKeepAlive = false;
  // Idle connections kept for reuse per origin (scheme, host and port).
  size_t MaxIdlePerHost = 4;
  // An idle connection older than this is closed, not reused (0: libcurl's default).
  Duration IdleConnTimeout{0};
  // Fixed name resolution in libcurl's form "host:port:address[,address]",
  // used before the system resolver (tests point names at chosen addresses).
  std::vector<std::string> Resolve;
  // The proxy for a request: its URL, or "" to go direct. Unset: always
  // direct. The process environment is never consulted.
  std::function<Result<std::string>(const Request&)> Proxy;
  // Called with every resolved address before a connection is made; an error
  // refuses that address, and a request that reaches no address fails with
  // the first such error.
  std::function<Error(const Address&)> VetAddress;
};

// The libcurl transport. It can be shared by many threads.
Result<std::shared_ptr<Transport>> NewCurlTransport(CurlOptions opts = {});

// Opens libcurl now instead of at its first call (it is opened once, on
// first use); false when it cannot be opened.
bool LoadCurl();

}  // namespace base::http
