#include "internal/ipc/client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/rpc_codes.h"
#include "internal/ipc/peer.h"

namespace ostrel::ipc {

namespace json = base::json;
namespace unixsock = base::unixsock;

namespace {

constexpr base::Duration writeTimeout = std::chrono::seconds(5);
constexpr size_t readChunk = 64 * 1024;
// Reads of what is already on the socket once a call has its answer.
constexpr int maxDrains = 4;

base::Error notRunning(std::string_view message) {
  return NewError(base::rpc::ipc::Unavailable, kind::ServiceNotRunning, message, false);
}

}  // namespace

// Wakes the poll of a read turn when its caller's context ends: an eventfd
// written from OnDone. Shared with the callbacks, so that one still running
// after its turn never writes to a closed descriptor.
struct Client::Wake {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
  void Signal() const {
    uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  }
  void Drain() const {
    uint64_t n = 0;
    if (fd >= 0) (void)!::read(fd, &n, sizeof n);
  }
};

base::Result<Event> Subscription::Recv(const base::Context& ctx) {
  auto e = queue_.Recv(ctx);
  if (!e && base::Is(e.error(), base::ErrClosed)) return ErrClosed;
  return e;
}

void Subscription::deliver(const Event& e) {
  // Never waits: when full, the oldest event gives way.
  for (int i = 0; i < 2; ++i) {
    if (!base::Is(queue_.TrySend(e), base::ErrWouldBlock)) return;
    (void)queue_.TryRecv();
  }
}

base::Result<std::unique_ptr<Client>> Client::Dial(const base::Context& ctx, const std::string& socketPath,
                                                   std::string_view clientName, base::Duration timeout) {
  auto [dctx, stop] = base::WithTimeout(ctx, timeout > base::Duration::zero() ? timeout : DefaultDialTimeout);
  auto c = dialHello(dctx, socketPath, clientName);
  stop();
  if (!c && dctx.Done() && !ctx.Done() && base::Is(c.error(), base::DeadlineExceeded))
    return notRunning(NoAnswerMessage);
  return c;
}

base::Result<std::unique_ptr<Client>> Client::dialHello(const base::Context& ctx, const std::string& socketPath,
                                                        std::string_view clientName) {
  auto sock = unixsock::Conn::Dial(ctx, socketPath);
  if (!sock) {
    int e = base::ErrnoOf(sock.error());
    if (e == ENOENT || e == ECONNREFUSED) return notRunning("the service is not running");
    if (ctx.Done()) return ctx.Err();
    return notRunning("cannot connect to the service");
  }
  // Nothing is written before the server is known to be this program.
  auto checker = PeerChecker::New({});
  base::Error check = checker ? (*checker)->CheckServer(**sock) : checker.error();
  if (check) {
    (*sock)->Close();
    return NewError(base::rpc::ipc::Unavailable, kind::ServerUntrusted,
                    "the socket is not served by the expected program", false);
  }

  std::unique_ptr<Client> c(new Client());
  c->sock_ = std::move(*sock);
  std::tie(c->readerCtx_, c->stopReader_) = base::WithCancel(base::Context::Background());

  HelloParams hello{.Protocol = std::string(ProtocolName), .Client = std::string(clientName)};
  HelloResult res;
  if (base::Error err = c->Call(ctx, MethodHello, ToJSON(hello), res)) {
    (void)c->Close();
    return err;
  }
  c->class_ = res.Class;
  return c;
}

Client::Client() : wake_(std::make_shared<Wake>()) { rbuf_.reserve(readChunk); }

Client::~Client() { (void)Close(); }

base::Error Client::Close() {
  base::Error err;
  std::call_once(closeOnce_, [&] {
    if (sock_) endConnection(ErrClosed);  // a read turn sees the end of the stream
    if (stopReader_) stopReader_();
    reader_.Wait();
    // The descriptor goes only once no read turn uses it.
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (readers_ == 0) break;
      }
      (void)readDone_.Wait(base::Context::Background());
    }
    if (sock_) err = sock_->CloseDescriptor();
  });
  return err;
}

void Client::endConnection(const base::Error& cause) {
  std::map<uint64_t, Slot> pending;
  std::vector<std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lk(mu_);
    if (!ended_) err_ = cause;
    ended_ = true;
    pending.swap(pending_);
    subs.swap(subs_);
  }
  for (auto& [id, slot] : pending) slot->Close();
  for (auto& s : subs) s->queue_.Close();
  sock_->Close();  // wakes the holder of the read turn
}

bool Client::tryLead() {
  if (ended_ || reading_) return false;
  reading_ = true;
  ++readers_;
  return true;
}

void Client::handOn() {
  if (ended_) return;
  if (readerWaits_) {
    readerWaits_ = false;
    reading_ = true;
    ++readers_;
    readerTurn_.Signal();
    return;
  }
  if (pending_.empty()) return;
  auto& [id, slot] = *pending_.begin();
  reading_ = true;
  handedTo_ = id;
  ++readers_;
  // Empty: a call gets one message, and nobody reads its answer meanwhile.
  (void)slot->TrySend(Answer{.Lead = true});
}

