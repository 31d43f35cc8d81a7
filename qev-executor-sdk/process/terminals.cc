#include "qev-executor-sdk/process/terminals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/process.h"
#include "base/pty.h"
#include "base/rpc_codes.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/net/urlcheck.h"
#include "qev-executor-sdk/channel/messages.h"
#include "qev-executor-sdk/process/terminal_state.h"

namespace qevexecutor {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

// After the hang-up, the kill; after the kill, how long the pump may still
// read before it is stopped (a process outside the group may hold the
// terminal side open).
constexpr base::Duration HangupGrace = 2s;
constexpr base::Duration KillGrace = 2s;

base::Error rpc(int64_t code, std::string message, JSONRPCErrorData data = {}) {
  if (data.Empty()) return NewRPCError(code, std::move(message));
  return NewRPCError(code, std::move(message), std::move(data));
}
base::Error internalError(std::string message) {
  return rpc(base::rpc::executor::Unavailable, std::move(message), {.TerminalCode = "terminal_internal_error"});
}
base::Error hostError(const base::Error& cause) {
  return rpc(base::rpc::executor::Unavailable, "terminal host: " + cause.message(),
             {.Retryable = true, .TerminalCode = "terminal_internal_error"});
}

bool hasName(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

void removeName(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& e) { return hasName(e, name); });
}

bool fileExists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

bool usableVariable(const std::string& name, const std::string& value) {
  return !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos &&
         value.find('\0') == std::string::npos;
}

base::Error DecodeJSON(const json::Value& v, TerminalOpenParams& p) {
  if (!v.is_object()) return base::New("not an object");
  json::Fields f(v);
  f.Get("terminal_id", p.TerminalID)
      .Get("kind", p.Kind)
      .Get("shell", p.Shell)
      .Get("argv", p.Argv)
      .Get("cwd", p.Cwd)
      .Get("env", p.Env)
      .Get("rows", p.Rows)
      .Get("cols", p.Cols);
  return f.Err();
}

struct attachParams {
  std::string TerminalID;
  uint64_t Epoch = 0;
  bool CanWrite = false;
  int64_t FromSeq = 0;
  TerminalHost Host;
};

base::Error decodeAttach(const json::Value& v, attachParams& p) {
  if (!v.is_object()) return base::New("not an object");
  json::Fields f(v);
  std::string stream;
  int64_t ack = 0;
  json::Value host;
  f.Get("terminal_id", p.TerminalID)
      .Get("epoch", p.Epoch)
      .Get("stream_id", stream)
      .Get("can_write", p.CanWrite)
      .Get("from_seq", p.FromSeq)
      .Get("ack_seq", ack)
      .Get("host", host);
  if (auto err = f.Err()) return err;
  if (host.is_null()) return {};
  if (!host.is_object()) return base::New("host is not an object");
  json::Fields h(host);
  h.Get("url", p.Host.URL).Get("ticket", p.Host.Ticket);
  return h.Err();
}

base::Result<json::Value> parseTerminalParams(const Request& req) {
  if (req.Params.empty() || req.Params.IsNull()) return json::Value::object();
  return req.Params.Parse(1 << 20);
}

}  // namespace

// ---- Environment ----

std::optional<std::string> lastEnv(const std::vector<std::string>& env, std::string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (hasName(*it, name)) return it->substr(name.size() + 1);
  }
  return std::nullopt;
}

std::vector<std::string> withUTF8Locale(std::vector<std::string> env) {
  std::string locale;
  for (std::string_view name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    if (auto v = lastEnv(env, name); v && !v->empty()) {
      locale = *v;
      break;
    }
  }
  std::string l = base::ToLowerASCII(locale);
  if (l.find("utf-8") != std::string::npos || l.find("utf8") != std::string::npos) return env;
  for (std::string_view name : {"LC_ALL", "LC_CTYPE", "LANG"}) removeName(env, name);
  env.push_back("LANG=C.UTF-8");
  return env;
}

