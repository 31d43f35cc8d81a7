#include "qev-executor-sdk/channel/client_impl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/backoff.h"
#include "base/rpc_codes.h"
#include "base/text.h"
#include "base/net/urlcheck.h"
#include "base/net/ws.h"

namespace qevexecutor {

namespace json = base::json;
using namespace std::chrono_literals;

namespace detail {

// A frame handed to a connection's writer, and what became of it.
struct OutFrame {
  enum State : int {
    Queued,      // waiting in the queue, or being written
    WriterTurn,  // still queued, and its owner is to write the queue next
    Finished,    // written, or failed (err)
  };
  base::Context ctx;  // a frame whose context ended before its turn is not sent
  std::string data;
  std::atomic<int> state{Queued};
  base::Error err;  // set before state becomes Finished
  // Wakes an owner that waits elsewhere (a call waits for its answer) when
  // its frame failed or its writer's turn came; none: the owner waits on cv
  // and is woken at every change.
  std::function<void()> notify;
  base::Mutex m;  // the condition variable waits on it
  base::CondVar cv;

  void wakeOwner() EXCLUDES(m) {
    if (notify) {
      notify();
      return;
    }
    { std::lock_guard lock(m); }
    cv.Broadcast();
  }
};

// One open channel connection and its writer.
//
// Frames go out one whole frame after another. Instead of each sender
// taking a lock and writing its own frame, senders queue their frames and
// one of them, the writer, sends everything queued in one write: many
// senders at once cost one turn at the socket rather than one hand-over per
// frame. A writer that finds more queued after a batch writes that too, up
// to a few batches; then the turn goes to the owner of the queue's first
// frame (WriterTurn), so no sender writes others' frames for long.
struct Connection {
  // Largest batch; one frame alone may be larger.
  static constexpr size_t MaxBatchBytes = 256 * 1024;

  Connection(std::shared_ptr<Conn> c, const base::Context& root) : conn(std::move(c)) {
    std::tie(life, end) = base::WithCancel(root);
  }
  // Reads and the close go without the writer: a reader and a writer may run at once.
  const std::shared_ptr<Conn> conn;
  // Ends when the connection is lost or replaced (and with the client):
  // what serves only this connection, such as its token renewal, waits on it.
  base::Context life;
  base::CancelFunc end;

  base::Mutex queueMu;
  std::deque<std::shared_ptr<OutFrame>> queue GUARDED_BY(queueMu);
  bool writing GUARDED_BY(queueMu) = false;  // a writer holds the turn

  // Sends payload and waits until it went out (or failed).
  base::Error write(const base::Context& ctx, std::string payload) EXCLUDES(queueMu) {
    std::shared_ptr<OutFrame> f = send(ctx, std::move(payload), nullptr);
    for (;;) {
      {
        std::lock_guard lock(f->m);
        while (f->state.load(std::memory_order_acquire) == OutFrame::Queued) f->cv.Wait(f->m);
      }
      if (f->state.load(std::memory_order_acquire) == OutFrame::Finished) return f->err;
      writeQueued(f);
    }
  }

  // Queues payload and returns at once, unless the caller is the one to
  // write the queue (then after that). The owner watches the frame's state:
  // notify runs when it moves. At WriterTurn the owner calls writeQueued.
  std::shared_ptr<OutFrame> send(const base::Context& ctx, std::string payload, std::function<void()> notify)
      EXCLUDES(queueMu) {
    auto f = std::make_shared<OutFrame>();
    f->ctx = ctx;
    f->data = std::move(payload);
    f->notify = std::move(notify);
    {
      std::lock_guard lock(queueMu);
      queue.push_back(f);
      if (writing) return f;
      writing = true;
      f->state.store(OutFrame::WriterTurn, std::memory_order_release);
    }
    writeQueued(f);
    return f;
  }

  // The owner of f gives up on it: a frame not yet taken for writing is
  // never sent (true). An owner at its writer's turn writes the rest first.
  bool withdraw(const std::shared_ptr<OutFrame>& f) EXCLUDES(queueMu) {
    bool turn = false;
    {
      std::lock_guard lock(queueMu);
      auto it = std::find(queue.begin(), queue.end(), f);
      if (it == queue.end()) return false;
      queue.erase(it);
      turn = f->state.load(std::memory_order_acquire) == OutFrame::WriterTurn;
    }
    if (turn) writeQueued(nullptr);
    return true;
  }

  // Writes batches from the queue's front, then hands the turn to the owner
  // of what is left (or gives it up). Called by the turn's holder (own: its
  // frame, now leaving WriterTurn).
  void writeQueued(const std::shared_ptr<OutFrame>& own) EXCLUDES(queueMu) {
    if (own) own->state.store(OutFrame::Queued, std::memory_order_release);
    std::vector<std::shared_ptr<OutFrame>> batch;
    {
      std::lock_guard lock(queueMu);
      takeBatch(batch);
    }
    // A writer that finds more queued after its batch goes on (it is
    // running; the owner it would hand over to sleeps), for a few batches.
    for (int round = 1;; ++round) {
      writeBatch(batch);
      std::vector<std::shared_ptr<OutFrame>> done = std::move(batch);
      batch.clear();
      std::shared_ptr<OutFrame> next;
      {
        std::lock_guard lock(queueMu);
        for (const auto& f : done) f->state.store(OutFrame::Finished, std::memory_order_release);
        if (queue.empty()) {
          writing = false;
        } else if (round < MaxRounds) {
          takeBatch(batch);
        } else {
          next = queue.front();
          next->state.store(OutFrame::WriterTurn, std::memory_order_release);
        }
      }
      // An owner that waits elsewhere (for its answer) needs waking only
      // when its frame failed.
      for (const auto& f : done) {
        if (f != own && (!f->notify || f->err)) f->wakeOwner();
      }
      if (next) next->wakeOwner();
      if (batch.empty()) return;
    }
  }

 private:
  // Batches one writer writes in a row before it hands the turn on.
  static constexpr int MaxRounds = 8;

  // Moves frames from the queue's front into batch, up to MaxBatchBytes (at least one).
  void takeBatch(std::vector<std::shared_ptr<OutFrame>>& batch) REQUIRES(queueMu) {
    size_t bytes = 0;
    while (!queue.empty() && (batch.empty() || bytes + queue.front()->data.size() <= MaxBatchBytes)) {
      bytes += queue.front()->data.size();
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
  }

  // Writes the batch, leaving each frame's outcome in its err. Frames whose
  // context ended fail without going out; the rest keep their earliest
  // deadline, not their cancellation (a frame is never cut half written).
  void writeBatch(const std::vector<std::shared_ptr<OutFrame>>& batch) {
    std::vector<std::string_view> frames;
    std::optional<base::TimePoint> deadline;
    for (const auto& f : batch) {
      if (f->ctx.Done()) {
        f->err = f->ctx.Err();
        continue;
      }
      frames.push_back(f->data);
      if (auto dl = f->ctx.Deadline(); dl && (!deadline || *dl < *deadline)) deadline = dl;
    }
    if (frames.empty()) return;
    base::Context wctx;
    base::CancelFunc cancel;
    if (deadline) std::tie(wctx, cancel) = base::WithDeadline(wctx, *deadline);
    base::Error err = conn->WriteAll(wctx, frames);
    if (cancel) cancel();
    for (const auto& f : batch) {
      if (!f->err) f->err = err;
    }
  }
};

base::Error closeConnection(Connection& c, int code, std::string_view reason) { return c.conn->Close(code, reason); }
const base::Context& connectionLife(const Connection& c) { return c.life; }

struct rpcOutcome {
  json::RawValue result;
  base::Error err;
};

// The one-slot queue of a waiting call. It has exactly one sender: whoever
// removed the entry from the pending table.
struct PendingCall {
  base::Mutex m;  // the condition variable waits on it
  base::CondVar cv;
  std::optional<rpcOutcome> out GUARDED_BY(m);
  // A call nobody waits for: the sender hands it the outcome instead, after
  // cancelling its time-limit timer (0: none armed yet).
  std::function<void(rpcOutcome)> then;
  base::Clock* clock = nullptr;
  std::atomic<uint64_t> timer{0};
  std::atomic<bool> settled{false};

