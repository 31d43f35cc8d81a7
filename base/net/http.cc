#include "base/net/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/mutex.h"
#include "base/task_group.h"
#include "base/text.h"

namespace base::http {

// ---- Headers and readers ----

namespace {
// Not the kit's trim: a header's optional whitespace is space and tab only,
// and only at the end may the line's CR LF go with it.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}
}  // namespace

std::string_view PhaseWord(Phase p) {
  switch (p) {
    case Phase::SendingRequest: return "sending_request";
    case Phase::WaitingForResponse: return "waiting_for_response";
    case Phase::ReadingResponse: return "reading_response";
    default: return "before_connection";
  }
}

Context WithTrace(const Context& parent, std::shared_ptr<Trace> t) { return WithValue(parent, std::move(t)); }

Trace* TraceOf(const Context& ctx) {
  const auto* t = ctx.Value<std::shared_ptr<Trace>>();
  return t ? t->get() : nullptr;
}

std::string Headers::Get(std::string_view name) const { return Find(name).value_or(""); }

std::optional<std::string> Headers::Find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string name, std::string value) {
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - off_);
  std::memcpy(buf.data(), data_.data() + off_, n);
  off_ += n;
  return n;
}

Result<std::string> ReadAll(Reader& r, size_t max) {
  std::string out;
  char buf[16384];
  for (;;) {
    size_t n = TRY(r.Read(buf));
    if (n == 0) return out;
    if (max > 0 && out.size() + n > max) return ErrBodyTooLarge;
    out.append(buf, n);
  }
}

namespace {

// Two threads take turns: the one holding the read turn reads a piece, hands
// the turn on, then writes the piece once every earlier piece is written. A
// piece that arrives alone is written by the thread that read it, with no
// hand-over, while the other thread already waits for the next one.
struct RelayState {
  Mutex mu;
  CondVar cv;
  bool reading GUARDED_BY(mu) = false;   // a thread holds the read turn
  uint64_t nextRead GUARDED_BY(mu) = 0;  // number of the next piece to read
  uint64_t nextWrite GUARDED_BY(mu) = 0;
  bool readEnded GUARDED_BY(mu) = false;  // the source ended or failed
  bool stop GUARDED_BY(mu) = false;       // the sink failed
  Error readErr GUARDED_BY(mu);
  Error writeErr GUARDED_BY(mu);
};

void relayTurns(Reader& r, size_t chunk, const std::function<Error(std::string_view)>& write,
                const std::function<void()>& stopReading, RelayState& st) {
  std::string buf(chunk, '\0');
  bool stopRead = false;
  {
    std::lock_guard lk(st.mu);
    bool haveTurn = false;
    for (;;) {
      if (!haveTurn) {
        while (st.reading && !st.readEnded && !st.stop) st.cv.Wait(st.mu);
        if (st.readEnded || st.stop) break;
        st.reading = true;
      }
      const uint64_t seq = st.nextRead++;
      std::optional<Result<size_t>> n;
      {
        MutexUnlock unlocked(st.mu);
        n = r.Read(buf);
      }
      if (!*n || **n == 0) {
        if (!*n && !st.stop) st.readErr = n->error();
        st.reading = false;
        st.readEnded = true;
        st.cv.Broadcast();
        break;
      }
      // A full buffer means more is waiting: the other thread reads it while
      // this one writes. A smaller piece is all there was, so this thread
      // keeps the turn and no wake-up of the other lands on its way out.
      haveTurn = **n < buf.size();
      if (!haveTurn) {
        st.reading = false;
        st.cv.Broadcast();
      }
      while (st.nextWrite != seq && !st.stop) st.cv.Wait(st.mu);
      if (st.stop) break;
      Error err;
      {
        MutexUnlock unlocked(st.mu);
        err = write(std::string_view(buf.data(), **n));
      }
      ++st.nextWrite;
      if (err) {
        st.writeErr = err;
        st.stop = stopRead = true;
        st.cv.Broadcast();
        break;
      }
      if (!haveTurn) st.cv.Broadcast();  // only then may the other wait to write
    }
  }
  if (stopRead && stopReading) stopReading();
}

}  // namespace

