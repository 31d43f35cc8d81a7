// The caller's side of the local IPC protocol.
//
//   auto c = TRY(ipc::Client::Dial(ctx, cfg.SocketPath(), "ostrel-cli"));
//   auto status = TRY(c->Call(ctx, "service.status"));
//   c->Close();
//
// Dial first checks that the socket is served by this same executable, run
// by this same user, then says hello. Several tasks may share one client;
// answers find their call by id. A waiting call reads the socket itself
// while no other task does, handing the answers of the others to them, so
// that a call alone costs no hand-over between tasks; once calls overlap or
// a subscription exists, a reader task of the client's own reads instead.
// Failures are an ipc::Error (the service's answer, or service_not_running /
// ipc_server_untrusted made here), ErrClosed, or the context's failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/net/unix_socket.h"
#include "internal/ipc/protocol.h"

namespace ostrel::ipc {

// The connection ended, or the client cannot write to it.
inline const base::Error ErrClosed = base::New("ipc: connection closed");

inline constexpr std::string_view ClientCLI = "ostrel-cli";

// How long Dial waits for the connection, the server check and the hello
// answer together when the caller's context allows longer: twice the
// service's own hello time-out, so a service slow to accept under load still
// answers, and one that holds its socket without serving does not hold the
// caller for good.
inline constexpr base::Duration DefaultDialTimeout = std::chrono::seconds(10);
// What Dial and the command line report when the service took the
// connection but did not answer in time.
inline constexpr std::string_view NoAnswerMessage = "the service did not answer";
inline constexpr std::string_view ClientDoctor = "ostrel-doctor";

// One delivered rpc.event.
struct Event {
  std::string Name;
  uint64_t Seq = 0;
  base::json::RawValue Params;
};

// Events of the names subscribed to, in arrival order. A reader that falls
// behind loses the oldest events; it never holds up the connection.
class Subscription {
 public:
  explicit Subscription(std::set<std::string> names, size_t capacity) : names_(std::move(names)), queue_(capacity) {}
  // The next event; ErrClosed once the connection has ended and every
  // delivered event was taken.
  base::Result<Event> Recv(const base::Context& ctx);

 private:
  friend class Client;
  void deliver(const Event& e);
  std::set<std::string> names_;
  base::Chan<Event> queue_;
};

class Client {
 public:
  // Bounded by timeout (DefaultDialTimeout when zero or less) besides ctx:
  // past it, service_not_running with NoAnswerMessage; when ctx ends first,
  // ctx's failure.
  static base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const std::string& socketPath,
                                                    std::string_view clientName, base::Duration timeout = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and waits for its answer's result (null when the
  // service returned none). params absent: the request has no params.
  base::Result<base::json::Value> Call(const base::Context& ctx, std::string_view method,
                                       const std::optional<base::json::Value>& params = std::nullopt);
  // The same, decoding the result into out.
  template <class T>
  base::Error Call(const base::Context& ctx, std::string_view method, const std::optional<base::json::Value>& params,
                   T& out) {
    auto v = TRY(Call(ctx, method, params));
    return base::json::Decode(v, out);
  }

  // Subscribes to events (rpc.subscribe); capacity is how many undelivered
  // events the subscription keeps (at least 1).
  base::Result<std::shared_ptr<Subscription>> Subscribe(const base::Context& ctx, std::vector<std::string> names,
                                                        size_t capacity = 64);

  // The class word the service gave this client in its hello answer.
  const std::string& Class() const { return class_; }

  // Closes the socket, waits for the reader and returns the failure of
  // closing the socket, if any. Idempotent: later calls return nothing.
  base::Error Close();

 private:
  struct Answer {
    base::json::RawValue Result;
    std::optional<Error> Err;
    // Instead of an answer: the reading of the socket is handed to this call.
    bool Lead = false;
  };
  using Slot = std::shared_ptr<base::Chan<Answer>>;
  struct Wake;
  // How a turn at reading the socket ended.
  enum class ReadEnd { Answered, ContextEnded, ConnectionEnded };

  Client();
  static base::Result<std::unique_ptr<Client>> dialHello(const base::Context& ctx, const std::string& socketPath,
                                                         std::string_view clientName);
  base::Error goReader();
  void readLoop();
  void forget(uint64_t id);
  void deliver(Event e);
  // Ends the connection for every call: waiting ones fail with ErrClosed at
  // once, later ones too.
  void endConnection(const base::Error& cause);
  // Takes the read turn if nobody has it; true when taken.
  bool tryLead() REQUIRES(mu_);
  // Reads lines as the holder of the read turn until the answer of call id
  // arrives (into own; id 0 never does), ctx ends or the connection does.
  ReadEnd readAs(const base::Context& ctx, uint64_t id, std::optional<Answer>& own);
  // Ends a read turn and hands it on: to the reader task if it waits for it,
  // else to a waiting call.
  void release();
  void handOn() REQUIRES(mu_);
  // One line read as the holder of the read turn; true when it answers id,
  // and then othersWait tells whether other calls still wait for answers.
  bool take(std::string_view line, uint64_t id, std::optional<Answer>& own, bool& othersWait);

  std::unique_ptr<base::unixsock::Conn> sock_;
  std::shared_ptr<Wake> wake_;  // wakes the read turn's poll when its context ends
  std::string class_;
  base::Mutex writeMu_;  // one request line at a time
  base::Mutex mu_;
  uint64_t nextID_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, Slot> pending_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Subscription>> subs_ GUARDED_BY(mu_);
  base::Error err_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  // The read turn: held by one call, or by the reader task once it runs.
  bool reading_ GUARDED_BY(mu_) = false;
  uint64_t handedTo_ GUARDED_BY(mu_) = 0;  // the call the turn was handed to, not yet taken
  int readers_ GUARDED_BY(mu_) = 0;        // turns being read (0 or 1); Close waits for 0
  bool readerWaits_ GUARDED_BY(mu_) = false;
  bool readerStarted_ GUARDED_BY(mu_) = false;
  base::Notify readerTurn_;  // the reader task got the turn
  base::Notify readDone_;    // a turn ended
  // Bytes read and not yet handed out; only the holder of the read turn
  // touches them.
  std::string rbuf_;
  base::Context readerCtx_;
  base::CancelFunc stopReader_;
  base::TaskGroup reader_;
  std::once_flag closeOnce_;
};

}  // namespace ostrel::ipc