  void put(rpcOutcome o) EXCLUDES(m) {
    if (then) {
      settled.store(true);
      if (uint64_t t = timer.exchange(0)) clock->Cancel(t);
      then(std::move(o));
      return;
    }
    {
      std::lock_guard lock(m);
      out = std::move(o);
    }
    cv.Broadcast();
  }
  void wake() EXCLUDES(m) {
    std::lock_guard lock(m);
    cv.Broadcast();
  }
};

// The client's tasks for requests and tool calls: threads that stay a while
// after their work, so a busy channel does not start a thread per frame. A new
// thread is started whenever no idle one is free, so a slow handler never
// holds up another request.
struct WorkerPool {
  static constexpr auto IdleLife = 30s;

  base::Mutex m;  // the condition variable waits on it
  base::CondVar cv;
  std::deque<std::function<void()>> queue GUARDED_BY(m);
  size_t idle GUARDED_BY(m) = 0;
  bool closed GUARDED_BY(m) = false;

  void close() EXCLUDES(m) {
    {
      std::lock_guard lock(m);
      closed = true;
    }
    cv.Broadcast();
  }

  // Where push left fn: nowhere (closed), with an idle thread, or waiting
  // for a thread to be started.
  enum class Queued { Closed, ToIdle, NeedsThread };
  Queued push(std::function<void()> fn) EXCLUDES(m) {
    {
      std::lock_guard lock(m);
      if (closed) return Queued::Closed;
      queue.push_back(std::move(fn));
      if (idle < queue.size()) return Queued::NeedsThread;
    }
    cv.Signal();
    return Queued::ToIdle;
  }

  // The next queued work, after waiting up to IdleLife for some; none when
  // the pool is closed and empty, or the wait ran out.
  std::function<void()> next() EXCLUDES(m) {
    std::lock_guard lock(m);
    // Steady time: the deadline goes to the condition variable's timed wait.
    const auto deadline = std::chrono::steady_clock::now() + IdleLife;
    while (queue.empty() && !closed) {
      idle++;
      bool woke = cv.WaitUntil(m, deadline);
      idle--;
      if (!woke && queue.empty()) return nullptr;
    }
    if (queue.empty()) return nullptr;  // closed
    std::function<void()> fn = std::move(queue.front());
    queue.pop_front();
    return fn;
  }

