#include "qev-executor-sdk/client.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/urlcheck.h"
#include "base/ws.h"

namespace qevexecutor {

namespace json = base::json;
using namespace std::chrono_literals;

namespace detail {

// One open channel connection and the lock that keeps its frames whole.
struct connection {
  std::shared_ptr<Conn> conn;
  std::mutex writeMu;

  base::Error write(const base::Context& ctx, std::string_view payload) {
    std::lock_guard lock(writeMu);
    return conn->Write(ctx, payload);
  }
};

struct rpcOutcome {
  json::RawValue result;
  base::Error err;
};

// The one-slot queue of a waiting call. It has exactly one sender: whoever
// removed the entry from the pending table.
struct pendingCall {
  std::mutex m;
  std::condition_variable cv;
  std::optional<rpcOutcome> out;

  void put(rpcOutcome o) {
    {
      std::lock_guard lock(m);
      out = std::move(o);
    }
    cv.notify_all();
  }
  void wake() {
    std::lock_guard lock(m);
    cv.notify_all();
  }
};

}  // namespace detail

using detail::connection;
using detail::pendingCall;

base::Result<std::shared_ptr<Client>> NewClient(Options opts) {
  Options prepared = TRY(detail::prepareOptions(std::move(opts)));
  return std::shared_ptr<Client>(new Client(std::move(prepared)));
}

Client::Client(Options opts) : options_(std::move(opts)) {
  std::tie(rootCtx_, cancel_) = base::WithCancel(base::Context::Background());
  daemon_ = std::make_unique<DaemonAPI>(DaemonOptionsFrom(options_));
  sessionContexts_ = std::make_unique<SessionContexts>(*daemon_);
}

Client::~Client() {
  finish(base::ws::CloseNormal, "");
  tasks_.Wait();
}

void Client::log(std::string_view level, std::string message, base::Error err) const {
  if (options_.OnLog) options_.OnLog(LogEvent{.Level = std::string(level), .Message = std::move(message), .Err = err});
}

// ---- Token ----

base::Result<ExecutorTokenResponse> Client::fetchToken(const base::Context& ctx) {
  if (options_.TokenSource) {
    auto tok = options_.TokenSource(ctx);
    if (tok && tok->WSURL.empty()) return base::New("qevexecutor: token source returned no ws_url");
    return tok;
  }
  ExecutorTokenRequest body{.EnvironmentID = options_.EnvironmentID, .Executor = options_.Executor};
  std::string encoded = TRY(json::Encode(ToJSON(body)));
  std::string url = options_.BaseURL + detail::tokenPath(options_.EnvironmentID, options_.MachineID);
  // The environment key must not travel in clear to anything but this computer.
  if (base::Error err = base::urlcheck::CheckBearerURL(url)) return base::Wrap(err, "qevexecutor: token request");
  base::http::Request req;
  req.Method = "POST";
  req.URL = std::move(url);
  req.Header.Set("Authorization", "Bearer " + options_.EnvironmentKey);
  req.Header.Set("Content-Type", "application/json");
  req.SetBody(std::move(encoded));
  auto resp = options_.HTTPClient->Do(ctx, std::move(req));
  if (!resp) return base::Wrap(resp.error(), "qevexecutor: token request");
  if (resp->Status == 200) {
    auto text = base::http::ReadAll(*resp->Body, MaxTokenResponse);
    if (!text) return base::Wrap(text.error(), "qevexecutor: decode token response");
    auto v = json::Parse(*text, MaxTokenResponse);
    if (!v) return base::Wrap(v.error(), "qevexecutor: decode token response");
    ExecutorTokenResponse tok;
    if (base::Error err = DecodeJSON(*v, tok)) return base::Wrap(err, "qevexecutor: decode token response");
    if (tok.Token.empty() || tok.WSURL.empty())
      return base::New("qevexecutor: token response is missing token or ws_url");
    return tok;
  }
  // Only the start of the body is kept; the rest is abandoned with the answer.
  std::string bodyText;
  bodyText.resize(MaxTokenErrorBody);
  size_t got = 0;
  while (got < bodyText.size()) {
    auto n = resp->Body->Read(std::span<char>(bodyText.data() + got, bodyText.size() - got));
    if (!n || *n == 0) break;
    got += *n;
  }
  bodyText.resize(got);
  std::string_view trimmed = bodyText;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  std::string text =
      fmt::format("qevexecutor: token request failed: {}: {}", detail::statusLine(resp->Status), trimmed);
  if (resp->Status == 401 || resp->Status == 403)
    return base::Mask(ErrCredentialRejected, fmt::format("{}: {}", ErrCredentialRejected.message(), text));
  return base::New(std::move(text));
}

// ---- Outgoing calls ----

base::Result<json::RawValue> Client::call(const base::Context& ctx, std::string_view method,
                                          const json::Value& params) {
  std::shared_ptr<connection> c;
  std::string id;
  auto p = std::make_shared<pendingCall>();
  {
    std::lock_guard lock(mu_);
    if (!conn_) return ErrNotConnected;
    c = conn_;
    id = RequestID(++nextID_);
    pending_.emplace(id, p);
  }
  auto frame = EncodeRequest(id, method, params);
  if (!frame) {
    removePending(id);
    return frame.error();
  }
  auto [callCtx, cancelCall] = base::WithTimeout(ctx, options_.RequestTimeout);
  if (base::Error err = c->write(callCtx, *frame)) {
    cancelCall();
    removePending(id);
    // A failed write counts as a missing connection for every caller that
    // tests for one.
    return base::Mask(ErrNotConnected, fmt::format("qevexecutor: write {}: {}: {}", method, ErrNotConnected.message(),
                                                   err.message()));
  }
  // Registered before the lock is taken: OnDone may run at once on this thread.
  base::Registration onRoot = rootCtx_.OnDone([p] { p->wake(); });
  base::Registration onCall = callCtx.OnDone([p] { p->wake(); });
  std::optional<detail::rpcOutcome> out;
  {
    std::unique_lock lock(p->m);
    p->cv.wait(lock, [&] { return p->out.has_value() || rootCtx_.Done() || callCtx.Done(); });
    out = std::move(p->out);
  }
  onRoot.Stop();
  onCall.Stop();
  if (out) {
    cancelCall();
    if (out->err) return out->err;
    return std::move(out->result);
  }
  removePending(id);
  base::Error ctxErr = callCtx.Err();
  cancelCall();
  if (rootCtx_.Done()) return ErrClientStopped;
  return base::Wrapf(ctxErr, "qevexecutor: {}", method);
}

base::Error Client::decodeResult(std::string_view method, const json::RawValue& raw,
                                 const std::function<base::Error(const json::Value&)>& decode) {
  auto v = raw.Parse();
  base::Error err = v ? decode(*v) : v.error();
  if (err) return base::Wrapf(err, "qevexecutor: decode {} result", method);
  return {};
}

base::Error Client::notify(const base::Context& ctx, std::string_view method, const json::Value& params) {
  std::shared_ptr<connection> c;
  {
    std::lock_guard lock(mu_);
    if (!conn_) return ErrNotConnected;
    c = conn_;
  }
  std::string frame = TRY(EncodeNotification(method, params));
  auto [wctx, cancel] = base::WithTimeout(ctx, options_.RequestTimeout);
  base::Error err = c->write(wctx, frame);
  cancel();
  if (err) return base::Wrapf(err, "qevexecutor: write {}", method);
  return {};
}

void Client::settle(const std::string& id, const RPCInbound& answer) {
  std::shared_ptr<pendingCall> p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // late or unknown: dropped silently
    p = std::move(it->second);
    pending_.erase(it);
  }
  if (answer.Error) {
    p->put({.err = NewRPCError(answer.Error->Code, answer.Error->Message, answer.Error->Data)});
  } else {
    p->put({.result = answer.Result});
  }
}

