// A loopback terminal host: accepts relay WebSockets on /relay (ws on
// 127.0.0.1, or wss with the test CA), checks "Bearer <ticket>", selects
// "qev.terminal.v1", another subprotocol or none, records every frame the
// relay sends and can be scripted: acknowledgements (every output frame,
// none, out of range), input, resize, close, binary and oversized
// messages, a stop of reading and a drop.
//
//   auto host = testsupport::FakeTerminalHost::Start({}).value();
//   ... terminal.attach with host{url: host->URL(), ticket: host->Ticket()} ...
//   auto conn = host->WaitConn(10s);
//   auto exit = conn->WaitFrame([](auto& f) { return f["type"] == "exit"; }, 10s);
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/net/ws.h"
#include "testsupport/fake_server.h"

namespace testsupport {

class FakeTerminalHost {
 public:
  enum class Select { Terminal, Other, None };
  enum class Acks { Every, None, OutOfRange };
  struct Options {
    bool TLS = false;
    std::string Ticket = "ticket-7f3a";
    Select Subprotocol = Select::Terminal;
    Acks Ack = Acks::Every;
  };

  // One relay connection, seen from the host.
  class Conn {
   public:
    // Every text frame received so far, parsed (binary ones as {"binary": n}).
    std::vector<base::json::Value> Frames() EXCLUDES(mu_);
    // The first received frame matching (waiting for it), or none.
    std::optional<base::json::Value> WaitFrame(const std::function<bool(const base::json::Value&)>& want,
                                               base::Duration timeout) EXCLUDES(mu_);
    // Waits until the relay has closed the connection; its close code and
    // reason (code 0 when it went without a close frame).
    std::optional<base::ws::CloseStatus> WaitClosed(base::Duration timeout) EXCLUDES(mu_);
    bool Closed() EXCLUDES(mu_);

    base::Error Send(const base::json::Value& frame) EXCLUDES(writeMu_);
    base::Error SendText(std::string_view text) EXCLUDES(writeMu_);
    base::Error SendBinary(std::string_view data) EXCLUDES(writeMu_);
    void SetAcks(Acks a) EXCLUDES(mu_);
    // Sends one ack of the given sequence.
    base::Error Ack(int64_t seq) EXCLUDES(writeMu_);
    // Stops taking messages off the socket until ResumeReading.
    void StopReading() EXCLUDES(mu_);
    void ResumeReading() EXCLUDES(mu_);
    // Drops the connection without a closing handshake.
    void Drop();
    // The Authorization header of the upgrade.
    std::string Authorization() const { return auth_; }

   private:
    friend class FakeTerminalHost;
    void serve(FakeWS& ws) EXCLUDES(mu_, writeMu_);

    std::string auth_;
    base::Mutex mu_;
    base::CondVar cv_;
    std::vector<base::json::Value> frames_ GUARDED_BY(mu_);
    bool closed_ GUARDED_BY(mu_) = false;
    bool reading_ GUARDED_BY(mu_) = true;
    Acks acks_ GUARDED_BY(mu_) = Acks::Every;
    std::optional<base::ws::CloseStatus> closeStatus_ GUARDED_BY(mu_);
    base::Mutex writeMu_;
    FakeWS* ws_ GUARDED_BY(writeMu_) = nullptr;  // while serving
    base::Context ctx_;
    base::CancelFunc drop_;
  };

  static base::Result<std::unique_ptr<FakeTerminalHost>> Start(Options opts);
  ~FakeTerminalHost();

  std::string URL() const;  // ws(s)://127.0.0.1:<port>/relay
  std::string CAPEM() const;
  const std::string& Ticket() const { return opts_.Ticket; }
  // The next relay connection accepted (in order), waiting for it.
  std::shared_ptr<Conn> WaitConn(base::Duration timeout) EXCLUDES(mu_);
  // Upgrade requests seen, accepted or refused.
  size_t Upgrades() EXCLUDES(mu_);
  void Close() EXCLUDES(mu_);

 private:
  FakeTerminalHost() = default;
  Options opts_;
  std::unique_ptr<FakeServer> server_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::shared_ptr<Conn>> fresh_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Conn>> all_ GUARDED_BY(mu_);
  size_t upgrades_ GUARDED_BY(mu_) = 0;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

}  // namespace testsupport