  static void work(const std::shared_ptr<WorkerPool>& p) {
    // What fn captured goes at the end of each turn, before the lock is taken again.
    while (std::function<void()> fn = p->next()) fn();
  }
};

bool FifoSet::insert(const std::string& id) {
  if (seq_.contains(id)) return false;
  while (seq_.size() >= cap_ && !order_.empty()) {
    auto [old, n] = std::move(order_.front());
    order_.pop_front();
    auto it = seq_.find(old);
    if (it != seq_.end() && it->second == n) seq_.erase(it);
  }
  // Entries of ids erased meanwhile are stale; drop them so the queue
  // cannot grow without bound under insert/erase churn.
  if (order_.size() > 2 * cap_) {
    std::deque<std::pair<std::string, uint64_t>> kept;
    for (auto& e : order_) {
      auto it = seq_.find(e.first);
      if (it != seq_.end() && it->second == e.second) kept.push_back(std::move(e));
    }
    order_.swap(kept);
  }
  uint64_t n = ++next_;
  seq_.emplace(id, n);
  order_.emplace_back(id, n);
  return true;
}

}  // namespace detail

using detail::Connection;
using detail::OutFrame;
using detail::PendingCall;

std::string_view StateName(ConnectionState s) {
  switch (s) {
    case ConnectionState::Disconnected:
      return "disconnected";
    case ConnectionState::Connecting:
      return "connecting";
    case ConnectionState::Ready:
      return "ready";
    case ConnectionState::Draining:
      return "draining";
    case ConnectionState::Closed:
      return "closed";
  }
  return "disconnected";
}

base::Error Signal::Wait(const base::Context& ctx) {
  auto r = ch_.Recv(ctx);
  if (!r && base::Is(r.error(), base::ErrClosed)) return {};
  if (!r) return r.error();
  return {};
}

bool Signal::Raised() {
  auto r = ch_.TryRecv();
  return !r && base::Is(r.error(), base::ErrClosed);
}

std::string RequestIDFrom(const base::Context& ctx) {
  const RequestIDKey* k = ctx.Value<RequestIDKey>();
  return k ? k->ID : std::string();
}

void ToolSlot::Set(ToolHandler handler) const { client_->SetToolHandler(name_, std::move(handler)); }

base::Result<std::shared_ptr<Client>> NewClient(Options opts) {
  Options prepared = TRY(detail::prepareOptions(std::move(opts)));
  return std::shared_ptr<Client>(new ClientImpl(std::move(prepared)));
}

ClientImpl::ClientImpl(Options opts) : options_(std::move(opts)), pool_(std::make_shared<detail::WorkerPool>()) {
  std::tie(rootCtx_, cancel_) = base::WithCancel(base::Context::Background());
  daemon_ = std::make_unique<DaemonAPI>(DaemonOptionsFrom(options_));
  sessionContexts_ = std::make_unique<SessionContexts>(*daemon_);
  std::lock_guard lock(mu_);
  heartbeatInterval_ = options_.HeartbeatInterval;
}

ClientImpl::~ClientImpl() {
  finish({}, base::ws::CloseNormal, "");
  tasks_.Wait();
}

void ClientImpl::log(std::string_view level, std::string message, base::Error err) const {
  if (options_.OnLog) options_.OnLog(LogEvent{.Level = std::string(level), .Message = std::move(message), .Err = err});
}

bool ClientImpl::Spawn(std::function<void()> fn) {
  auto p = pool_;
  switch (p->push(std::move(fn))) {
    case detail::WorkerPool::Queued::Closed:
      return false;
    case detail::WorkerPool::Queued::ToIdle:
      return true;
    case detail::WorkerPool::Queued::NeedsThread:
      break;
  }
  if (base::Error err = tasks_.Go([p](const base::Context&) { detail::WorkerPool::work(p); })) {
    // The work stays queued for the next thread that frees up.
    log(LogError, "cannot start a task", err);
  }
  return true;
}

// ---- Token ----

base::Result<ExecutorTokenResponse> ClientImpl::fetchToken(const base::Context& ctx) {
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
    auto unreadable = [](const base::Error& cause) {
      return base::MaskBoth(ErrTokenResponseUnreadable, cause, "qevexecutor: decode token response: " + cause.message());
    };
    auto text = base::http::ReadAll(*resp->Body, MaxTokenResponse);
    if (!text) return unreadable(text.error());
    auto v = json::Parse(*text, MaxTokenResponse);
    if (!v) return unreadable(v.error());
    ExecutorTokenResponse tok;
    if (base::Error err = DecodeJSON(*v, tok)) return unreadable(err);
    if (tok.Token.empty() || tok.WSURL.empty())
      return base::Mask(ErrTokenResponseUnreadable, "qevexecutor: token response is missing token or ws_url");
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
  std::string_view trimmed = base::TrimSpaceASCII(bodyText);
  std::string text =
      fmt::format("qevexecutor: token request failed: {}: {}", detail::statusLine(resp->Status), trimmed);
  if (resp->Status == 401 || resp->Status == 403)
    return base::Mask(ErrCredentialRejected, fmt::format("{}: {}", ErrCredentialRejected.message(), text));
  return base::New(std::move(text));
}

// ---- Outgoing calls ----

base::Result<json::RawValue> ClientImpl::call(const base::Context& ctx, std::string_view method,
                                              const json::Value& params) {
  std::shared_ptr<Connection> c;
  std::string id;
  auto p = std::make_shared<PendingCall>();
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
  auto [callCtx, cancelCall] = base::WithTimeout(ctx, options_.RequestTimeout, clock());
  // Registered before the lock is taken: OnDone may run at once on this thread.
  base::Registration onRoot = rootCtx_.OnDone([p] { p->wake(); });
  base::Registration onCall = callCtx.OnDone([p] { p->wake(); });
  // The frame is queued and the answer awaited at once: the connection's
  // writer wakes this caller only when the frame failed or when it is this
  // caller's turn to write the queue.
  std::shared_ptr<OutFrame> f = c->send(callCtx, std::move(*frame), [p] { p->wake(); });
  std::optional<detail::rpcOutcome> out;
  for (;;) {
    bool turn = false;
    {
      std::lock_guard lock(p->m);
      for (;;) {
        const int st = f->state.load(std::memory_order_acquire);
        turn = st == OutFrame::WriterTurn;
        if (turn || p->out || rootCtx_.Done() || callCtx.Done() || (st == OutFrame::Finished && f->err)) break;
        p->cv.Wait(p->m);
      }
      if (!turn) out = std::move(p->out);
    }
    if (!turn) break;
    c->writeQueued(f);
  }
  onRoot.Stop();
  onCall.Stop();
  if (out) {
    cancelCall();
    if (out->err) return out->err;
    return std::move(out->result);
  }
  removePending(id);
  // A frame that failed, or that never went out because the caller gave up
  // first, is a failed write.
  base::Error writeErr;
  if (f->state.load(std::memory_order_acquire) == OutFrame::Finished) {
    writeErr = f->err;
  } else if (c->withdraw(f) && callCtx.Done()) {
    writeErr = callCtx.Err();
  }
  base::Error ctxErr = callCtx.Err();
  cancelCall();
  if (writeErr) {
    // A failed write counts as a missing connection for every caller that
    // tests for one, and keeps its own cause: the heartbeat closes a
    // connection whose writes time out, and a cancelled caller sees Canceled.
    return base::MaskBoth(ErrNotConnected, writeErr,
                          fmt::format("qevexecutor: write {}: {}: {}", method, ErrNotConnected.message(),
                                      writeErr.message()));
  }
  if (rootCtx_.Done()) return ErrClientStopped;
  return base::Wrapf(ctxErr, "qevexecutor: {}", method);
}

base::Error ClientImpl::decodeResult(std::string_view method, const json::RawValue& raw,
                                     const std::function<base::Error(const json::Value&)>& decode) {
  auto v = raw.Parse();
  base::Error err = v ? decode(*v) : v.error();
  if (err) return base::Wrapf(err, "qevexecutor: decode {} result", method);
  return {};
}

base::Error ClientImpl::Notify(const base::Context& ctx, std::string_view method, const json::Value& params) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mu_);
    if (!conn_) return ErrNotConnected;
    c = conn_;
  }
  std::string frame = TRY(EncodeNotification(method, params));
  auto [wctx, cancel] = base::WithTimeout(ctx, options_.RequestTimeout, clock());
  base::Error err = c->write(wctx, std::move(frame));
  cancel();
  if (err) return base::Wrapf(err, "qevexecutor: write {}", method);
  return {};
}

void ClientImpl::settle(const std::string& id, const RPCInbound& answer) {
  std::shared_ptr<PendingCall> p;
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

void ClientImpl::removePending(const std::string& id) {
  std::lock_guard lock(mu_);
  pending_.erase(id);
}

bool ClientImpl::retryableToolResultError(const base::Error& err) {
  if (const RPCError* rpc = base::As<RPCError>(err)) {
    if (rpc->Data && rpc->Data->Retryable) return true;
    if (rpc->Code == base::rpc::executor::Busy || rpc->Code == base::rpc::executor::TemporaryFailure) return true;
  }
  if (base::Is(err, ErrNotConnected)) return true;
  return base::Is(err, base::DeadlineExceeded);
}

base::Error ClientImpl::waitRetry(const base::Context& ctx, int attempt) {
  base::Backoff backoff({.Base = options_.ToolResultRetryBaseDelay,
                         .Max = 10s,
                         .Jitter = base::BackoffJitter::UpperHalf,
                         .Random = options_.Random});
  const base::Duration wait = backoff.WaitAfter(attempt);
  auto [wctx, cancel] = base::WithCancel(ctx);
  base::Registration onRoot = rootCtx_.OnDone(cancel);
  bool slept = wctx.Sleep(wait, clock());
  onRoot.Stop();
  cancel();
  if (slept) return {};
  if (rootCtx_.Done()) return ErrClientStopped;
  return ctx.Err();
}

base::Error ClientImpl::callRetryingRaw(const base::Context& ctx, std::string_view method, const json::Value& params,
                                        const std::function<base::Error(const json::Value&)>& decode) {
  return retryCall(ctx, method, params, decode, 1, attemptCall(ctx, method, params, decode));
}

base::Error ClientImpl::attemptCall(const base::Context& ctx, std::string_view method, const json::Value& params,
                                    const std::function<base::Error(const json::Value&)>& decode) {
  auto raw = call(ctx, method, params);
  if (!raw) return raw.error();
  if (decode) return decodeResult(method, *raw, decode);
  return {};
}

base::Error ClientImpl::retryCall(const base::Context& ctx, std::string_view method, const json::Value& params,
                                  const std::function<base::Error(const json::Value&)>& decode, int attempt,
                                  base::Error err) {
  const int attempts = options_.ToolResultRetryAttempts;
  for (;; attempt++) {
    if (!err) return {};
    if (attempt >= attempts || !retryableToolResultError(err)) return err;
    log(LogWarn, fmt::format("{} failed on attempt {}, retrying", method, attempt), err);
    TRY(waitRetry(ctx, attempt));
    err = attemptCall(ctx, method, params, decode);
  }
}

base::Result<ModelTokenRefreshResult> ClientImpl::RefreshModelToken(const base::Context& ctx,
                                                                    std::string_view sessionID,
                                                                    std::string_view turnID) {
  ModelTokenRefreshResult out;
  TRY(CallInto(ctx, Calls.ModelTokenRefresh.Name,
               ToJSON(ModelTokenRefreshParams{.SessionID = std::string(sessionID), .TurnID = std::string(turnID)}),
               &out));
  return out;
}

base::Result<ToolsTokenRefreshResult> ClientImpl::RefreshToolsToken(const base::Context& ctx,
                                                                    std::string_view sessionID,
                                                                    std::string_view turnID) {
  ToolsTokenRefreshResult out;
  TRY(CallInto(ctx, Calls.ToolsTokenRefresh.Name,
               ToJSON(ToolsTokenRefreshParams{.SessionID = std::string(sessionID), .TurnID = std::string(turnID)}),
               &out));
  return out;
}

base::Result<bool> ClientImpl::SessionEnded(const base::Context& ctx, const SessionEndedParams& params) {
  Ack ack;
  TRY(CallRetrying(ctx, Calls.SessionEnded.Name, ToJSON(params), &ack));
  {
    std::lock_guard lock(mu_);
    sessions_.erase(params.SessionID);
  }
  return ack.Accepted;
}

// ---- Life: start, connect, stop, end ----

base::Result<ExecutorRegisterResult> ClientImpl::Start(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return ErrClientStopped;
    if (conn_) return base::New("qevexecutor: client already started");
    state_ = ConnectionState::Connecting;
  }
  // Bounded like every reconnect's token request: an endpoint that holds its
  // answer must not hold Start for as long as the caller waits.
  auto [tctx, cancelToken] = base::WithTimeout(ctx, options_.RequestTimeout, clock());
  auto tok = fetchToken(tctx);
  cancelToken();
  base::Error err = tok ? connect(ctx, std::move(*tok)) : tok.error();
  if (err) {
    setState(ConnectionState::Disconnected);
    return err;
  }
  startKeepAlive();
  std::lock_guard lock(mu_);
  if (!registration_) return base::New("qevexecutor: registration did not complete");
  return *registration_;
}