void Client::removePending(const std::string& id) {
  std::lock_guard lock(mu_);
  pending_.erase(id);
}

bool Client::retryableToolResultError(const base::Error& err) {
  if (const RPCError* rpc = base::As<RPCError>(err)) {
    if (rpc->Data && rpc->Data->Retryable) return true;
    if (rpc->Code == -32009 || rpc->Code == -32004) return true;
  }
  if (base::Is(err, ErrNotConnected)) return true;
  return base::Is(err, base::DeadlineExceeded);
}

base::Error Client::waitRetry(const base::Context& ctx, int attempt) {
  base::Duration d = options_.ToolResultRetryBaseDelay;
  for (int i = 1; i < attempt && d < 10s; i++) d *= 2;
  d = std::min<base::Duration>(d, 10s);
  double r = options_.Random();
  auto wait = std::chrono::duration_cast<base::Duration>(d * (0.5 + 0.5 * r));
  auto [wctx, cancel] = base::WithCancel(ctx);
  base::Registration onRoot = rootCtx_.OnDone(cancel);
  bool slept = wctx.Sleep(wait);
  onRoot.Stop();
  cancel();
  if (slept) return {};
  if (rootCtx_.Done()) return ErrClientStopped;
  return ctx.Err();
}

base::Error Client::callRetryingRaw(const base::Context& ctx, std::string_view method, const json::Value& params,
                                    const std::function<base::Error(const json::Value&)>& decode) {
  const int attempts = options_.ToolResultRetryAttempts;
  for (int attempt = 1;; attempt++) {
    base::Error err;
    auto raw = call(ctx, method, params);
    if (!raw) {
      err = raw.error();
    } else if (decode) {
      err = decodeResult(method, *raw, decode);
    }
    if (!err) return {};
    if (attempt >= attempts || !retryableToolResultError(err)) return err;
    log(LogWarn, fmt::format("{} failed on attempt {}, retrying", method, attempt), err);
    TRY(waitRetry(ctx, attempt));
  }
}

