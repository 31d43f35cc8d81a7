#include "cmd/ostrel/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "base/rpc_codes.h"
#include "cmd/ostrel/display.h"
#include "internal/ipc/client.h"
#include "internal/ipc/protocol.h"
#include "internal/obs/redact.h"
#include "internal/store/db.h"
#include "internal/store/lock.h"
#include "internal/sysproxy/sysproxy.h"
#include "internal/version/version.h"

namespace ostrel::cmd {

base::Error CodeErr(int code, std::string_view kindWord, std::string message) {
  return ipc::NewError(code, kindWord, message, false);
}

base::Error UsageErr(std::string message) {
  return CodeErr(base::rpc::InvalidParams, kind::InvalidRequest, std::move(message));
}

base::Error GeneralErr(std::string_view kindWord, std::string message) {
  return CodeErr(base::rpc::InternalError, kindWord, std::move(message));
}

base::Error ConfigInvalidErr(const base::Error& cause) {
  std::string message = "the configuration is not valid";
  if (cause) message += ": " + cause.message();
  return GeneralErr(kind::ConfigInvalid, std::move(message));
}

base::Error ExitOnly(int code) {
  auto d = std::make_shared<ExitOnlyError>();
  d->Code = code;
  return base::WithDetail(std::move(d), fmt::format("exit {}", code));
}

std::string_view Hint(std::string_view k) {
  static constexpr std::string_view terminal =
      "Write commands only work from a terminal on this computer, with the same ostrel program that runs the "
      "service. Over ssh, ask for a terminal: ssh -t <host> ostrel ...";
  struct Row {
    std::string_view Kind, Hint;
  };
  static constexpr Row hints[] = {
      {kind::ServiceNotRunning, "Start it first with: ostrel service run"},
      {kind::TerminalRequired, terminal},
      {kind::IPCForbidden, terminal},
      {kind::IPCServerUntrusted,
       "The socket is not served by this ostrel program. Build one binary and use it for both the service and the "
       "commands."},
      {kind::NotPaired, "Pair this computer first with: ostrel service pair"},
      {kind::PairingExpired, "Start a new pairing with: ostrel service pair"},
      {kind::CredentialLocked, "Unlock the keychain and try again."},
      {kind::OutcomeUnknown, "Run the same command again; it is safe to repeat."},
      {kind::DiskFull, "The disk that holds the service's data is full (or its quota is used up). Free some space, "
                       "then pair again."},
  };
  for (const auto& r : hints)
    if (r.Kind == k) return r.Hint;
  return {};
}

int ExitCode(const base::Error& err) {
  if (!err) return ExitOK;
  if (const auto* x = base::As<ExitOnlyError>(err)) return x->Code;
  const auto* e = base::As<ipc::Error>(err);
  if (!e) return ExitUsage;
  switch (e->Code) {
    case base::rpc::InvalidParams:
    case base::rpc::InvalidRequest:
      return ExitUsage;
    case base::rpc::ipc::Forbidden:
      return ExitForbidden;
    case base::rpc::ipc::NotPaired:
      return ExitNotPaired;
    case base::rpc::ipc::NotFound:
      return ExitNotFound;
    case base::rpc::ipc::Conflict:
      return ExitConflict;
    case base::rpc::ipc::Unavailable:
      return ExitUnavailable;
    case base::rpc::ipc::OutcomeUnknown:
      return ExitUnknown;
    default:
      return ExitGeneral;
  }
}

// ---- Outputs ----

namespace {

class fdOutput final : public Output {
 public:
  explicit fdOutput(int fd) : fd_(fd) {}
  base::Error Write(std::string_view b) override {
    while (!b.empty()) {
      ssize_t n = ::write(fd_, b.data(), b.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Errno(errno);
      }
      b.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

base::Error writeFailed() { return GeneralErr(kind::Internal, "cannot write the output"); }

}  // namespace

std::shared_ptr<Output> FdOutput(int fd) { return std::make_shared<fdOutput>(fd); }

std::string CommandForm() {
  const char* via = std::getenv("OSTREL_RUN_VIA");
  if (via && std::string_view(via) == "make") return "make run ARGS=\"…\"";
  return "";
}

std::string RewriteCommandHints(std::string_view text, std::string_view form, const std::set<std::string>& commands) {
  const size_t hole = form.find("…");
  if (form.empty() || hole == std::string_view::npos) return std::string(text);
  constexpr std::string_view word = "ostrel ";
  std::string out;
  size_t done = 0;
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (at < done) continue;
    // A command named in running text: after a space, a line start or a
    // bracket, never inside a path such as ~/.local/bin/ostrel.
    if (at > 0 && text[at - 1] != ' ' && text[at - 1] != '\n' && text[at - 1] != '(' && text[at - 1] != '`') continue;
    const size_t first = at + word.size();
    const size_t firstEnd = text.find_first_of(" \n),;.", first);
    const std::string name(text.substr(first, (firstEnd == std::string_view::npos ? text.size() : firstEnd) - first));
    if (!commands.contains(name)) continue;
    size_t end = text.find_first_of("\n),;(\"`", first);
    if (end == std::string_view::npos) end = text.size();
    std::string_view args = text.substr(first, end - first);
    while (!args.empty() && args.back() == ' ') args.remove_suffix(1);
    // A closing full stop belongs to the sentence; "prj_..." to the command.
    if (args.ends_with(".") && !args.ends_with("..")) args.remove_suffix(1);
    out.append(text.substr(done, at - done));
    out.append(form.substr(0, hole));
    out.append(args);
    out.append(form.substr(hole + std::string_view("…").size()));
    done = first + args.size();
  }
  out.append(text.substr(done));
  return out;
}

namespace {
class hintOutput final : public Output {
 public:
  hintOutput(std::shared_ptr<Output> inner, std::string form, std::shared_ptr<const std::set<std::string>> commands)
      : inner_(std::move(inner)), form_(std::move(form)), commands_(std::move(commands)) {}
  base::Error Write(std::string_view b) override {
    if (b.starts_with("{") || !commands_) return inner_->Write(b);
    return inner_->Write(RewriteCommandHints(b, form_, *commands_));
  }