void Client::release() {
  {
    std::lock_guard lk(mu_);
    reading_ = false;
    --readers_;
    handOn();
  }
  readDone_.Signal();
}

bool Client::take(std::string_view line, uint64_t id, std::optional<Answer>& own, bool& othersWait) {
  auto in = DecodeIncoming(line);
  if (!in) return false;
  if (in->IsEvent) {
    deliver(Event{.Name = std::move(in->Event), .Seq = in->Seq, .Params = std::move(in->EventParams)});
    return false;
  }
  Slot slot;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(in->ID);
    if (it == pending_.end()) return false;  // given up, or never asked
    if (in->ID == id) {
      pending_.erase(it);
      othersWait = !pending_.empty();
      own = Answer{.Result = std::move(in->Result), .Err = std::move(in->Err)};
      return true;
    }
    slot = std::move(it->second);
    pending_.erase(it);
  }
  (void)slot->TrySend(Answer{.Result = std::move(in->Result), .Err = std::move(in->Err)});
  return false;
}

// Kept whole: one read loop whose buffer position, answer and drain count every branch shares.
Client::ReadEnd Client::readAs(const base::Context& ctx, uint64_t id, std::optional<Answer>& own) {
  base::Registration reg = ctx.OnDone([w = wake_] { w->Signal(); });
  const int fd = sock_->FD();
  char chunk[readChunk];
  size_t begin = 0;  // the first byte of rbuf_ not handed out
  auto keepRest = [&] { rbuf_.erase(0, begin); };
  // Once this call has its answer, the answers already on the socket still go
  // out to their calls before the turn does: handing the turn on costs a
  // wake-up, during which nobody would read them.
  bool answered = false;
  bool othersWait = false;
  int drains = 0;
  for (;;) {
    // Whole lines already read come first.
    for (;;) {
      const size_t nl = rbuf_.find('\n', begin);
      if (nl == std::string::npos) break;
      const std::string_view line(rbuf_.data() + begin, nl - begin);
      begin = nl + 1;
      if (line.size() > MaxLineBytes) {
        keepRest();
        endConnection(unixsock::ErrLineTooLong);
        return answered ? ReadEnd::Answered : ReadEnd::ConnectionEnded;
      }
      if (take(line, answered ? 0 : id, own, othersWait)) answered = true;
    }
    keepRest();
    begin = 0;
    if (rbuf_.size() > MaxLineBytes) {
      endConnection(unixsock::ErrLineTooLong);
      return answered ? ReadEnd::Answered : ReadEnd::ConnectionEnded;
    }
    if (answered) {
      // Only what is there now, and a bounded number of times; the end of
      // the stream or a failure is left to the next turn. A call alone has
      // no answers to wait for.
      if (!othersWait || drains++ >= maxDrains) return ReadEnd::Answered;
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got <= 0) return ReadEnd::Answered;
      rbuf_.append(chunk, static_cast<size_t>(got));
      continue;
    }
    if (ctx.Done()) return ReadEnd::ContextEnded;
    if (!ctx.CanEnd()) {
      // Only the connection's end stops this read, and shutting the socket
      // down wakes a blocked receive: no poll needed.
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got > 0) {
        rbuf_.append(chunk, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      endConnection(got == 0 ? unixsock::ErrEOF : base::SyscallError("recv", base::LastErrno()));
      return ReadEnd::ConnectionEnded;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_->fd, POLLIN, 0}};
    // Without an eventfd, the context is looked at every 50 ms.
    const int n = wake_->fd >= 0 ? ::poll(p, 2, -1) : ::poll(p, 1, 50);
    if (n < 0) {
      if (errno == EINTR) continue;
      endConnection(base::SyscallError("poll", base::LastErrno()));
      return ReadEnd::ConnectionEnded;
    }
    if (wake_->fd >= 0 && p[1].revents) wake_->Drain();
    if (!p[0].revents) continue;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      rbuf_.append(chunk, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    endConnection(got == 0 ? unixsock::ErrEOF : base::SyscallError("recv", base::LastErrno()));
    return ReadEnd::ConnectionEnded;
  }
}

void Client::forget(uint64_t id) {
  std::lock_guard lk(mu_);
  pending_.erase(id);
}