std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < env.size(); ++i) {
    auto eq = env[i].find('=');
    if (eq != std::string::npos) last[env[i].substr(0, eq)] = i;
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (size_t i = 0; i < env.size(); ++i) {
    auto eq = env[i].find('=');
    if (eq == std::string::npos || last[env[i].substr(0, eq)] == i) out.push_back(env[i]);
  }
  return out;
}

TerminalPlan planTerminal(const TerminalOptions& opts, const TerminalOpenParams& p) {
  TerminalPlan plan;
  plan.env = opts.Env;
  if (!p.Argv.empty()) {
    plan.argv = p.Argv;
  } else {
    std::string shell = p.Shell;
    if (shell.empty()) shell = lastEnv(plan.env, "SHELL").value_or("");
    if (shell.empty()) shell = fileExists("/bin/bash") ? "/bin/bash" : "/bin/sh";
    plan.argv = {shell, "-l"};
  }
  plan.dir = !p.Cwd.empty() ? p.Cwd : !opts.Dir.empty() ? opts.Dir : lastEnv(plan.env, "HOME").value_or("");
  plan.env.push_back("TERM=xterm-256color");
  for (const auto& [name, value] : p.Env) {
    // Names that cannot be one variable, and values that cannot cross exec,
    // are dropped like denied names.
    if (!usableVariable(name, value)) continue;
    if (opts.DenyEnv && opts.DenyEnv(name)) continue;
    plan.env.push_back(name + "=" + value);
  }
  plan.env = withUTF8Locale(std::move(plan.env));
  if (!plan.dir.empty()) {
    removeName(plan.env, "PWD");
    plan.env.push_back("PWD=" + plan.dir);
  }
  return plan;
}

bool sameTerminalSpec(const TerminalOpenParams& a, const TerminalOpenParams& b) {
  if (a.Kind != b.Kind || a.Shell != b.Shell || a.Cwd != b.Cwd || a.Argv != b.Argv) return false;
  if (a.Env.size() != b.Env.size()) return false;
  for (const auto& [k, v] : a.Env) {
    auto it = b.Env.find(k);
    if (it == b.Env.end() || it->second != v) return false;
  }
  return true;
}

// ---- One terminal ----

void Terminal::appendOutput(std::string_view bytes) {
  std::lock_guard lk(mu);
  ring.append(bytes);
  fireChangedLocked();
}

json::Value Terminal::result() const {
  std::lock_guard lk(mu);
  return json::Value{{"terminal_id", id},
                     {"epoch", epoch},
                     {"pid", pid},
                     {"rows", rows},
                     {"cols", cols},
                     {"earliest_seq", ring.earliest()},
                     {"latest_seq", ring.end()},
                     {"created_at", base::FormatRFC3339Nano(createdAt)}};
}

namespace {

void pump(const std::shared_ptr<Terminal>& t, std::shared_ptr<base::fs::File> side) {
  t->reader->Run(side->fd(), TerminalReadBytes, [&t](std::string_view data) { t->appendOutput(data); });
  CommandResult res = t->cmd->Wait();
  side.reset();
  std::optional<int> code;
  std::string reason = "exited";
  if (res.State && res.State->Signal != 0) {
    reason = "signaled";
  } else if (res.State) {
    code = res.State->Code;
  }
  if (!res.State && t->onLog) {
    t->onLog(LogEvent{.Level = std::string(LogWarn), .Message = "terminal wait failed: " + t->id, .Err = res.Err});
  }
  static std::atomic<uint64_t> endings{0};
  std::lock_guard lk(t->mu);
  t->master.reset();  // the controller side closes once input and resize let go
  t->exited = true;
  t->endedOrder = ++endings;
  t->exitCode = code;
  t->exitReason = reason;
  t->fireChangedLocked();
}

}  // namespace

void detachTerminal(const std::shared_ptr<TerminalAttachment>& a) {
  auto& t = *a->t;
  std::lock_guard lk(t.mu);
  if (t.attached != a) return;
  t.attached.reset();
  t.fireChangedLocked();
}