base::Error ClientImpl::connect(const base::Context& ctx, ExecutorTokenResponse token) {
  // Kept whole: dial, swap the connection, register and go ready, in order; each step is short.
  if (!options_.WSURL.empty()) token.WSURL = options_.WSURL;
  setState(ConnectionState::Connecting);
  // A dial the network swallows must not leave the client connecting for
  // ever: the time limit bounds the dial only, not the connection it opens.
  auto [dialCtx, cancelDial] = base::WithTimeout(ctx, options_.RequestTimeout, clock());
  auto dialed = options_.Dial(dialCtx, token, options_.Protocol, ChannelTarget{.Channel = "control"});
  cancelDial();
  if (!dialed) return dialed.error();
  auto c = std::make_shared<Connection>(std::shared_ptr<Conn>(std::move(*dialed)), rootCtx_);
  bool stopped;
  std::shared_ptr<Connection> replaced;
  {
    std::lock_guard lock(mu_);
    stopped = stopped_;
    if (!stopped) replaced = std::exchange(conn_, c);
  }
  if (replaced) replaced->end();
  if (stopped) {
    (void)c->conn->Close(base::ws::CloseNormal, "stopped");
    return ErrClientStopped;
  }
  if (base::Error err = tasks_.Go([this, c](const base::Context&) { readLoop(c); })) {
    dropConnection(c);
    return err;
  }

  ExecutorRegisterParams params{.Protocol = options_.Protocol,
                                .EnvironmentID = options_.EnvironmentID,
                                .Executor = options_.Executor,
                                .Caps = registeredCapabilities()};
  AgentCapabilityFunc agent;
  {
    std::lock_guard lock(mu_);
    params.Resume = resumeState();
    agent = agentCapability_;
  }
  if (agent) params.Caps.Agent = agent();
  ExecutorRegisterResult res;
  if (base::Error err = CallInto(ctx, "executor.register", ToJSON(params), &res)) {
    dropConnection(c);
    return err;
  }
  if (options_.Protocol == ProtocolV1_1 && res.Protocol != ProtocolV1_1) {
    dropConnection(c);
    return base::Errorf("qevexecutor: register result protocol {}, need {}", base::Quote(res.Protocol), ProtocolV1_1);
  }
  std::shared_ptr<Signal> raised;
  bool current = false;
  {
    std::lock_guard lock(mu_);
    heartbeatInterval_ = res.HeartbeatIntervalMS > 0 ? CloudMillis(res.HeartbeatIntervalMS) : options_.HeartbeatInterval;
    registration_ = res;
    connectionID_ = res.ConnectionID;
    executorID_ = res.ExecutorID;
    if (res.LeaseTTLMS > 0) leaseTTL_ = CloudMillis(res.LeaseTTLMS);
    current = conn_ == c;
    if (current) {
      disconnectedAt_.reset();
      if (!stopped_) state_ = ConnectionState::Ready;
      reconnectAttempts_ = 0;
    }
    raised = std::exchange(registered_, std::make_shared<Signal>());
  }
  raised->Raise();
  log(LogInfo, "executor registered as " + res.ExecutorID);
  registered(c, token, current);
  return {};
}

std::optional<ExecutorResume> ClientImpl::resumeState() const {
  if (executorID_.empty() && connectionID_.empty() && sessions_.empty()) return std::nullopt;
  ExecutorResume r{.ExecutorID = executorID_, .LastConnectionID = connectionID_};
  r.ActiveSessions.assign(sessions_.begin(), sessions_.end());
  return r;
}

std::shared_ptr<Connection> ClientImpl::currentConn() const {
  std::lock_guard lock(mu_);
  return conn_;
}

void ClientImpl::setState(ConnectionState s) {
  std::lock_guard lock(mu_);
  if (state_ != ConnectionState::Closed) state_ = s;
}