base::Result<ModelTokenRefreshResult> Client::RefreshModelToken(const base::Context& ctx, std::string_view sessionID,
                                                                std::string_view turnID) {
  ModelTokenRefreshResult out;
  TRY(callInto(ctx, Calls.ModelTokenRefresh.Name,
               ToJSON(ModelTokenRefreshParams{.SessionID = std::string(sessionID), .TurnID = std::string(turnID)}),
               &out));
  return out;
}

base::Result<ToolsTokenRefreshResult> Client::RefreshToolsToken(const base::Context& ctx, std::string_view sessionID,
                                                                std::string_view turnID) {
  ToolsTokenRefreshResult out;
  TRY(callInto(ctx, Calls.ToolsTokenRefresh.Name,
               ToJSON(ToolsTokenRefreshParams{.SessionID = std::string(sessionID), .TurnID = std::string(turnID)}),
               &out));
  return out;
}

base::Result<bool> Client::SessionEnded(const base::Context& ctx, const SessionEndedParams& params) {
  Ack ack;
  TRY(callRetrying(ctx, Calls.SessionEnded.Name, ToJSON(params), &ack));
  {
    std::lock_guard lock(mu_);
    sessions_.erase(params.SessionID);
  }
  return ack.Accepted;
}

// ---- Incoming frames ----

void Client::readLoop(std::shared_ptr<connection> c) {
  for (;;) {
    auto msg = c->conn->Read(rootCtx_);
    if (!msg) {
      dropConnection(c);
      return;
    }
    handleFrame(c, *msg);
  }
}

void Client::handleFrame(const std::shared_ptr<connection>& c, std::string_view frame) {
  auto in = DecodeInbound(frame);
  if (!in) {
    log(LogError, "invalid JSON-RPC frame", in.error());
    return;
  }
  switch (Classify(*in)) {
    case FrameKind::Request:
      serveRequest(c, *in);
      return;
    case FrameKind::Notification:
      if (in->Method == "executor.close") finish(base::ws::CloseNormal, "executor.close");
      return;
    case FrameKind::Answer: {
      // The id arrives as a JSON string; pending ids are its decoded text.
      auto idv = in->ID->Parse();
      if (idv && idv->is_string()) settle(idv->get<std::string>(), *in);
      return;
    }
    case FrameKind::Neither:
      log(LogError, "JSON-RPC frame is neither request nor response");
      return;
  }
}