base::Result<json::Value> Client::Call(const base::Context& ctx, std::string_view method,
                                       const std::optional<json::Value>& params) {
  json::RawValue raw;
  if (params) raw = TRY(json::RawValue::Of(*params));

  uint64_t id;
  auto slot = std::make_shared<base::Chan<Answer>>(1);
  bool startReader = false;
  {
    std::lock_guard lk(mu_);
    if (ended_) return ErrClosed;
    id = ++nextID_;
    pending_.emplace(id, slot);
    // Calls overlap: from now on the client's reader task reads, since
    // handing the reading from call to call would leave the socket unread
    // at every hand-over.
    startReader = pending_.size() > 1 && !readerStarted_;
    if (startReader) readerStarted_ = true;
  }
  // Not started: the calls go on taking turns at reading.
  if (startReader && goReader()) {
    std::lock_guard lk(mu_);
    readerStarted_ = false;
  }
  std::string line = EncodeRequest(id, method, raw);

  {
    std::lock_guard wk(writeMu_);
    auto deadline = std::chrono::system_clock::now() + writeTimeout;
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    sock_->SetWriteDeadline(deadline);
    // Not the caller's context: its end must not shut the shared socket.
    base::Error err = sock_->Write(base::Context::Background(), line);
    if (err) {
      forget(id);
      // Part of the line may be on the socket, and the next request would be
      // glued to it: the connection cannot carry another one.
      endConnection(err);
      return base::Is(err, unixsock::ErrDeadline) ? base::DeadlineExceeded : ErrClosed;
    }
  }

  // Reads the socket itself when nobody does; else waits for its answer or
  // for the read turn to be handed to it. The holder of the turn may already
  // have read this call's answer (the server can answer before this task gets
  // here) and handed it to the slot: then the call must not read, or it would
  // wait for an answer that has come and gone.
  bool lead;
  {
    std::lock_guard lk(mu_);
    lead = pending_.contains(id) && tryLead();
  }
  std::optional<Answer> ans;
  for (;;) {
    if (lead) {
      ReadEnd end = readAs(ctx, id, ans);
      if (end == ReadEnd::ContextEnded) forget(id);  // before the turn may be handed to this call
      release();
      if (end == ReadEnd::ContextEnded) return ctx.Err();
      if (end == ReadEnd::ConnectionEnded) return ErrClosed;
      break;
    }
    auto r = base::WaitAny(ctx, {slot->RecvInto(ans)});
    if (!r) {
      bool handBack;
      {
        std::lock_guard lk(mu_);
        pending_.erase(id);
        handBack = handedTo_ == id;
        if (handBack) handedTo_ = 0;
      }
      // A turn handed over and not taken goes on to another.
      if (handBack) release();
      return ctx.Err();
    }
    if (!ans) return ErrClosed;
    if (!ans->Lead) break;
    ans.reset();
    {
      std::lock_guard lk(mu_);
      handedTo_ = 0;
      lead = !ended_;
    }
    if (!lead) {
      release();
      return ErrClosed;
    }
  }
  if (ans->Err) return MakeError(std::move(*ans->Err));
  if (ans->Result.empty()) return json::Value(nullptr);
  return ans->Result.Parse(MaxLineBytes + 1);
}

base::Result<std::shared_ptr<Subscription>> Client::Subscribe(const base::Context& ctx, std::vector<std::string> names,
                                                             size_t capacity) {
  auto sub = std::make_shared<Subscription>(std::set<std::string>(names.begin(), names.end()),
                                            capacity > 0 ? capacity : 1);
  bool startReader;
  {
    // Registered before asking, so that no event sent right after the
    // service's answer is missed.
    std::lock_guard lk(mu_);
    if (ended_) return ErrClosed;
    subs_.push_back(sub);
    startReader = !readerStarted_;
    readerStarted_ = true;
  }
  // Events come while no call waits too: from now on a task of the client's
  // own reads the socket.
  if (startReader) {
    if (base::Error err = goReader()) {
      std::lock_guard lk(mu_);
      std::erase(subs_, sub);
      readerStarted_ = false;
      return err;
    }
  }
  EventsParams params{.Events = std::move(names)};
  auto res = Call(ctx, MethodSubscribe, ToJSON(params));
  if (!res) {
    std::lock_guard lk(mu_);
    std::erase(subs_, sub);
    return res.error();
  }
  return sub;
}

void Client::deliver(Event e) {
  std::lock_guard lk(mu_);
  for (const auto& s : subs_) {
    if (s->names_.contains(e.Name)) s->deliver(e);
  }
}

base::Error Client::goReader() {
  return reader_.Go([this](const base::Context&) { readLoop(); });
}

void Client::readLoop() {
  bool mine;
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    mine = tryLead();
    readerWaits_ = !mine;
  }
  if (!mine && !base::WaitAny(readerCtx_, {readerTurn_})) {
    // Closing: the turn may have been handed over meanwhile.
    std::lock_guard lk(mu_);
    mine = !readerWaits_;
    readerWaits_ = false;
    if (!mine) return;
  }
  // Close shuts the socket down before it stops this task, which ends a
  // blocked receive: the reading itself needs no watch on a context.
  std::optional<Answer> none;
  (void)readAs(base::Context::Background(), 0, none);
  release();
}

}  // namespace ostrel::ipc