base::Error ClientImpl::Stop(const base::Context& ctx, std::string_view reason) {
  std::shared_ptr<Connection> c;
  bool stopped;
  {
    std::lock_guard lock(mu_);
    stopped = stopped_;
    c = conn_;
  }
  if (!stopped) {
    if (c) {
      // Told on a fresh context: the caller's may already have ended.
      if (auto frame = EncodeNotification("executor.close", ToJSON(ExecutorCloseParams{.Reason = std::string(reason)}))) {
        auto [wctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
        (void)c->write(wctx, std::move(*frame));
        cancel();
      }
    }
    finish({}, base::ws::CloseNormal, reason);
  }
  // A tool handler that ignores its context would hold Stop for ever: it is
  // waited for up to ctx, then named and left to the destructor's join.
  if (std::vector<std::string> left = waitToolCalls(ctx); !left.empty()) {
    std::string ids;
    for (const auto& id : left) ids += (ids.empty() ? "" : ", ") + id;
    base::Error err = base::Errorf("qevexecutor: stop: tool calls still running: {}", ids);
    log(LogWarn, "executor client stopped with tool calls still running", err);
    return err;
  }
  // Every task sees the root context end; a call from inside one of them
  // waits only for the others.
  tasks_.Wait();
  // A stopped client serves nothing more, so it lets go of what the layers
  // above handed it: their handlers often hold, through what they capture,
  // something that holds this client (a session files record keeps its
  // client), a cycle nothing else would break. Destroyed outside the lock.
  // The agent runtime stays: the client keeps it for its life.
  std::map<std::string, RequestHandler, std::less<>> requests;
  std::map<std::string, ToolHandler, std::less<>> tools;
  ToolCallAcceptHook accept;
  std::vector<AfterToolResultHook> afterResults;
  std::vector<SessionsLostHook> lost;
  SessionAssignHandler assign;
  SessionStopHandler stop;
  {
    std::lock_guard lock(mu_);
    requests.swap(requestHandlers_);
    tools.swap(toolHandlers_);
    accept.swap(toolCallAccept_);
    afterResults.swap(afterToolResults_);
    lost.swap(sessionsLost_);
    assign.swap(sessionAssignHandler_);
    stop.swap(sessionStopHandler_);
  }
  return {};
}

std::vector<std::string> ClientImpl::waitToolCalls(const base::Context& ctx) {
  const std::thread::id self = std::this_thread::get_id();
  // Registered before the lock is taken: OnDone may run at once on this thread.
  base::Registration onDone = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    runningChanged_.Broadcast();
  });
  std::vector<std::string> left;
  {
    std::lock_guard lock(mu_);
    for (;;) {
      left.clear();
      // A Stop from inside a tool call waits only for the others.
      for (const auto& [id, call] : runningToolCalls_)
        if (call.thread != self) left.push_back(id);
      if (left.empty() || ctx.Done()) break;
      runningChanged_.Wait(mu_);
    }
  }
  onDone.Stop();
  std::sort(left.begin(), left.end());
  return left;
}

void ClientImpl::finish(base::Error err, int code, std::string_view reason) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    err_ = std::move(err);
    c = std::move(conn_);
    state_ = ConnectionState::Closed;
  }
  if (c) (void)c->conn->Close(code, reason);
  cancel_();
  failPending(ErrClientStopped);
  pool_->close();
  done_->Raise();
}

base::Error ClientImpl::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

ConnectionState ClientImpl::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::string ClientImpl::ConnectionID() const {
  std::lock_guard lock(mu_);
  return connectionID_;
}

std::shared_ptr<Signal> ClientImpl::RegisteredSignal() const {
  std::lock_guard lock(mu_);
  return registered_;
}

void ClientImpl::dropConnection(const std::shared_ptr<Connection>& c) {
  c->end();
  bool current = false;
  {
    std::lock_guard lock(mu_);
    if (conn_ == c) {
      conn_.reset();
      current = true;
    }
  }
  (void)c->conn->Close(base::ws::CloseInternalError, "registration failed");
  // Calls other tasks made on this connection would otherwise wait out their
  // time limit: its read task's loss is ignored, as it is no longer current.
  if (current) failPending(ErrNotConnected);
}

void ClientImpl::failPending(const base::Error& err) {
  std::unordered_map<std::string, std::shared_ptr<PendingCall>> failed;
  {
    std::lock_guard lock(mu_);
    failed.swap(pending_);
  }
  for (auto& [id, p] : failed) p->put({.err = err});
}

void ClientImpl::disconnected(const std::shared_ptr<Connection>& c, const base::Error& err) {
  c->end();
  std::unordered_map<std::string, std::shared_ptr<PendingCall>> failed;
  bool stopped;
  {
    std::lock_guard lock(mu_);
    if (conn_ != c) return;
    conn_.reset();
    failed.swap(pending_);
    stopped = stopped_;
    if (!disconnectedAt_) disconnectedAt_ = clock().Now();
  }
  for (auto& [id, p] : failed) p->put({.err = ErrNotConnected});
  if (stopped) return;
  setState(ConnectionState::Disconnected);
  lost(c, err);
}

// ---- Incoming frames ----

void ClientImpl::readLoop(std::shared_ptr<Connection> c) {
  for (;;) {
    auto msg = c->conn->Read(rootCtx_);
    if (!msg) {
      disconnected(c, msg.error());
      return;
    }
    if (handleFrame(c, *msg)) return;
  }
}

bool ClientImpl::handleFrame(const std::shared_ptr<Connection>& c, std::string_view frame) {
  auto in = DecodeInbound(frame);
  if (!in) {
    log(LogError, "invalid JSON-RPC frame", in.error());
    return false;
  }
  switch (Classify(*in)) {
    case FrameKind::Request:
      // Every request gets a task of its own. The reading goes on in a fresh
      // task and this one serves the request: the request starts without a
      // hand-over, and the new reader is ready long before the next frame.
      if (!Spawn([this, c] { readLoop(c); })) return true;  // the client has ended
      dispatchRequest(c, *in->ID, in->Method, in->Params);
      return true;
    case FrameKind::Notification:
      if (in->Method == "executor.close") finish({}, base::ws::CloseNormal, "executor.close");
      return false;
    case FrameKind::Answer: {
      // The id arrives as a JSON string; pending ids are its decoded text.
      auto idv = in->ID->Parse();
      if (idv && idv->is_string()) settle(idv->get<std::string>(), *in);
      return false;
    }
    case FrameKind::Neither:
      log(LogError, "JSON-RPC frame is neither request nor response");
      return false;
  }
  return false;
}

void ClientImpl::respondResult(const std::shared_ptr<Connection>& c, const json::RawValue& id,
                               const json::Value& result) {
  auto frame = EncodeResult(id, result);
  if (!frame) {
    // The cloud would otherwise wait out its own timeout for an answer.
    log(LogError, "marshal JSON-RPC result", frame.error());
    writeAnswer(c, id, JSONRPCError{.Code = base::rpc::InternalError, .Message = frame.error().message()});
    return;
  }
  auto [wctx, cancel] = base::WithTimeout(rootCtx_, AnswerWriteTimeout);
  if (base::Error err = c->write(wctx, std::move(*frame))) log(LogWarn, "write JSON-RPC result", err);
  cancel();
}

void ClientImpl::writeAnswer(const std::shared_ptr<Connection>& c, const json::RawValue& id,
                             const JSONRPCError& error) {
  auto frame = EncodeErrorAnswer(id, error);
  if (!frame) {
    log(LogError, "marshal JSON-RPC error", frame.error());
    return;
  }
  auto [wctx, cancel] = base::WithTimeout(rootCtx_, AnswerWriteTimeout);
  if (base::Error err = c->write(wctx, std::move(*frame))) log(LogWarn, "write JSON-RPC error", err);
  cancel();
}

// ---- Dispatch ----

namespace {
JSONRPCError clientInvalidParams(std::string_view method) {
  return {.Code = base::rpc::InvalidParams, .Message = fmt::format("invalid {} params", method)};
}
}  // namespace