std::optional<int> terminateTerminal(const std::shared_ptr<Terminal>& t, const std::string& reason) {
  {
    std::lock_guard lk(t->mu);
    if (t->closed.empty()) {
      t->closed = reason;
      t->fireChangedLocked();
    }
    if (t->exited) return t->exitCode;
  }
  // The child has ended once the pump has waited for it.
  auto exited = [&t](const base::Context& ctx) {
    for (;;) {
      std::shared_ptr<Signal> changed;
      {
        std::lock_guard lk(t->mu);
        if (t->exited) return true;
        changed = t->changedLocked();
      }
      if (changed->Wait(ctx)) return false;
    }
  };
  base::SignalThenKill([&t](int sig) { return signalGroup(*t->cmd, sig); }, exited,
                       {.First = SIGHUP,
                        .Grace = HangupGrace,
                        .KillGrace = KillGrace,
                        // Something outside the group still holds the terminal
                        // side: stop reading and end with what the wait of the
                        // child gives.
                        .AfterKillGrace = [&t] { t->reader->Stop(); },
                        .Clock = t->clock});
  std::lock_guard lk(t->mu);
  return t->exitCode;
}

// ---- The capability's state ----

namespace {

struct pendingOpen {
  std::shared_ptr<Signal> done = std::make_shared<Signal>();
  bool counts = false;  // a new id: it holds a place among the live terminals
};

}  // namespace

struct Terminals::State {
  explicit State(TerminalOptions o) : opts(std::move(o)) {}
  ~State() {
    // Terminals still registered end with the tasks' context (their pumps
    // kill them); the relays see their context end.
    tasks.Cancel();
  }

  TerminalOptions opts;
  base::Mutex mu ACQUIRED_BEFORE(Terminal::mu);
  TerminalHostDialer dial GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<Terminal>> byID GUARDED_BY(mu);
  std::map<std::string, pendingOpen> pending GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  base::TaskGroup tasks;  // pumps, relays and relay closes; last: joined first

  // The signal of a running open of id, or none.
  std::shared_ptr<Signal> pendingLocked(const std::string& id) REQUIRES(mu) {
    auto it = pending.find(id);
    return it == pending.end() ? nullptr : it->second.done;
  }

  // Takes out the earliest ended terminals beyond MaxEndedTerminals or
  // MaxEndedTerminalBytes; they are let go of outside the lock.
  std::vector<std::shared_ptr<Terminal>> retainEndedLocked() REQUIRES(mu) {
    struct ended {
      uint64_t order;
      std::string id;
      size_t bytes;
    };
    std::vector<ended> list;
    size_t bytes = 0;
    for (const auto& [id, t] : byID) {
      std::lock_guard tl(t->mu);
      if (t->liveLocked()) continue;
      list.push_back({t->endedOrder, id, t->ring.size()});
      bytes += t->ring.size();
    }
    std::sort(list.begin(), list.end(), [](const ended& a, const ended& b) { return a.order < b.order; });
    std::vector<std::shared_ptr<Terminal>> out;
    for (size_t i = 0; i < list.size() && (list.size() - i > MaxEndedTerminals || bytes > MaxEndedTerminalBytes);
         ++i) {
      bytes -= list[i].bytes;
      auto it = byID.find(list[i].id);
      out.push_back(std::move(it->second));
      byID.erase(it);
    }
    return out;
  }

  size_t liveLocked() REQUIRES(mu) {
    size_t n = 0;
    for (const auto& [_, t] : byID) {
      std::lock_guard tl(t->mu);
      n += t->liveLocked();
    }
    for (const auto& [_, p] : pending) n += p.counts;
    return n;
  }

  base::Result<std::shared_ptr<Terminal>> start(const base::Context& ctx, const TerminalOpenParams& p,
                                                uint64_t epoch);
  base::Result<json::Value> open(const base::Context& ctx, const Request& req);
  // Ends the reservation of an open: the started terminal is kept (or
  // ended again when the terminals closed meanwhile), and its answer.
  base::Result<json::Value> placeStarted(const TerminalOpenParams& p, base::Result<std::shared_ptr<Terminal>> started);
  base::Result<json::Value> attach(const base::Context& ctx, const Request& req);
  base::Result<json::Value> close(const Request& req);
  std::optional<int> closeTerminal(const std::string& id, const std::string& reason);
  void closeAll();
};