void Client::serveRequest(const std::shared_ptr<connection>& c, const RPCInbound& in) {
  // No handler is registered at this layer: every request gets the fallback.
  writeAnswer(c, *in.ID, FallbackAnswer(in.Method));
}

void Client::respondResult(const std::shared_ptr<connection>& c, const json::RawValue& id, const json::Value& result) {
  auto frame = EncodeResult(id, result);
  if (!frame) {
    // The cloud would otherwise wait out its own timeout for an answer.
    log(LogError, "marshal JSON-RPC result", frame.error());
    writeAnswer(c, id, JSONRPCError{.Code = -32603, .Message = frame.error().message()});
    return;
  }
  auto [wctx, cancel] = base::WithTimeout(rootCtx_, 5s);
  if (base::Error err = c->write(wctx, *frame)) log(LogWarn, "write JSON-RPC result", err);
  cancel();
}

void Client::respondError(const std::shared_ptr<connection>& c, const json::RawValue& id, int64_t code,
                          std::string message) {
  writeAnswer(c, id, JSONRPCError{.Code = code, .Message = std::move(message)});
}

void Client::respondHandlerError(const std::shared_ptr<connection>& c, const json::RawValue& id,
                                 const base::Error& err) {
  writeAnswer(c, id, HandlerErrorAnswer(err));
}

void Client::writeAnswer(const std::shared_ptr<connection>& c, const json::RawValue& id, const JSONRPCError& error) {
  auto frame = EncodeErrorAnswer(id, error);
  if (!frame) {
    log(LogError, "marshal JSON-RPC error", frame.error());
    return;
  }
  auto [wctx, cancel] = base::WithTimeout(rootCtx_, 5s);
  if (base::Error err = c->write(wctx, *frame)) log(LogWarn, "write JSON-RPC error", err);
  cancel();
}

void Client::dropConnection(const std::shared_ptr<connection>& c) {
  std::unordered_map<std::string, std::shared_ptr<pendingCall>> failed;
  {
    std::lock_guard lock(mu_);
    if (conn_ != c) return;
    conn_.reset();
    failed.swap(pending_);
  }
  (void)c->conn->Close(base::ws::CloseNormal, "");
  for (auto& [id, p] : failed) p->put({.err = ErrNotConnected});
}

void Client::finish(int code, std::string_view reason) {
  std::shared_ptr<connection> c;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    c = std::move(conn_);
  }
  cancel_();
  if (c) (void)c->conn->Close(code, reason);
}

// ---- Test entry ----

namespace detail {

void ClientTestAccess::Attach(Client& cl, std::unique_ptr<Conn> conn) {
  auto c = std::make_shared<connection>();
  c->conn = std::shared_ptr<Conn>(std::move(conn));
  {
    std::lock_guard lock(cl.mu_);
    cl.conn_ = c;
  }
  (void)cl.tasks_.Go([&cl, c](const base::Context&) { cl.readLoop(c); });
}

void ClientTestAccess::Drop(Client& cl) {
  std::shared_ptr<connection> c;
  {
    std::lock_guard lock(cl.mu_);
    c = cl.conn_;
  }
  if (c) cl.dropConnection(c);
}

void ClientTestAccess::Stop(Client& cl) { cl.finish(base::ws::CloseNormal, ""); }

bool ClientTestAccess::HasSession(Client& cl, const std::string& id) {
  std::lock_guard lock(cl.mu_);
  return cl.sessions_.contains(id);
}

void ClientTestAccess::AddSession(Client& cl, const std::string& id) {
  std::lock_guard lock(cl.mu_);
  cl.sessions_.insert(id);
}

size_t ClientTestAccess::Pending(Client& cl) {
  std::lock_guard lock(cl.mu_);
  return cl.pending_.size();
}

}  // namespace detail

}  // namespace qevexecutor