void ClientImpl::dispatchRequest(const std::shared_ptr<Connection>& c, const json::RawValue& id,
                                 const std::string& method, const json::RawValue& params) {
  try {
    if (method == "tool.call") {
      dispatchToolCall(c, id, params);
    } else if (method == "tool.cancel") {
      ToolCancelParams p;
      if (DecodeParams(params, p)) return writeAnswer(c, id, clientInvalidParams(method));
      respondResult(c, id, ToJSON(ToolCancelResult{.Canceled = cancelToolCall(p)}));
    } else if (method == "session.stop") {
      SessionStopParams p;
      if (DecodeParams(params, p)) return writeAnswer(c, id, clientInvalidParams(method));
      auto stopped = stopSession(p);
      if (!stopped) return writeAnswer(c, id, HandlerErrorAnswer(stopped.error()));
      respondResult(c, id, ToJSON(SessionStopResult{.Stopped = *stopped}));
    } else if (method == "executor.drain") {
      ExecutorDrainParams p;
      if (DecodeParams(params, p)) return writeAnswer(c, id, clientInvalidParams(method));
      respondResult(c, id, ToJSON(drain()));
    } else if (method == "session.assign") {
      SessionAssignParams p;
      if (DecodeParams(params, p)) return writeAnswer(c, id, clientInvalidParams(method));
      auto res = assignSession(p);
      if (!res) return writeAnswer(c, id, HandlerErrorAnswer(res.error()));
      respondResult(c, id, ToJSON(*res));
    } else {
      RequestHandler handler;
      {
        std::lock_guard lock(mu_);
        if (auto it = requestHandlers_.find(method); it != requestHandlers_.end()) handler = it->second;
      }
      if (!handler) return writeAnswer(c, id, FallbackAnswer(method));
      auto idText = id.Parse();
      base::Context ctx = base::WithValue(
          rootCtx_, RequestIDKey{.ID = idText && idText->is_string() ? idText->get<std::string>() : std::string()});
      auto res = handler(ctx, params);
      if (!res) return writeAnswer(c, id, HandlerErrorAnswer(res.error()));
      respondResult(c, id, *res);
    }
  } catch (const std::exception& e) {
    log(LogError, fmt::format("handler of {} failed", method), base::New(e.what()));
    writeAnswer(c, id, HandlerErrorAnswer(base::New(e.what())));
  } catch (...) {
    log(LogError, fmt::format("handler of {} failed", method));
    writeAnswer(c, id, JSONRPCError{.Code = base::rpc::InternalError, .Message = "internal error"});
  }
}

void ClientImpl::dispatchToolCall(const std::shared_ptr<Connection>& c, const json::RawValue& id,
                                  const json::RawValue& params) {
  ToolCallParams p;
  if (DecodeParams(params, p)) return writeAnswer(c, id, clientInvalidParams("tool.call"));
  ToolCallAcceptHook accept;
  bool hasHandler = false;
  {
    std::lock_guard lock(mu_);
    accept = toolCallAccept_;
    auto it = toolHandlers_.find(p.Tool);
    hasHandler = it != toolHandlers_.end() && it->second;
  }
  if (!accept && !hasHandler) {
    return writeAnswer(c, id,
                       JSONRPCError{.Code = base::rpc::executor::CapabilityUnavailable,
                                    .Message = "capability_unavailable",
                                    .Data = JSONRPCErrorData{.Capability = "tool:" + p.Tool}});
  }
  // An accept hook decides alone, also for a tool without a handler.
  if (accept) {
    if (base::Error err = accept(p)) return writeAnswer(c, id, HandlerErrorAnswer(err));
  }
  std::optional<base::Context> callCtx = beginToolCall(p);
  respondResult(c, id, ToJSON(Ack{.Accepted = true}));
  if (!callCtx) {
    log(LogDebug, "duplicate tool.call for " + p.ToolCallID + " ignored");
    return;
  }
  // The request's task goes on as the call's task: the answer is out, and a
  // slow tool holds nothing but this task.
  try {
    runToolCall(*callCtx, p);
  } catch (const std::exception& e) {
    abandonToolCall(p, base::New(e.what()));
  } catch (...) {
    abandonToolCall(p, base::New("tool call failed"));
  }
}

void ClientImpl::abandonToolCall(const ToolCallParams& p, const base::Error& err) {
  log(LogError, "tool call " + p.ToolCallID + " failed", err);
  base::CancelFunc release;
  bool reporting;
  {
    std::lock_guard lock(mu_);
    if (auto it = runningToolCalls_.find(p.ToolCallID); it != runningToolCalls_.end()) {
      release = std::move(it->second.cancel);
      runningToolCalls_.erase(it);
      runningChanged_.Broadcast();
    }
    reporting = completedToolResults_.contains(p.ToolCallID);
  }
  if (release) release();
  // A report under way ends in a result or a lost-result report of its own.
  if (reporting) return;
  ToolResultParams lost = FailedToolResult(p, err.message());
  lost.SessionID = p.SessionID;
  lost.ToolCallID = p.ToolCallID;
  if (options_.OnToolResultLost) options_.OnToolResultLost(lost, err);
}

// ---- Registration of handlers and hooks ----

void ClientImpl::OnRequest(std::string method, RequestHandler handler) {
  std::lock_guard lock(mu_);
  requestHandlers_.insert_or_assign(std::move(method), std::move(handler));
}

void ClientImpl::SetToolHandler(std::string name, ToolHandler handler) {
  {
    std::lock_guard lock(mu_);
    toolHandlers_.insert_or_assign(std::move(name), std::move(handler));
  }
  advertise();
}

void ClientImpl::OnToolCallAccept(ToolCallAcceptHook accept) {
  std::lock_guard lock(mu_);
  toolCallAccept_ = std::move(accept);
}

void ClientImpl::AfterToolResult(AfterToolResultHook hook) {
  std::lock_guard lock(mu_);
  afterToolResults_.push_back(std::move(hook));
}

void ClientImpl::OnSessionsLost(SessionsLostHook hook) {
  std::lock_guard lock(mu_);
  sessionsLost_.push_back(std::move(hook));
}

void ClientImpl::OnSessionAssign(SessionAssignHandler handler) {
  std::lock_guard lock(mu_);
  sessionAssignHandler_ = std::move(handler);
}

void ClientImpl::OnSessionStop(SessionStopHandler handler) {
  std::lock_guard lock(mu_);
  sessionStopHandler_ = std::move(handler);
}

void ClientImpl::AttachAgent(AgentCapabilityFunc capability) {
  std::lock_guard lock(mu_);
  agentCapability_ = std::move(capability);
}

void ClientImpl::AttachAgent(AgentCapabilityFunc capability, std::shared_ptr<void> runtime) {
  std::lock_guard lock(mu_);
  agentCapability_ = std::move(capability);
  agentRuntime_ = std::move(runtime);
}

std::shared_ptr<void> ClientImpl::AgentRuntime() const {
  std::lock_guard lock(mu_);
  return agentRuntime_;
}

Capabilities ClientImpl::registeredCapabilities() const {
  std::lock_guard lock(mu_);
  const Capabilities& opt = options_.Capabilities;
  Capabilities c = opt;
  auto has = [this](std::string_view name) REQUIRES(mu_) {
    auto it = toolHandlers_.find(name);
    return it != toolHandlers_.end() && static_cast<bool>(it->second);
  };
  c.Shell = ShellCapability{.Enabled = (opt.Shell ? opt.Shell->Enabled : true) && has("bash")};
  FilesCapability files = opt.Files ? *opt.Files : FilesCapability{.Enabled = true};
  files.Enabled = files.Enabled && (has("read") || has("write") || has("edit") || has("glob") || has("grep") ||
                                    has("list_files"));
  c.Files = std::move(files);
  c.ComputerUse = c.ComputerUse && has("computer_observe") && has("computer_action");
  c.LocalMCP = c.LocalMCP && has("local_mcp_list") && has("local_mcp_call");
  c.ComputerWindows = c.ComputerWindows && c.ComputerUse;
  c.MaxControlFrameBytes = MaxChannelMessage;
  return c;
}