base::Result<std::shared_ptr<Terminal>> Terminals::State::start(const base::Context& ctx,
                                                                const TerminalOpenParams& p, uint64_t epoch) {
  TerminalPlan plan = planTerminal(opts, p);
  if (opts.Launch) {
    TerminalLaunchRequest lr{.TerminalID = p.TerminalID, .Kind = p.Kind, .Argv = plan.argv, .Dir = plan.dir,
                             .Env = plan.env};
    auto spec = opts.Launch(ctx, lr);
    if (!spec) return spec.error();
    if (!spec->Argv.empty()) plan.argv = std::move(spec->Argv);
    if (spec->Env) plan.env = std::move(*spec->Env);
    if (!spec->Dir.empty()) plan.dir = std::move(spec->Dir);
  }
  base::WindowSize window{.Rows = p.Rows ? p.Rows : PTYWindow.Rows, .Cols = p.Cols ? p.Cols : PTYWindow.Cols};
  auto t = std::make_shared<Terminal>();
  t->id = p.TerminalID;
  t->spec = p;
  t->epoch = epoch;
  t->onLog = opts.OnLog;
  t->cmd = std::make_unique<Command>();
  t->cmd->Argv = plan.argv;
  t->cmd->Dir = plan.dir;
  t->cmd->Env = dedupEnv(plan.env);
  t->clock = opts.Clock ? opts.Clock : &base::RealClock();
  auto reader = base::PtyReader::New();
  if (!reader) return base::Errorf("start terminal: {}", base::Errno(base::ErrnoOf(reader.error())).message());
  t->reader = std::move(*reader);
  auto controller = startPTY(*t->cmd, opts.RunAs, window);
  if (!controller) return base::Errorf("start terminal: {}", controller.error().message());
  // Input never blocks in the kernel: a shell that does not read holds up
  // only the relay that types into it.
  int fl = ::fcntl(controller->fd(), F_GETFL);
  if (fl >= 0) (void)::fcntl(controller->fd(), F_SETFL, fl | O_NONBLOCK);
  auto side = std::make_shared<base::fs::File>(std::move(*controller));
  t->pid = t->cmd->Pid();
  t->createdAt = t->clock->Now();
  {
    std::lock_guard lk(t->mu);
    t->master = side;
    t->rows = window.Rows;
    t->cols = window.Cols;
  }
  auto err = tasks.Go([t, side](const base::Context& tctx) mutable {
    // The capability going away kills what is left, so the pump ends.
    auto reg = tctx.OnDone([t] {
      (void)signalGroup(*t->cmd, SIGKILL);
      t->reader->Stop();
    });
    pump(t, std::move(side));
  });
  if (err) {
    (void)signalGroup(*t->cmd, SIGKILL);
    return base::Errorf("start terminal: {}", err.message());
  }
  return t;
}

base::Result<json::Value> Terminals::State::open(const base::Context& ctx, const Request& req) {
  const base::Error bad = rpc(base::rpc::InvalidParams, "terminal.open needs terminal_id and kind human or agent");
  auto v = parseTerminalParams(req);
  if (!v) return bad;
  TerminalOpenParams p;
  if (DecodeJSON(*v, p) || p.TerminalID.empty() || (p.Kind != "human" && p.Kind != "agent")) return bad;

  uint64_t epoch = 1;
  for (;;) {
    std::shared_ptr<Signal> busy;
    {
      std::lock_guard lk(mu);
      if (closed) return internalError("terminal: shutting down");
      busy = pendingLocked(p.TerminalID);
      if (!busy) {
        if (auto it = byID.find(p.TerminalID); it != byID.end()) {
          auto& t = it->second;
          bool live;
          {
            std::lock_guard tl(t->mu);
            live = t->liveLocked();
          }
          if (live) {
            if (!sameTerminalSpec(t->spec, p))
              return rpc(base::rpc::executor::Conflict, "terminal_id is open with a different spec",
                         {.TerminalCode = "terminal_invalid_frame"});
            return t->result();
          }
          epoch = t->epoch + 1;
          pending[p.TerminalID] = pendingOpen{.counts = false};
        } else {
          if (liveLocked() >= MaxLiveTerminals)
            return rpc(base::rpc::executor::Unavailable, "terminal session limit reached", {.Retryable = true});
          pending[p.TerminalID] = pendingOpen{.counts = true};
        }
        break;
      }
    }
    // Another open of this id runs: wait for it, then look again.
    (void)busy->Wait(ctx);
    if (ctx.Done()) return internalError("terminal: " + ctx.Err().message());
  }

  // The hook and the start run without the lock: a slow open holds up only
  // other requests for its own id.
  return placeStarted(p, start(ctx, p, epoch));
}

