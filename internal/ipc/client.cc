#include "internal/ipc/client.h"

#include <cerrno>
#include <chrono>
#include <utility>

#include "internal/ipc/peer.h"

namespace ostrel::ipc {

namespace json = base::json;
namespace unixsock = base::unixsock;

namespace {

constexpr base::Duration writeTimeout = std::chrono::seconds(5);

base::Error notRunning(std::string_view message) {
  return NewError(CodeUnavailable, kind::ServiceNotRunning, message, false);
}

}  // namespace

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
    return NewError(CodeUnavailable, kind::ServerUntrusted, "the socket is not served by the expected program",
                    false);
  }

  std::unique_ptr<Client> c(new Client());
  c->sock_ = std::move(*sock);
  std::tie(c->readerCtx_, c->stopReader_) = base::WithCancel(base::Context::Background());
  if (base::Error err = c->reader_.Go([p = c.get()](const base::Context&) { p->readLoop(); })) {
    c->sock_->Close();
    return err;
  }

  HelloParams hello{.Protocol = std::string(ProtocolName), .Client = std::string(clientName)};
  HelloResult res;
  if (base::Error err = c->Call(ctx, MethodHello, ToJSON(hello), res)) {
    (void)c->Close();
    return err;
  }
  c->class_ = res.Class;
  return c;
}

Client::~Client() { (void)Close(); }

base::Error Client::Close() {
  base::Error err;
  std::call_once(closeOnce_, [&] {
    if (sock_) sock_->Close();
    if (stopReader_) stopReader_();
    reader_.Wait();
    if (sock_) err = sock_->CloseDescriptor();
  });
  return err;
}

void Client::endConnection() {
  std::map<uint64_t, Slot> pending;
  std::vector<std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    pending.swap(pending_);
    subs.swap(subs_);
  }
  for (auto& [id, slot] : pending) slot->Close();
  for (auto& s : subs) s->queue_.Close();
  sock_->Close();  // the reader ends too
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
  {
    std::lock_guard lk(mu_);
    if (ended_) return ErrClosed;
    id = ++nextID_;
    pending_.emplace(id, slot);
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
      endConnection();
      return base::Is(err, unixsock::ErrDeadline) ? base::DeadlineExceeded : ErrClosed;
    }
  }

  std::optional<Answer> ans;
  auto r = base::WaitAny(ctx, {slot->RecvInto(ans)});
  if (!r) {
    forget(id);
    return ctx.Err();
  }
  if (!ans) return ErrClosed;
  if (ans->Err) return MakeError(std::move(*ans->Err));
  if (ans->Result.empty()) return json::Value(nullptr);
  return ans->Result.Parse(MaxLineBytes + 1);
}

base::Result<std::shared_ptr<Subscription>> Client::Subscribe(const base::Context& ctx, std::vector<std::string> names,
                                                             size_t capacity) {
  auto sub = std::make_shared<Subscription>(std::set<std::string>(names.begin(), names.end()),
                                            capacity > 0 ? capacity : 1);
  {
    // Registered before asking, so that no event sent right after the
    // service's answer is missed.
    std::lock_guard lk(mu_);
    if (ended_) return ErrClosed;
    subs_.push_back(sub);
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

void Client::readLoop() {
  base::Error failure;
  for (;;) {
    auto line = sock_->ReadLine(readerCtx_, MaxLineBytes);
    if (!line) {
      failure = line.error();
      break;
    }
    auto in = DecodeIncoming(*line);
    if (!in) continue;
    if (in->IsEvent) {
      deliver(Event{.Name = std::move(in->Event), .Seq = in->Seq, .Params = std::move(in->EventParams)});
      continue;
    }
    Slot slot;
    {
      std::lock_guard lk(mu_);
      auto it = pending_.find(in->ID);
      if (it == pending_.end()) continue;  // given up, or never asked
      slot = std::move(it->second);
      pending_.erase(it);
    }
    (void)slot->TrySend(Answer{.Result = std::move(in->Result), .Err = std::move(in->Err)});
  }
  std::map<uint64_t, Slot> pending;
  std::vector<std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lk(mu_);
    err_ = failure;
    ended_ = true;
    pending.swap(pending_);
    subs.swap(subs_);
  }
  for (auto& [id, slot] : pending) slot->Close();
  for (auto& s : subs) s->queue_.Close();
}

}  // namespace ostrel::ipc