void ClientImpl::advertise() {
  AgentCapabilityFunc agent;
  {
    std::lock_guard lock(mu_);
    if (state_ != ConnectionState::Ready && state_ != ConnectionState::Draining) return;
    agent = agentCapability_;
  }
  Capabilities caps = registeredCapabilities();
  // The update replaces the advertised record, so it carries the agent's too.
  if (agent) caps.Agent = agent();
  if (base::Error err = Notify(rootCtx_, Notifications.ExecutorCapabilitiesUpdate.Name,
                               json::Value{{"capabilities", ToJSON(caps)}}))
    log(LogWarn, "executor.capabilities.update not sent; the next registration carries it", err);
}

// ---- Sessions and drain ----

std::vector<std::string> ClientImpl::ActiveSessions() const {
  std::lock_guard lock(mu_);
  return {sessions_.begin(), sessions_.end()};
}

void ClientImpl::AddSession(const std::string& sessionID) {
  std::lock_guard lock(mu_);
  sessions_.insert(sessionID);
}

void ClientImpl::RemoveSession(const std::string& sessionID) {
  std::lock_guard lock(mu_);
  sessions_.erase(sessionID);
}

base::Result<SessionAssignResult> ClientImpl::assignSession(const SessionAssignParams& p) {
  bool draining;
  SessionAssignHandler hook;
  {
    std::lock_guard lock(mu_);
    draining = state_ == ConnectionState::Draining;
    hook = sessionAssignHandler_;
  }
  if (draining) return SessionAssignResult{.Accepted = false, .SessionID = p.SessionID};
  SessionAssignResult res{.Accepted = true, .SessionID = p.SessionID};
  if (hook) res = TRY(hook(rootCtx_, p));
  if (res.Accepted) AddSession(p.SessionID);  // the requested id, whatever the hook answered
  return res;
}

base::Result<bool> ClientImpl::stopSession(const SessionStopParams& p) {
  SessionStopHandler hook;
  {
    std::lock_guard lock(mu_);
    hook = sessionStopHandler_;
  }
  bool stopped = true;
  if (hook) stopped = TRY(hook(rootCtx_, p)).Stopped;
  RemoveSession(p.SessionID);
  return stopped;
}

ExecutorDrainResult ClientImpl::drain() {
  {
    std::lock_guard lock(mu_);
    if (state_ != ConnectionState::Closed) state_ = ConnectionState::Draining;
  }
  return ExecutorDrainResult{.Accepted = true, .ActiveSessions = ActiveSessions()};
}

// ---- Tool calls ----

struct ClientImpl::ToolReport {
  ToolCallParams call;
  ToolResultParams result;
  std::vector<AfterToolResultHook> hooks;
};

std::optional<base::Context> ClientImpl::beginToolCall(const ToolCallParams& p) {
  std::lock_guard lock(mu_);
  if (seenToolCalls_.contains(p.ToolCallID) || runningToolCalls_.contains(p.ToolCallID)) return std::nullopt;
  seenToolCalls_.insert(p.ToolCallID);
  // The deadline counts from now; only the client's stop ends the root.
  auto [ctx, cancel] = p.DeadlineMS > 0 ? base::WithTimeout(rootCtx_, CloudMillis(p.DeadlineMS), clock())
                                        : base::WithCancel(rootCtx_);
  runningToolCalls_[p.ToolCallID] = RunningToolCall{.cancel = std::move(cancel)};
  return ctx;
}

bool ClientImpl::cancelToolCall(const ToolCancelParams& p) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = runningToolCalls_.find(p.ToolCallID);
    if (it == runningToolCalls_.end()) return false;
    it->second.canceled = true;
    it->second.reason = p.Reason;
    cancel = it->second.cancel;
  }
  cancel();
  log(LogInfo, "canceled tool.call " + p.ToolCallID);
  return true;
}

void ClientImpl::runToolCall(const base::Context& ctx, const ToolCallParams& p) {
  // Kept whole: find the handler, run it, settle the call and report once, in order.
  ToolHandler handler;
  {
    std::lock_guard lock(mu_);
    if (auto it = toolHandlers_.find(p.Tool); it != toolHandlers_.end()) handler = it->second;
  }
  ToolResultParams result;
  if (handler) {
    ProgressFunc progress = [this, &p](std::string_view message) {
      ToolProgressParams pp{.SessionID = p.SessionID, .ToolCallID = p.ToolCallID, .Message = std::string(message)};
      if (base::Error err = Notify(rootCtx_, Notifications.ToolProgress.Name, ToJSON(pp)))
        log(LogDebug, "tool.progress not sent", err);
    };
    base::Result<ToolResultParams> r = base::New("");
    try {
      r = handler(ctx, p, progress);
    } catch (const std::exception& e) {
      r = base::New(e.what());
    } catch (...) {
      r = base::New("tool handler failed");
    }
    result = r ? std::move(*r) : FailedToolResult(p, r.error().message());
  } else {
    result = FailedToolResult(p, "no handler registered for tool " + p.Tool);
  }

  bool canceled = false;
  std::string reason;
  base::CancelFunc release;
  std::vector<AfterToolResultHook> hooks;
  {
    std::lock_guard lock(mu_);
    if (auto it = runningToolCalls_.find(p.ToolCallID); it != runningToolCalls_.end()) {
      canceled = it->second.canceled;
      reason = std::move(it->second.reason);
      release = std::move(it->second.cancel);
      runningToolCalls_.erase(it);
      runningChanged_.Broadcast();
    }
    hooks = afterToolResults_;
  }
  if (release) release();  // frees the call's deadline timer
  if (canceled) {
    result = ToolResultParams{
        .Outcome = "canceled",
        .IsError = false,
        .Content = {ContentBlock{.Type = "text", .Text = reason.empty() ? "canceled" : "canceled: " + reason}}};
  }
  result.SessionID = p.SessionID;
  result.ToolCallID = p.ToolCallID;

  bool first;
  {
    std::lock_guard lock(mu_);
    first = completedToolResults_.insert(result.ToolCallID);
  }
  auto r = std::make_shared<ToolReport>(ToolReport{.call = p, .result = std::move(result), .hooks = std::move(hooks)});
  // Reported already (or being reported) by another caller: nothing to send.
  if (!first) return finishToolReport(r, {});
  sendToolReport(r);
}

base::Error ClientImpl::decodeToolResultAck(const std::string& toolCallID, const json::Value& v) {
  Ack ack;
  if (base::Error err = json::Decode(v, ack)) return err;
  if (!ack.Accepted) log(LogWarn, "tool.result for " + toolCallID + " was not accepted by the service");
  return {};
}