RelayEnd Relay(Reader& r, size_t chunk, const std::function<Error(std::string_view)>& write,
               const std::function<void()>& stopReading) {
  chunk = std::max<size_t>(chunk, 1);
  auto st = std::make_shared<RelayState>();
  {
    // Without a second thread this one reads and writes in turn.
    TaskGroup other;
    (void)other.Go(
        [&r, chunk, &write, &stopReading, st](const Context&) { relayTurns(r, chunk, write, stopReading, *st); });
    relayTurns(r, chunk, write, stopReading, *st);
    other.Wait();
  }
  std::lock_guard lk(st->mu);
  // A read that a failed write stopped is no failure of the source.
  if (st->writeErr) return {.WriteErr = st->writeErr};
  return {.ReadErr = st->readErr};
}

void Request::SetBody(std::string data) {
  BodyLength = static_cast<int64_t>(data.size());
  Body = std::make_unique<StringReader>(std::move(data));
}

Error ErrorFromResponse(Response& resp, std::string_view what, size_t maxBody) {
  auto d = std::make_shared<StatusError>();
  d->Status = resp.Status;
  d->Header = resp.Header;
  if (resp.Body && maxBody > 0) {
    std::string body;
    char buf[4096];
    while (body.size() < maxBody) {
      auto n = resp.Body->Read(std::span<char>(buf, std::min(sizeof buf, maxBody - body.size())));
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    d->Body = std::move(body);
  }
  return WithDetail(std::move(d), fmt::format("{}: HTTP {}", what, resp.Status));
}

// ---- libcurl transport ----

namespace {

using SteadyClock = std::chrono::steady_clock;

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "METHOD scheme://host[:port]/path" without user information or query, for
// error texts: queries may carry credentials.
std::string describe(const Request& req) {
  std::string url = req.URL;
  if (auto q = url.find_first_of("?#"); q != std::string::npos) url.resize(q);
  if (auto s = url.find("://"); s != std::string::npos) {
    auto hostStart = s + 3;
    auto pathStart = url.find('/', hostStart);
    auto at = url.rfind('@', pathStart == std::string::npos ? url.size() : pathStart);
    if (at != std::string::npos && at >= hostStart) url.erase(hostStart, at + 1 - hostStart);
  }
  return req.Method + " " + url;
}

bool isRedirect(int status) { return status >= 300 && status < 400 && status != 304; }

struct Pool;

// One request in flight; shared by Do and the response body.
struct Exchange {
  std::shared_ptr<Pool> pool;
  const CurlOptions* opts = nullptr;  // owned by the transport, which the pool keeps alive
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  curl_slist* resolveList = nullptr;
  std::string origin;  // key of the idle pool
  std::string what;
  char errbuf[CURL_ERROR_SIZE] = {0};

  Context ctx;
  Registration reg;
  std::atomic<bool> canceled{false};
  std::optional<SteadyClock::time_point> deadline;        // whole exchange
  std::optional<SteadyClock::time_point> headerDeadline;  // response headers

  std::unique_ptr<Reader> reqBody;
  int64_t reqRemaining = 0;

  bool follow = false;
  int status = 0;
  std::vector<Headers::Field> fields;
  size_t headerBytes = 0;
  bool headersDone = false;

  std::string buf;  // body bytes not yet handed out
  size_t bufOff = 0;
  size_t bodyTotal = 0;
  bool paused = false;
  // The caller's buffer while a body read waits with nothing buffered: body
  // bytes go straight into it, and only what does not fit into buf.
  std::span<char> direct;
  size_t directLen = 0;

  bool done = false;
  CURLcode result = CURLE_OK;
  bool sending = false;  // a connection stood and the request began to go out
  Trace* trace = nullptr;  // the caller's, kept alive by ctx
  Error cbErr;   // failure found inside a callback
  Error vetErr;  // first address refused by the vetting hook

  ~Exchange();
  Error pump(bool untilHeaders);
  Error finalError();
  size_t buffered() const { return buf.size() - bufOff; }
  bool haveBody() const { return directLen > 0 || buffered() > 0; }
};

// Idle multi handles per origin, each with its own connection cache: a handle
// is used by one exchange at a time, so kept-alive connections need no
// cross-thread sharing inside libcurl.
struct Pool {
  struct Idle {
    CURLM* multi;
    SteadyClock::time_point since;
  };
  CurlOptions opts;
  std::vector<X509*> extraCAs;
  base::Mutex mu;
  std::map<std::string, std::vector<Idle>> idle GUARDED_BY(mu);

  ~Pool() {
    for (auto& [k, list] : idle)
      for (auto& i : list) curl_multi_cleanup(i.multi);
    for (auto* c : extraCAs) X509_free(c);
  }
  // Removes handles idle for longer than the idle limit; the caller cleans them up.
  void expire(std::vector<CURLM*>& old) REQUIRES(mu) {
    if (opts.IdleConnTimeout <= Duration::zero()) return;
    auto cutoff = SteadyClock::now() - opts.IdleConnTimeout;
    for (auto it = idle.begin(); it != idle.end();) {
      std::erase_if(it->second, [&](const Idle& i) {
        if (i.since >= cutoff) return false;
        old.push_back(i.multi);
        return true;
      });
      it = it->second.empty() ? idle.erase(it) : std::next(it);
    }
  }
  CURLM* take(const std::string& origin) {
    std::vector<CURLM*> old;
    CURLM* m = nullptr;
    {
      std::lock_guard lk(mu);
      expire(old);
      if (auto it = idle.find(origin); it != idle.end() && !it->second.empty()) {
        m = it->second.back().multi;
        it->second.pop_back();
      }
    }
    for (auto* o : old) curl_multi_cleanup(o);
    return m ? m : curl_multi_init();
  }
  void closeIdle() {
    std::map<std::string, std::vector<Idle>> old;
    {
      std::lock_guard lk(mu);
      old.swap(idle);
    }
    for (auto& [k, list] : old)
      for (auto& i : list) curl_multi_cleanup(i.multi);
  }
  void give(const std::string& origin, CURLM* m, bool reusable) {
    std::vector<CURLM*> old;
    if (reusable && !opts.DisableKeepAlive) {
      std::lock_guard lk(mu);
      expire(old);
      auto& list = idle[origin];
      if (list.size() < opts.MaxIdlePerHost) {
        list.push_back({m, SteadyClock::now()});
        m = nullptr;
      }
    }
    for (auto* o : old) curl_multi_cleanup(o);
    if (m) curl_multi_cleanup(m);
  }
};

// "scheme://host:port" of a URL, lower-cased, without user information.
std::string originOf(std::string_view url) {
  auto s = url.find("://");
  if (s == std::string_view::npos) return std::string(url);
  auto end = url.find_first_of("/?#", s + 3);
  std::string_view hostPort = url.substr(s + 3, end == std::string_view::npos ? std::string_view::npos : end - s - 3);
  if (auto at = hostPort.rfind('@'); at != std::string_view::npos) hostPort.remove_prefix(at + 1);
  std::string out(url.substr(0, s + 3));
  out.append(hostPort);
  return ToLowerASCII(out);
}

Exchange::~Exchange() {
  reg.Stop();
  bool reusable = done && result == CURLE_OK;
  if (easy) {
    if (multi) curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
  }
  if (headerList) curl_slist_free_all(headerList);
  if (resolveList) curl_slist_free_all(resolveList);
  if (multi) pool->give(origin, multi, reusable);
}

Error Exchange::finalError() {
  if (cbErr) return Wrap(cbErr, what);
  if (ctx.Done()) return Wrap(ctx.Err(), what);
  if (result == CURLE_OK) return Error();
  if (vetErr && result == CURLE_COULDNT_CONNECT) return Wrap(vetErr, what);
  std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
  if (!sending) {
    // Keeps the text while letting callers know the peer never saw the request.
    bool cert = result == CURLE_PEER_FAILED_VERIFICATION;
    return ErrorBuilder{.message = fmt::format("{}: {}", what, detail),
                        .cause = cert ? ErrCertUntrusted : ErrNotSent,
                        .timeout = result == CURLE_OPERATION_TIMEDOUT}
        .Build();
  }
  if (result == CURLE_OPERATION_TIMEDOUT) return Wrap(NewTimeout(detail), what);
  return ErrorBuilder{.message = fmt::format("{}: {}", what, detail), .cause = ErrNetwork}.Build();
}

Error Exchange::pump(bool untilHeaders) {
  for (;;) {
    if (canceled.load() || ctx.Done()) {
      canceled = true;
      return Wrap(ctx.Err() ? ctx.Err() : Canceled, what);
    }
    if (untilHeaders ? headersDone : haveBody()) return Error();
    if (cbErr) return Wrap(cbErr, what);
    if (done) return finalError();

    auto now = SteadyClock::now();
    if (deadline && now >= *deadline) return Wrap(ErrTimeout, what);
    if (untilHeaders && headerDeadline && now >= *headerDeadline) return Wrap(ErrHeaderTimeout, what);

    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return Errorf("{}: {}", what, curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        done = true;
        result = msg->data.result;
      }
    }
    if (done || cbErr || (untilHeaders ? headersDone : haveBody())) continue;

    auto wait = std::chrono::milliseconds(1000);
    auto limit = [&](std::optional<SteadyClock::time_point> t) {
      if (!t) return;
      auto rem = std::chrono::ceil<std::chrono::milliseconds>(*t - now);
      wait = std::max(std::chrono::milliseconds(0), std::min(wait, rem));
    };
    limit(deadline);
    if (untilHeaders) limit(headerDeadline);
    mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (mc != CURLM_OK) return Errorf("{}: {}", what, curl_multi_strerror(mc));
  }
}

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  if (ex->trace) ex->trace->Advance(Phase::ReadingResponse);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim one, or the next hop of a redirect).
    ex->fields.clear();
    ex->headerBytes = 0;
    ex->status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int st = 0;
      for (size_t i = sp + 1; i < line.size() && IsDigitASCII(line[i]); ++i) st = st * 10 + (line[i] - '0');
      ex->status = st;
    }
  }
  ex->headerBytes += line.size();
  if (ex->headerBytes > ex->opts->MaxResponseHeaderBytes) {
    ex->cbErr = ErrHeaderTooLarge;
    return 0;
  }
  if (line == "\r\n" || line == "\n") {
    if (ex->status >= 100 && ex->status < 200) return line.size();
    if (ex->follow && isRedirect(ex->status) &&
        std::any_of(ex->fields.begin(), ex->fields.end(), [](const auto& f) { return EqualFoldASCII(f.first, "Location"); }))
      return line.size();
    ex->headersDone = true;
    return line.size();
  }
  if (line.starts_with("HTTP/")) return line.size();
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // A folded continuation of the previous field.
    if (!ex->fields.empty()) {
      auto& value = ex->fields.back().second;
      value.push_back(' ');
      value.append(trimSpace(line));
    }
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->fields.emplace_back(std::string(trimSpace(line.substr(0, colon))), std::string(trimSpace(line.substr(colon + 1))));
  }
  return line.size();
}

