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

#include <condition_variable>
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
#include "base/ws.h"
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
    std::vector<base::json::Value> Frames();
    // The first received frame matching (waiting for it), or none.
    std::optional<base::json::Value> WaitFrame(const std::function<bool(const base::json::Value&)>& want,
                                               base::Duration timeout);
    // Waits until the relay has closed the connection; its close code and
    // reason (code 0 when it went without a close frame).
    std::optional<base::ws::CloseStatus> WaitClosed(base::Duration timeout);
    bool Closed();

    base::Error Send(const base::json::Value& frame);
    base::Error SendText(std::string_view text);
    base::Error SendBinary(std::string_view data);
    void SetAcks(Acks a);
    // Sends one ack of the given sequence.
    base::Error Ack(int64_t seq);
    // Stops taking messages off the socket until ResumeReading.
    void StopReading();
    void ResumeReading();
    // Drops the connection without a closing handshake.
    void Drop();
    // The Authorization header of the upgrade.
    std::string Authorization() const { return auth_; }

   private:
    friend class FakeTerminalHost;
    void serve(FakeWS& ws);

    std::string auth_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<base::json::Value> frames_;
    bool closed_ = false;
    bool reading_ = true;
    Acks acks_ = Acks::Every;
    std::optional<base::ws::CloseStatus> closeStatus_;
    std::mutex writeMu_;
    FakeWS* ws_ = nullptr;  // while serving; under writeMu_
    base::Context ctx_;
    base::CancelFunc drop_;
  };

  static base::Result<std::unique_ptr<FakeTerminalHost>> Start(Options opts);
  ~FakeTerminalHost();

  std::string URL() const;  // ws(s)://127.0.0.1:<port>/relay
  std::string CAPEM() const;
  const std::string& Ticket() const { return opts_.Ticket; }
  // The next relay connection accepted (in order), waiting for it.
  std::shared_ptr<Conn> WaitConn(base::Duration timeout);
  // Upgrade requests seen, accepted or refused.
  size_t Upgrades();
  void Close();

 private:
  FakeTerminalHost() = default;
  Options opts_;
  std::unique_ptr<FakeServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Conn>> fresh_;
  std::vector<std::shared_ptr<Conn>> all_;
  size_t upgrades_ = 0;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

}  // namespace testsupport