base::Result<json::Value> Terminals::State::placeStarted(const TerminalOpenParams& p,
                                                          base::Result<std::shared_ptr<Terminal>> started) {
  std::shared_ptr<Signal> done;
  bool shutDown;
  std::vector<std::shared_ptr<Terminal>> forgotten;
  {
    std::lock_guard lk(mu);
    done = pending[p.TerminalID].done;
    pending.erase(p.TerminalID);
    shutDown = closed;
    if (started && !shutDown) byID[p.TerminalID] = *started;
    forgotten = retainEndedLocked();
  }
  forgotten.clear();
  done->Raise();

  if (!started) {
    if (base::As<RPCError>(started.error())) return started.error();
    return internalError(started.error().message());
  }
  if (shutDown) {
    // Closed while this open ran: nothing it started outlives the close.
    (void)terminateTerminal(*started, "shutdown");
    return internalError("terminal: shutting down");
  }
  return (*started)->result();
}

base::Result<json::Value> Terminals::State::attach(const base::Context& ctx, const Request& req) {
  // Kept whole: find the terminal, check it under its lock, then attach, in order.
  const base::Error bad = rpc(base::rpc::InvalidParams, "terminal.attach needs terminal_id and host{url,ticket}");
  auto v = parseTerminalParams(req);
  if (!v) return bad;
  attachParams p;
  if (decodeAttach(*v, p) || p.TerminalID.empty() || p.Host.URL.empty() || p.Host.Ticket.empty()) return bad;

  std::shared_ptr<Terminal> t;
  TerminalHostDialer dialer;
  for (;;) {
    std::shared_ptr<Signal> busy;
    {
      std::lock_guard lk(mu);
      busy = pendingLocked(p.TerminalID);
      if (!busy) {
        if (auto it = byID.find(p.TerminalID); it != byID.end()) t = it->second;
        dialer = dial;
        break;
      }
    }
    (void)busy->Wait(ctx);
    if (ctx.Done()) return internalError("terminal: " + ctx.Err().message());
  }
  if (!t) return rpc(base::rpc::executor::NotFound, "unknown terminal_id", {.TerminalCode = "terminal_invalid_frame"});

  auto a = std::make_shared<TerminalAttachment>();
  a->t = t;
  a->canWrite = p.CanWrite;
  {
    std::lock_guard lk(t->mu);
    if (p.Epoch != t->epoch)
      return rpc(base::rpc::executor::Conflict, fmt::format("terminal epoch is {}, not {}", t->epoch, p.Epoch),
                 {.TerminalCode = "terminal_invalid_frame"});
    if (!t->closed.empty())
      return rpc(base::rpc::executor::NotFound, "terminal is closed", {.TerminalCode = "terminal_invalid_frame"});
    if (t->attached)
      return rpc(base::rpc::executor::Conflict, "another client holds the terminal write lease",
                 {.TerminalCode = "terminal_writer_busy"});
    if (p.FromSeq < 0 || p.FromSeq > t->endSeqLocked())
      return rpc(base::rpc::InvalidParams, "attach from_seq is beyond the latest sequence",
                 {.TerminalCode = "terminal_invalid_frame"});
    a->writerEpoch = ++t->writerEpoch;
    a->sent = a->acked = p.FromSeq;
    t->attached = a;
    t->fireChangedLocked();
  }

  // The ticket goes only to an encrypted host or to this computer.
  if (auto err = CheckTerminalHostURL(p.Host.URL)) {
    detachTerminal(a);
    return hostError(err);
  }
  auto conn = dialer ? dialer(ctx, p.Host) : DialTerminalHost(ctx, p.Host);
  if (!conn) {
    detachTerminal(a);
    return hostError(conn.error());
  }
  if (auto err = serveTerminalAttachment(ctx, std::move(*conn), a, tasks, opts.RelayPingInterval, opts.RelayPongTimeout)) {
    detachTerminal(a);
    return hostError(err);
  }
  return json::Value{{"accepted", true}, {"writer_epoch", a->writerEpoch}};
}