constexpr size_t PauseAbove = 1 << 20;

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  size_t len = size * n;
  // A waiting reader's buffer is full: the rest waits in the socket rather
  // than in memory, for the next read to take without another copy.
  if (ex->buffered() >= PauseAbove || (ex->buffered() > 0 && !ex->direct.empty())) {
    ex->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  size_t max = ex->opts->MaxResponseBodyBytes;
  if (max > 0 && ex->bodyTotal + len > max) {
    ex->cbErr = ErrBodyTooLarge;
    return 0;
  }
  ex->bodyTotal += len;
  size_t put = 0;
  if (ex->buffered() == 0 && ex->directLen < ex->direct.size()) {
    put = std::min(len, ex->direct.size() - ex->directLen);
    std::memcpy(ex->direct.data() + ex->directLen, data, put);
    ex->directLen += put;
    if (put == len) return len;
  }
  if (ex->bufOff > 0 && ex->bufOff == ex->buf.size()) {
    ex->buf.clear();
    ex->bufOff = 0;
  }
  ex->buf.append(data + put, len - put);
  return len;
}

size_t onUpload(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  size_t want = std::min<size_t>(size * n, static_cast<size_t>(ex->reqRemaining));
  if (want == 0) return 0;
  auto r = ex->reqBody->Read(std::span<char>(data, want));
  if (!r) {
    ex->cbErr = Wrap(r.error(), "reading the request body");
    return CURL_READFUNC_ABORT;
  }
  if (*r == 0) {
    ex->cbErr = ErrBodyLength;
    return CURL_READFUNC_ABORT;
  }
  ex->reqRemaining -= static_cast<int64_t>(*r);
  if (ex->reqRemaining == 0 && ex->trace) ex->trace->Advance(Phase::WaitingForResponse);
  if (ex->reqRemaining == 0) {
    // The body must end exactly here.
    char extra;
    auto more = ex->reqBody->Read(std::span<char>(&extra, 1));
    if (!more || *more != 0) {
      ex->cbErr = more ? ErrBodyLength : Wrap(more.error(), "reading the request body");
      return CURL_READFUNC_ABORT;
    }
  }
  return *r;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(p);
  return (ex->canceled.load() || ex->ctx.Done()) ? 1 : 0;
}

