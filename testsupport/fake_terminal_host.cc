#include "testsupport/fake_terminal_host.h"

#include <chrono>
#include <utility>

namespace testsupport {

namespace json = base::json;

// ---- One connection ----

std::vector<json::Value> FakeTerminalHost::Conn::Frames() {
  std::lock_guard lk(mu_);
  return frames_;
}

std::optional<json::Value> FakeTerminalHost::Conn::WaitFrame(const std::function<bool(const json::Value&)>& want,
                                                              base::Duration timeout) {
  size_t seen = 0;
  auto until = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lk(mu_);
  for (;;) {
    for (; seen < frames_.size(); ++seen) {
      if (want(frames_[seen])) return frames_[seen];
    }
    if (closed_) return std::nullopt;
    if (!cv_.WaitUntil(mu_, until) && seen == frames_.size()) return std::nullopt;
  }
}

std::optional<base::ws::CloseStatus> FakeTerminalHost::Conn::WaitClosed(base::Duration timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lk(mu_);
  while (!closed_) {
    if (!cv_.WaitUntil(mu_, until) && !closed_) return std::nullopt;
  }
  return closeStatus_.value_or(base::ws::CloseStatus{});
}

bool FakeTerminalHost::Conn::Closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

base::Error FakeTerminalHost::Conn::Send(const json::Value& frame) { return SendText(frame.dump()); }

base::Error FakeTerminalHost::Conn::SendText(std::string_view text) {
  std::lock_guard lk(writeMu_);
  if (!ws_) return base::New("fake terminal host: connection is over");
  return ws_->WriteText(ctx_, text);
}

base::Error FakeTerminalHost::Conn::SendBinary(std::string_view data) {
  std::lock_guard lk(writeMu_);
  if (!ws_) return base::New("fake terminal host: connection is over");
  return ws_->Write(ctx_, base::ws::MessageType::Binary, data);
}

base::Error FakeTerminalHost::Conn::Ack(int64_t seq) { return Send({{"type", "ack"}, {"ack_seq", seq}}); }

void FakeTerminalHost::Conn::SetAcks(Acks a) {
  std::lock_guard lk(mu_);
  acks_ = a;
}

void FakeTerminalHost::Conn::StopReading() {
  std::lock_guard lk(mu_);
  reading_ = false;
}

void FakeTerminalHost::Conn::ResumeReading() {
  {
    std::lock_guard lk(mu_);
    reading_ = true;
  }
  cv_.Broadcast();
}

void FakeTerminalHost::Conn::Drop() {
  if (drop_) drop_();  // a context ending under a read tears the socket down
  cv_.Broadcast();
}

void FakeTerminalHost::Conn::serve(FakeWS& ws) {
  {
    std::lock_guard lk(writeMu_);
    ws_ = &ws;
  }
  for (;;) {
    {
      std::lock_guard lk(mu_);
      while (!reading_ && !ctx_.Done()) cv_.Wait(mu_);
    }
    auto m = ws.Read(ctx_);
    if (!m) {
      std::lock_guard lk(mu_);
      closed_ = true;
      if (auto* ce = base::As<base::ws::CloseError>(m.error())) closeStatus_ = base::ws::CloseStatus{ce->Code, ce->Reason};
      else closeStatus_ = ws.Conn().PeerClose();
      break;
    }
    json::Value frame;
    if (m->Type == base::ws::MessageType::Binary) {
      frame = {{"binary", m->Data.size()}};
    } else {
      auto v = json::Parse(m->Data, 64 << 20);
      frame = v ? *v : json::Value{{"unparsed", m->Data}};
    }
    Acks acks;
    {
      std::lock_guard lk(mu_);
      frames_.push_back(frame);
      acks = acks_;
    }
    cv_.Broadcast();
    if (frame.value("type", "") == "output" && acks != Acks::None) {
      int64_t end = frame.value("end_seq", int64_t{0});
      (void)Ack(acks == Acks::Every ? end : end + 1000000);
    }
  }
  {
    std::lock_guard lk(writeMu_);
    ws_ = nullptr;
  }
  cv_.Broadcast();
}

// ---- The host ----

base::Result<std::unique_ptr<FakeTerminalHost>> FakeTerminalHost::Start(Options opts) {
  std::unique_ptr<FakeTerminalHost> h(new FakeTerminalHost());
  h->opts_ = opts;
  std::tie(h->ctx_, h->cancel_) = base::WithCancel(base::Context::Background());
  h->server_ = TRY(FakeServer::Start({.TLS = opts.TLS}));
  FakeTerminalHost* self = h.get();
  h->server_->Handle("GET", "/relay", [self](const RecordedRequest& req, base::httpserver::ResponseWriter& w) {
    {
      std::lock_guard lk(self->mu_);
      ++self->upgrades_;
    }
    self->cv_.Broadcast();
    if (req.Header.Get("Authorization") != "Bearer " + self->opts_.Ticket) {
      (void)base::httpserver::Reply(w, 401, "bad ticket\n");
      return;
    }
    base::ws::AcceptOptions ao;
    switch (self->opts_.Subprotocol) {
      case Select::Terminal: ao.Subprotocols = {"qev.terminal.v1"}; break;
      case Select::Other: ao.Header.Add("Sec-WebSocket-Protocol", "qev.terminal.v0"); break;
      case Select::None: break;
    }
    auto ws = w.Upgrade(ao);
    if (!ws) return;
    auto c = std::make_shared<Conn>();
    c->auth_ = req.Header.Get("Authorization");
    c->SetAcks(self->opts_.Ack);
    std::tie(c->ctx_, c->drop_) = base::WithCancel(self->ctx_);
    {
      std::lock_guard lk(self->mu_);
      self->fresh_.push_back(c);
      self->all_.push_back(c);
    }
    self->cv_.Broadcast();
    FakeWS fws(*self->server_, req.Path, std::move(*ws));
    c->serve(fws);
  });
  return h;
}

FakeTerminalHost::~FakeTerminalHost() { Close(); }

void FakeTerminalHost::Close() {
  if (cancel_) cancel_();
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lk(mu_);
    all = all_;
  }
  for (auto& c : all) c->ResumeReading();
  if (server_) server_->Close();
}

std::string FakeTerminalHost::URL() const { return server_->WSURL() + "/relay"; }
std::string FakeTerminalHost::CAPEM() const { return server_->CAPEM(); }

std::shared_ptr<FakeTerminalHost::Conn> FakeTerminalHost::WaitConn(base::Duration timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lk(mu_);
  while (fresh_.empty()) {
    if (!cv_.WaitUntil(mu_, until) && fresh_.empty()) return nullptr;
  }
  auto c = fresh_.front();
  fresh_.pop_front();
  return c;
}

size_t FakeTerminalHost::Upgrades() {
  std::lock_guard lk(mu_);
  return upgrades_;
}

}  // namespace testsupport