std::optional<int> Terminals::State::closeTerminal(const std::string& id, const std::string& reason) {
  std::shared_ptr<Terminal> t;
  for (;;) {
    std::shared_ptr<Signal> busy;
    {
      std::lock_guard lk(mu);
      busy = pendingLocked(id);
      if (!busy) {
        if (auto it = byID.find(id); it != byID.end()) {
          t = std::move(it->second);
          byID.erase(it);
        }
        break;
      }
    }
    (void)busy->Wait(base::Context::Background());
  }
  if (!t) return std::nullopt;
  return terminateTerminal(t, reason.empty() ? "closed" : reason);
}

base::Result<json::Value> Terminals::State::close(const Request& req) {
  const base::Error bad = rpc(base::rpc::InvalidParams, "terminal.close needs terminal_id");
  auto v = parseTerminalParams(req);
  if (!v || !v->is_object()) return bad;
  std::string id, reason;
  json::Fields f(*v);
  f.Get("terminal_id", id).Get("reason", reason);
  if (f.Err() || id.empty()) return bad;
  auto code = closeTerminal(id, reason);
  json::Value out{{"closed", true}};
  if (code) out["exit_code"] = *code;
  return out;
}

void Terminals::State::closeAll() {
  std::map<std::string, std::shared_ptr<Terminal>> all;
  {
    std::lock_guard lk(mu);
    closed = true;
    all.swap(byID);
  }
  base::TaskGroup enders;
  for (auto& [_, t] : all) {
    if (enders.Go([t](const base::Context&) { (void)terminateTerminal(t, "shutdown"); }))
      (void)terminateTerminal(t, "shutdown");
  }
  enders.Wait();
}

// ---- Terminals ----

std::shared_ptr<Terminals> NewTerminals(TerminalOptions opts) {
  return std::shared_ptr<Terminals>(new Terminals(std::make_shared<Terminals::State>(std::move(opts))));
}

Terminals::~Terminals() = default;

qevexecutor::Capability Terminals::Capability() {
  qevexecutor::Capability cap;
  cap.Advertise = [](Capabilities& c) {
    c.Terminal = json::Value{{"enabled", true}, {"kinds", {"human", "agent"}}, {"max_sessions", MaxLiveTerminals}};
  };
  auto st = st_;
  cap.UnscopedMethods["terminal.open"] = [st](const base::Context& ctx, const Request& r) { return st->open(ctx, r); };
  cap.UnscopedMethods["terminal.attach"] = [st](const base::Context& ctx, const Request& r) {
    return st->attach(ctx, r);
  };
  cap.UnscopedMethods["terminal.close"] = [st](const base::Context&, const Request& r) { return st->close(r); };
  return cap;
}

void Terminals::SetDialer(TerminalHostDialer dial) {
  std::lock_guard lk(st_->mu);
  st_->dial = std::move(dial);
}

std::optional<int> Terminals::CloseTerminal(const std::string& id, const std::string& reason) {
  return st_->closeTerminal(id, reason);
}

void Terminals::Close() { st_->closeAll(); }

}  // namespace qevexecutor