curl_socket_t onOpenSocket(void* p, curlsocktype purpose, curl_sockaddr* a) {
  auto* ex = static_cast<Exchange*>(p);
  if (purpose == CURLSOCKTYPE_IPCXN && ex->opts->VetAddress) {
    Address addr;
    char text[INET6_ADDRSTRLEN] = {0};
    if (a->family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(&a->addr);
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      addr.Port = ntohs(sin->sin_port);
    } else if (a->family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
      addr.Port = ntohs(sin6->sin6_port);
    }
    addr.IP = text;
    Error err = addr.IP.empty() ? New("http: unsupported address family") : ex->opts->VetAddress(addr);
    if (err) {
      if (!ex->vetErr) ex->vetErr = err;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// libcurl calls this once the connection (TLS included) stands, right before
// the request is written.
int onPrereq(void* p, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(p);
  ex->sending = true;
  if (ex->trace) ex->trace->Advance(Phase::SendingRequest);
  return CURL_PREREQFUNC_OK;
}

// Set only for a traced exchange: the request's header block going out
// ends a bodiless request's writing.
int onDebug(CURL*, curl_infotype type, char*, size_t, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  if (type == CURLINFO_HEADER_OUT && ex->trace && ex->reqRemaining == 0)
    ex->trace->Advance(Phase::WaitingForResponse);
  return 0;
}

CURLcode onSSLContext(CURL*, void* sslctx, void* p) {
  auto* pool = static_cast<Pool*>(p);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (X509* c : pool->extraCAs) X509_STORE_add_cert(store, c);  // a duplicate is harmless
  return CURLE_OK;
}

// The body reader handed back with a response.
class CurlBody final : public Reader {
 public:
  explicit CurlBody(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  Result<size_t> Read(std::span<char> out) override {
    auto& ex = *ex_;
    if (out.empty()) return size_t{0};
    if (ex.buffered() == 0) {
      // Nothing is held: libcurl writes into out itself (resuming a paused
      // transfer can hand over bytes at once, so out is in place before).
      ex.direct = out;
      ex.directLen = 0;
      Error err;
      if (ex.paused) {
        ex.paused = false;
        curl_easy_pause(ex.easy, CURLPAUSE_CONT);
      }
      if (!ex.haveBody()) err = ex.pump(false);
      ex.direct = {};
      // Bytes that came before a failure are handed out first; the next
      // read meets the failure again.
      if (ex.directLen > 0) return std::exchange(ex.directLen, 0);
      if (err) return err;
      if (ex.buffered() == 0) return size_t{0};  // done cleanly
    }
    size_t n = std::min(out.size(), ex.buffered());
    std::memcpy(out.data(), ex.buf.data() + ex.bufOff, n);
    ex.bufOff += n;
    return n;
  }

 private:
  std::shared_ptr<Exchange> ex_;
};

// Where the transfer goes and how: the proxy is the caller's decision alone
// ("" disables libcurl's environment rules); certificates are always checked.
void setConnectionOptions(Exchange& ex, const Request& req, const std::string& proxy) {
  const CurlOptions& opts = *ex.opts;
  CURL* e = ex.easy;
  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.FollowRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  if (req.StallTimeout > Duration::zero()) {
    const auto secs = std::chrono::ceil<std::chrono::seconds>(req.StallTimeout).count();
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<int64_t>(secs, 1)));
  }
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  if (!proxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  if (opts.ConnectTimeout > Duration::zero()) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(opts.ConnectTimeout).count()));
  }
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS,
                   static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(opts.ExpectContinueTimeout).count()));
  if (opts.DisableKeepAlive) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  if (opts.IdleConnTimeout > Duration::zero()) {
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(std::chrono::ceil<std::chrono::seconds>(opts.IdleConnTimeout).count()));
  }
  for (const auto& entry : opts.Resolve) ex.resolveList = curl_slist_append(ex.resolveList, entry.c_str());
  if (ex.resolveList) curl_easy_setopt(e, CURLOPT_RESOLVE, ex.resolveList);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ex.pool->extraCAs.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, ex.pool.get());
  }
}