void ClientImpl::sendToolReport(const std::shared_ptr<ToolReport>& r) {
  // Kept whole: the steps of one attempt share takeBack and the lifeline and read in order.
  const std::string_view method = Calls.ToolResult.Name;
  auto p = std::make_shared<PendingCall>();
  p->clock = &clock();
  p->then = [this, r](detail::rpcOutcome o) {
    base::Error err = o.err;
    if (!err)
      err = decodeResult(Calls.ToolResult.Name, o.result,
                         [this, r](const json::Value& v) { return decodeToolResultAck(r->call.ToolCallID, v); });
    toolReportAnswered(r, std::move(err));
  };
  std::shared_ptr<Connection> c;
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (conn_) {
      c = conn_;
      id = RequestID(++nextID_);
      pending_.emplace(id, p);
    }
  }
  if (!c) return toolReportAnswered(r, ErrNotConnected);
  // Takes the entry back; false when a sender already has it.
  auto takeBack = [this, &id] {
    std::lock_guard lock(mu_);
    return pending_.erase(id) > 0;
  };
  auto params = EncodeJSON(r->result);
  if (!params) {
    if (takeBack()) toolReportAnswered(r, params.error());
    return;
  }
  std::string frame = EncodeRequestEncoded(id, method, *params);
  // One time limit for the write and the answer, as for a waiting call.
  const base::TimePoint start = clock().Now();
  auto [wctx, cancel] = base::WithTimeout(rootCtx_, options_.RequestTimeout, clock());
  base::Error err = c->write(wctx, std::move(frame));
  cancel();
  if (err) {
    if (takeBack()) {
      toolReportAnswered(r, base::MaskBoth(ErrNotConnected, err,
                                           fmt::format("qevexecutor: write {}: {}: {}", method,
                                                       ErrNotConnected.message(), err.message())));
    }
    return;
  }
  // Armed once the frame is out, so that nothing delays it; whoever still
  // finds the entry when it fires fails the attempt.
  const base::Duration left = options_.RequestTimeout - (clock().Now() - start);
  p->timer.store(clock().Schedule(left, [l = life_.l, id] {
    // The lifeline stays held: the continuation reaches the client.
    std::lock_guard lock(l->m);
    if (!l->client) return;
    ClientImpl& cl = *l->client;
    std::shared_ptr<PendingCall> late;
    {
      std::lock_guard lk(cl.mu_);
      auto it = cl.pending_.find(id);
      if (it == cl.pending_.end()) return;
      late = std::move(it->second);
      cl.pending_.erase(it);
    }
    late->timer.store(0);
    late->put({.err = base::Wrapf(base::DeadlineExceeded, "qevexecutor: {}", Calls.ToolResult.Name)});
  }));
  // Answered meanwhile: the timer is not needed (put cancels it when it sees it).
  if (p->settled.load()) {
    if (uint64_t t = p->timer.exchange(0)) clock().Cancel(t);
  }
}

void ClientImpl::toolReportAnswered(const std::shared_ptr<ToolReport>& r, base::Error err) {
  if (!err && r->hooks.empty()) return;  // reported, and nothing more to run
  auto rest = [this, r, err] {
    try {
      finishToolReport(r, err);
    } catch (const std::exception& e) {
      log(LogError, "tool call " + r->call.ToolCallID + " failed", base::New(e.what()));
    } catch (...) {
      log(LogError, "tool call " + r->call.ToolCallID + " failed");
    }
  };
  // Once the client has ended no task starts: the rest runs here.
  if (!Spawn(rest)) rest();
}

void ClientImpl::finishToolReport(const std::shared_ptr<ToolReport>& r, base::Error err) {
  if (err) {
    err = retryCall(
        rootCtx_, Calls.ToolResult.Name, ToJSON(r->result),
        [this, r](const json::Value& v) { return decodeToolResultAck(r->call.ToolCallID, v); }, 1, std::move(err));
  }
  if (err) {
    {
      std::lock_guard lock(mu_);
      completedToolResults_.erase(r->result.ToolCallID);
    }
    log(LogError, "failed to report tool result for " + r->call.ToolCallID, err);
    if (options_.OnToolResultLost) options_.OnToolResultLost(r->result, err);
  }
  for (const auto& hook : r->hooks) hook(r->call);
}

base::Result<bool> ClientImpl::ReportToolResult(const base::Context& ctx, const ToolResultParams& result) {
  {
    std::lock_guard lock(mu_);
    if (!completedToolResults_.insert(result.ToolCallID)) return true;
  }
  Ack ack;
  if (base::Error err = CallRetrying(ctx, Calls.ToolResult.Name, ToJSON(result), &ack)) {
    std::lock_guard lock(mu_);
    completedToolResults_.erase(result.ToolCallID);
    return err;
  }
  return ack.Accepted;
}

// ---- Test entry ----

namespace detail {

void ClientTestAccess::Attach(Client& client, std::unique_ptr<Conn> conn) {
  ClientImpl& cl = ClientImpl::Of(client);
  auto c = std::make_shared<Connection>(std::shared_ptr<Conn>(std::move(conn)), cl.rootCtx_);
  {
    std::lock_guard lock(cl.mu_);
    cl.conn_ = c;
  }
  (void)cl.tasks_.Go([&cl, c](const base::Context&) { cl.readLoop(c); });
}

void ClientTestAccess::Drop(Client& client) {
  ClientImpl& cl = ClientImpl::Of(client);
  if (auto c = cl.currentConn()) cl.disconnected(c, base::New("dropped by the test"));
}

void ClientTestAccess::Stop(Client& c) { ClientImpl::Of(c).finish({}, base::ws::CloseNormal, ""); }

bool ClientTestAccess::HasSession(Client& client, const std::string& id) {
  ClientImpl& cl = ClientImpl::Of(client);
  std::lock_guard lock(cl.mu_);
  return cl.sessions_.contains(id);
}

void ClientTestAccess::AddSession(Client& c, const std::string& id) { c.AddSession(id); }

void ClientTestAccess::Log(Client& c, std::string_view level, std::string message) {
  ClientImpl::Of(c).log(level, std::move(message));
}

size_t ClientTestAccess::Pending(Client& client) {
  ClientImpl& cl = ClientImpl::Of(client);
  std::lock_guard lock(cl.mu_);
  return cl.pending_.size();
}

void ClientTestAccess::SetState(Client& c, ConnectionState s) { ClientImpl::Of(c).setState(s); }

base::Error ClientTestAccess::Connect(Client& client, const base::Context& ctx) {
  ClientImpl& cl = ClientImpl::Of(client);
  auto tok = TRY(cl.fetchToken(ctx));
  return cl.connect(ctx, std::move(tok));
}

std::pair<base::Duration, base::Duration> ClientTestAccess::Periods(Client& client) {
  ClientImpl& cl = ClientImpl::Of(client);
  std::lock_guard lock(cl.mu_);
  return {cl.heartbeatInterval_, cl.leaseTTL_};
}

bool ClientTestAccess::BeginAndFinish(Client& client, const std::string& toolCallID) {
  ClientImpl& cl = ClientImpl::Of(client);
  auto ctx = cl.beginToolCall(ToolCallParams{.ToolCallID = toolCallID});
  if (!ctx) return false;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(cl.mu_);
    cancel = std::move(cl.runningToolCalls_[toolCallID].cancel);
    cl.runningToolCalls_.erase(toolCallID);
  }
  cancel();
  return true;
}

size_t ClientTestAccess::Tasks(Client& c) { return ClientImpl::Of(c).tasks_.Running(); }

}  // namespace detail

}  // namespace qevexecutor