 private:
  std::shared_ptr<Output> inner_;
  std::string form_;
  std::shared_ptr<const std::set<std::string>> commands_;
};
}  // namespace

std::shared_ptr<Output> HintOutput(std::shared_ptr<Output> inner, std::string form,
                                   std::shared_ptr<const std::set<std::string>> commands) {
  return std::make_shared<hintOutput>(std::move(inner), std::move(form), std::move(commands));
}

namespace {
class outputLogWriter final : public obs::Writer {
 public:
  explicit outputLogWriter(std::shared_ptr<Output> o) : o_(std::move(o)) {}
  base::Result<size_t> Write(std::string_view b) override {
    if (auto err = o_->Write(b)) return std::unexpected(err);
    return b.size();
  }

 private:
  std::shared_ptr<Output> o_;
};
}  // namespace

std::shared_ptr<obs::Writer> LogWriter(std::shared_ptr<Output> o) { return std::make_shared<outputLogWriter>(std::move(o)); }

base::Error SayLine(Env& e, std::string_view line) {
  std::string s(line);
  s += '\n';
  if (e.Info().Write(s)) return writeFailed();
  return {};
}

base::Error PrintJSON(Output& w, const base::json::Value& v) {
  std::string s;
  if (base::json::AppendEncoded(s, v, {.EscapeHTML = false})) return writeFailed();
  s += '\n';
  if (w.Write(s)) return writeFailed();
  return {};
}

base::json::Value ErrorBody(std::string_view k, std::string_view message, bool retryable) {
  base::json::Value inner = base::json::Value::object();
  inner["code"] = std::string(k);
  inner["message"] = std::string(message);
  inner["retryable"] = retryable;
  base::json::Value body = base::json::Value::object();
  body["error"] = std::move(inner);
  return body;
}

void ReportError(Env& e, const base::Error& err) {
  if (!err || base::As<ExitOnlyError>(err)) return;
  std::string k(kind::InvalidRequest), message = err.message();
  bool retryable = false;
  if (const auto* x = base::As<ipc::Error>(err)) {
    k = x->Data.Code;
    message = x->Message;
    retryable = x->Data.Retryable;
  }
  if (e.JSON) {
    (void)PrintJSON(*e.Out, ErrorBody(k, message, retryable));
    return;
  }
  // The message may carry the product server's words: the terminal gets it
  // cleaned of control characters.
  std::string text = "error: " + Clean(message) + "\n";
  if (auto h = Hint(k); !h.empty()) text += std::string(h) + "\n";
  (void)e.Err->Write(text);
}

base::Error RunAction(Env& e, const std::function<base::Error()>& action) {
  base::Error err;
  try {
    err = action();
  } catch (const std::exception&) {
    err = base::New("command threw");
  }
  if (!err || base::As<ipc::Error>(err) || base::As<ExitOnlyError>(err)) return err;
  e.App.Log.Debug("command failed", {{"err_kind", obs::ErrKind(err)}});
  return GeneralErr(kind::Internal, "the command failed");
}

base::Error ExactArgs(size_t want, size_t got) {
  if (want == got) return {};
  return UsageErr(fmt::format("expected {} argument(s), got {}", want, got));
}

// ---- The service ----

namespace {

base::Error noAnswer() {
  return ipc::NewError(base::rpc::ipc::Unavailable, kind::ServiceNotRunning, ipc::NoAnswerMessage, false);
}

// True when the bound set on bounded ended it, not the caller's ctx.
bool boundPassed(const base::Context& ctx, const base::Context& bounded, const base::Error& err) {
  return !ctx.Done() && bounded.Done() && base::Is(err, base::DeadlineExceeded);
}

// A connection whose every call ends within the service's answer limits.
class boundedClient final : public RPCClient {
 public:
  boundedClient(std::unique_ptr<RPCClient> c, base::Duration wait) : c_(std::move(c)), wait_(wait) {}
  base::Result<base::json::Value> Call(const base::Context& ctx, std::string_view method,
                                       const std::optional<base::json::Value>& params) override {
    auto [cctx, stop] = base::WithTimeout(ctx, wait_);
    auto r = c_->Call(cctx, method, params);
    stop();
    if (!r && boundPassed(ctx, cctx, r.error())) return std::unexpected(noAnswer());
    return r;
  }
  const std::string& Class() const override { return c_->Class(); }
  base::Error Close() override { return c_->Close(); }