// The exchange's callbacks; the debug one only for a traced request.
void setCallbacks(Exchange& ex, const Context& ctx) {
  CURL* e = ex.easy;
  Exchange* raw = &ex;
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, raw);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  if (ex.opts->ReceiveBufferBytes > 0)
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(ex.opts->ReceiveBufferBytes));
  curl_easy_setopt(e, CURLOPT_WRITEDATA, raw);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, raw);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, raw);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, raw);
  if ((ex.trace = TraceOf(ctx))) {
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, onDebug);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, raw);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  }
}

// The method and the body, which the exchange takes over from the request.
Error setMethodAndBody(Exchange& ex, Request& req, bool hasBody) {
  CURL* e = ex.easy;
  if (hasBody) {
    if (!req.Body) return Wrap(ErrBodyLength, ex.what);
    ex.reqBody = std::move(req.Body);
    ex.reqRemaining = req.BodyLength;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.BodyLength));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onUpload);
    curl_easy_setopt(e, CURLOPT_READDATA, &ex);
    if (req.Method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  } else if (req.Method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
    // An empty body still goes out with "Content-Length: 0".
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    if (req.Method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  return {};
}

// A field whose name or value could split the header block is refused.
Error setHeaderFields(Exchange& ex, const Request& req, bool hasBody) {
  for (const auto& [k, v] : req.Header) {
    if (k.empty() || k.find_first_of(":\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      return Errorf("{}: invalid header field '{}'", ex.what, k);
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    ex.headerList = curl_slist_append(ex.headerList, line.c_str());
  }
  // libcurl would otherwise label every body as a form.
  if (hasBody || req.Method == "POST") {
    if (!req.Header.Has("Content-Type")) ex.headerList = curl_slist_append(ex.headerList, "Content-Type:");
  }
  if (ex.headerList) curl_easy_setopt(ex.easy, CURLOPT_HTTPHEADER, ex.headerList);
  return {};
}

// Starts the transfer and waits for the final response's header; the body
// is read later, through the response.
Result<Response> awaitResponse(std::shared_ptr<Exchange> ex, const Context& ctx) {
  if (curl_multi_add_handle(ex->multi, ex->easy) != CURLM_OK)
    return Errorf("{}: cannot start the transfer", ex->what);
  std::weak_ptr<Exchange> weak = ex;
  ex->reg = ctx.OnDone([weak] {
    if (auto s = weak.lock()) {
      s->canceled = true;
      curl_multi_wakeup(s->multi);
    }
  });

  TRY(ex->pump(true));
  if (!ex->headersDone) {
    // The transfer ended without a final response (e.g. too many redirects).
    TRY(ex->finalError());
    return Errorf("{}: no response", ex->what);
  }
  Response resp;
  resp.Status = ex->status;
  resp.Header = Headers(ex->fields);
  resp.Body = std::make_unique<CurlBody>(std::move(ex));
  return resp;
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  Result<Response> Do(const Context& ctx, Request req) override;
  void CloseIdleConnections() override { pool_->closeIdle(); }

 private:
  std::shared_ptr<Pool> pool_;
};

Result<Response> CurlTransport::Do(const Context& ctx, Request req) {
  const CurlOptions& opts = pool_->opts;
  auto ex = std::make_shared<Exchange>();
  ex->pool = pool_;
  ex->opts = &opts;
  ex->what = "http: " + describe(req);
  ex->ctx = ctx;
  ex->follow = req.FollowRedirects;
  if (ctx.Done()) return Wrap(ctx.Err(), ex->what);
  if (req.URL.empty()) return Errorf("{}: empty URL", ex->what);
  if (req.BodyLength < 0) return Errorf("{}: negative body length", ex->what);

  std::string proxy;
  if (opts.Proxy) proxy = TRY(opts.Proxy(req));

  auto start = SteadyClock::now();
  if (req.Timeout > Duration::zero()) ex->deadline = start + req.Timeout;
  if (opts.ResponseHeaderTimeout > Duration::zero()) ex->headerDeadline = start + opts.ResponseHeaderTimeout;

  ex->origin = originOf(req.URL);
  ex->multi = pool_->take(ex->origin);
  ex->easy = curl_easy_init();
  if (!ex->multi || !ex->easy) return Errorf("{}: cannot create a transfer", ex->what);

  setConnectionOptions(*ex, req, proxy);
  setCallbacks(*ex, ctx);
  const bool hasBody = req.Body != nullptr || req.BodyLength > 0;
  TRY(setMethodAndBody(*ex, req, hasBody));
  TRY(setHeaderFields(*ex, req, hasBody));
  return awaitResponse(std::move(ex), ctx);
}

}  // namespace

Result<std::shared_ptr<Transport>> NewCurlTransport(CurlOptions opts) {
  curlGlobalInit();
  auto pool = std::make_shared<Pool>();
  if (!opts.ExtraCAPEM.empty()) {
    BIO* bio = BIO_new_mem_buf(opts.ExtraCAPEM.data(), static_cast<int>(opts.ExtraCAPEM.size()));
    if (!bio) return New("http: cannot read the extra CA certificates");
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) pool->extraCAs.push_back(cert);
    BIO_free(bio);
    if (pool->extraCAs.empty()) return New("http: the extra CA certificates hold no PEM certificate");
  }
  if (opts.MaxResponseHeaderBytes == 0) opts.MaxResponseHeaderBytes = 1 << 20;
  if (opts.ConnectTimeout < Duration::zero() || opts.ResponseHeaderTimeout < Duration::zero() ||
      opts.IdleConnTimeout < Duration::zero())
    return New("http: negative time-out");
  pool->opts = std::move(opts);
  return std::shared_ptr<Transport>(std::make_shared<CurlTransport>(std::move(pool)));
}

}  // namespace base::http
