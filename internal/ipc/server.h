// The server side of the local IPC protocol on the service socket.
//
//   auto checker = TRY(ipc::NewPeerChecker({.TrustedDesktop = cfg.TrustedDesktopExecutables, .Log = &log}));
//   auto srv = TRY(ipc::NewServer({.SocketPath = cfg.SocketPath(),
//                                  .Identify = [checker](auto& c) { return checker->Identify(c); },
//                                  .Version = version, .Log = &log}));
//   srv->Handle("service.status", ipc::GroupRead, statusHandler);
//   srv->DeclareEvent("service.changed", ipc::GroupRead);
//   srv->Serve(ctx);   // on a task of its own; Close() or the context ends it
//
// The server guards the socket file and its folder, admits up to 32
// connections (at the cap the oldest one still without a hello makes room
// for a newcomer), has each peer identified before it reads anything, enforces
// the hello, checks every call against the method's access group, runs up
// to 8 handlers per connection with a time limit, and delivers events with
// coalescing (one waiting frame per subscribed name).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/net/unix_socket.h"
#include "internal/ipc/peer.h"
#include "internal/ipc/protocol.h"
#include "internal/obs/log.h"

namespace ostrel::ipc {

inline constexpr base::Duration DefaultHello = std::chrono::seconds(5);
inline constexpr base::Duration DefaultWrite = std::chrono::seconds(5);
inline constexpr base::Duration DefaultHandler = std::chrono::seconds(30);

inline const base::Error ErrSocketPathTooLong = base::New("ipc: socket path is longer than 103 bytes");
inline const base::Error ErrSocketDirSymlink = base::New("ipc: socket directory is a symbolic link");
inline const base::Error ErrSocketDirNotDir = base::New("ipc: socket directory is not a directory");
inline const base::Error ErrSocketDirOwner = base::New("ipc: socket directory is not owned by this user");
inline const base::Error ErrSocketDirMode = base::New("ipc: socket directory permission must be 0700");
inline const base::Error ErrSocketNotSocket = base::New("ipc: socket path exists and is not a socket");
inline const base::Error ErrAlreadyRunning = base::New("ipc: another service is already listening");
// The detail of ErrAlreadyRunning: the socket and the process that answered
// on it (0 when the kernel did not say), so a second service can name it.
struct SocketServedError : base::ErrorDetail {
  std::string Path;
  int64_t PID = 0;
};
inline const base::Error ErrIdentifyRequired = base::New("ipc: Identify is required");

// A method's implementation. params is empty when the request had none. A
// failure that holds an ipc::Error is answered with it; any other failure
// is answered as an internal error (or "request timed out" once ctx ended).
using Handler = std::function<base::Result<base::json::Value>(const base::Context& ctx, const Peer& peer,
                                                              const base::json::RawValue& params)>;

struct ServerOptions {
  std::string SocketPath;
  // Required: classifies the peer of an accepted connection.
  std::function<base::Result<Peer>(base::unixsock::Conn&)> Identify;
  // Sent as version in every hello answer.
  std::string Version;
  // nullptr discards. The server keeps a copy of the logger.
  obs::Logger* Log = nullptr;
  // 0 or less means the default.
  base::Duration HelloTimeout{};
  base::Duration WriteTimeout{};
  base::Duration HandlerTimeout{};
  // The effective user that must own the socket folder; tests replace it.
  std::function<uid_t()> EffectiveUID;
};

class Server {
 public:
  // Checks the folder, clears a stale socket and listens. Ready for Handle,
  // DeclareEvent and Serve.
  static base::Result<std::unique_ptr<Server>> New(ServerOptions opts);
  // Closes the server and waits for every connection task.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers a method; handler may be empty ("not available yet"). A
  // reserved "rpc." name or a duplicate stops the program: both are
  // programming errors met at start-up.
  void Handle(const std::string& method, Group group, Handler handler);
  // Declares an event; a duplicate stops the program.
  void DeclareEvent(const std::string& event, Group group);
  // Offers a snapshot of an event to every connection that subscribed to it.
  // Any task may call it, also for a name never declared.
  void Publish(std::string_view event, const base::json::Value& snapshot);
  // Accepts and serves until the server is closed (success), the context
  // ends (which closes it, also success) or accepting fails ("ipc: accept:
  // <cause>", after closing the server). A passing shortage of descriptors
  // or memory is logged and waited out with a short back-off instead. Every
  // connection task has ended when it returns.
  base::Error Serve(const base::Context& ctx);
  // Ends every connection and removes the socket file. Idempotent.
  void Close();

  const std::string& SocketPath() const { return opts_.SocketPath; }

 private:
  struct Conn;
  struct MethodEntry {
    Group group;
    Handler handler;
  };

  explicit Server(ServerOptions opts);
  void admit(std::shared_ptr<Conn> c);
  void reapHungUp() REQUIRES(mu_);
  bool evictOldestBeforeHello() REQUIRES(mu_);
  void serveConn(const std::shared_ptr<Conn>& c);
  void readTurn(const std::shared_ptr<Conn>& c);
  void endReading(const std::shared_ptr<Conn>& c, bool drain);
  bool takeBackReading(const std::shared_ptr<Conn>& c);
  void watchLoop(const base::Context& ctx);
  bool watchTick();
  bool anyRunning();
  void writeLoop(const std::shared_ptr<Conn>& c);
  base::Error hello(const std::shared_ptr<Conn>& c, const Request& req, base::TimePoint t0);
  void subscribe(const std::shared_ptr<Conn>& c, const Request& req, bool add,
                 base::TimePoint t0);
  enum class Dispatched { Answered, Ran, Ended };
  Dispatched dispatch(const std::shared_ptr<Conn>& c, Request req, base::TimePoint t0);
  void work(const std::shared_ptr<Conn>& c);
  void runHandler(const std::shared_ptr<Conn>& c, const Handler& h, const Request& req,
                  base::TimePoint t0);
  void finish(Conn& c, std::string_view logMethod, const Request& req, base::Result<base::json::Value> outcome,
              base::TimePoint t0);
  void queue(Conn& c, std::string line);
  // Without the connection's write lock: takes it while lines are queued and
  // nobody holds it, and writes them (Conn::writeQueued).
  void writeLeftOver(Conn& c);

  ServerOptions opts_;
  obs::Logger log_;
  std::unique_ptr<base::unixsock::Listener> listener_;
  base::Context root_;
  base::CancelFunc cancelRoot_;

  base::Mutex mu_;  // taken before a connection's evMu and poolMu (declared there)
  std::map<std::string, MethodEntry> methods_ GUARDED_BY(mu_);
  std::map<std::string, Group> events_ GUARDED_BY(mu_);
  std::set<std::shared_ptr<Conn>> conns_ GUARDED_BY(mu_);
  uint64_t admitted_ GUARDED_BY(mu_) = 0;  // connections admitted so far
  bool closed_ GUARDED_BY(mu_) = false;

  std::atomic<uint64_t> seq_{0};
  // The watch task sleeps (flag up) until a call starts and signals it.
  std::atomic<bool> watchIdle_{true};
  std::atomic<uint64_t> runsStarted_{0};
  base::Notify watchWake_;
  base::TaskGroup connTasks_;  // one task per connection
};

inline base::Result<std::unique_ptr<Server>> NewServer(ServerOptions opts) { return Server::New(std::move(opts)); }

}  // namespace ostrel::ipc