 private:
  std::unique_ptr<RPCClient> c_;
  base::Duration wait_;
};

}  // namespace

base::Result<std::unique_ptr<RPCClient>> DialService(const base::Context& ctx, Env& e, const std::string& socketPath,
                                                     base::Duration wait) {
  auto [dctx, stop] = base::WithTimeout(ctx, std::min(wait, e.App.DialWait));
  auto c = e.App.Dial(dctx, socketPath);
  stop();
  if (!c) {
    if (boundPassed(ctx, dctx, c.error())) return std::unexpected(noAnswer());
    return std::unexpected(c.error());
  }
  return std::make_unique<boundedClient>(std::move(*c), e.App.CallWait);
}

base::Error Connect(const base::Context& ctx, Env& e, Connected& out) {
  auto cfg = e.App.LoadConfig();
  if (!cfg) return ConfigInvalidErr(cfg.error());
  out.Cfg = std::move(*cfg);
  auto c = DialService(ctx, e, out.Cfg.SocketPath(), e.App.DialWait);
  if (!c) {
    if (base::As<ipc::Error>(c.error()) || base::Is(c.error(), base::Canceled) ||
        base::Is(c.error(), base::DeadlineExceeded))
      return c.error();
    return GeneralErr(kind::Internal, "cannot talk to the service");
  }
  out.Client = std::move(*c);
  return {};
}

bool ServiceNotRunning(const base::Error& err) {
  const auto* x = base::As<ipc::Error>(err);
  return x && x->Data.Code == kind::ServiceNotRunning;
}

// ---- Offline access ----

OfflineState::OfflineState() = default;
OfflineState::OfflineState(OfflineState&&) noexcept = default;
OfflineState& OfflineState::operator=(OfflineState&&) noexcept = default;
OfflineState::~OfflineState() {
  if (DB) (void)DB->Close();
  if (Lock) (void)Lock->Close();
}

base::Error OfflineError(const base::Error& err, bool lock) {
  if (lock && base::Is(err, store::ErrLocked))
    return CodeErr(base::rpc::ipc::Conflict, kind::ServiceBusy,
                   "another ostrel process is using the state; try again in a moment");
  return GeneralErr(kind::StoreUnreadable,
                    lock ? "the state database cannot be locked" : "the state database cannot be opened");
}

base::Result<std::unique_ptr<store::DB>> OpenStateRead(const base::Context& ctx, Env& e, const config::Config& cfg) {
  auto db = store::DB::OpenRead(ctx, {.DataDir = cfg.DataDir, .Log = &e.App.Log});
  if (!db) return std::unexpected(OfflineError(db.error(), false));
  return std::move(*db);
}

base::Result<OfflineState> OpenStateWrite(const base::Context& ctx, Env& e, const config::Config& cfg) {
  OfflineState s;
  auto lock = store::TryLock(ctx, cfg.DataDir, {.Log = &e.App.Log});
  if (!lock) return std::unexpected(OfflineError(lock.error(), true));
  s.Lock = std::make_unique<store::Lock>(std::move(*lock));
  auto db = store::DB::Open(ctx, {.DataDir = cfg.DataDir, .Log = &e.App.Log});
  if (!db) return std::unexpected(OfflineError(db.error(), false));
  s.DB = std::move(*db);
  return s;
}

}  // namespace ostrel::cmd
