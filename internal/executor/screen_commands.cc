// The screen-capture consent registry and the detection of captures in a
// command. One mutex guards every request; the decision signal is raised
// only under it, on the way out of the pending state, so at most once;
// onChange and the timers run after it is released.
#include "internal/executor/screen_commands.h"

#include <algorithm>
#include <charconv>

#include "base/crypto.h"
#include "base/rpc_codes.h"
#include "internal/executor/options.h"
#include "internal/executor/shell_parse.h"
#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::executor {

namespace {

bool closedState(ScreenCommandState s) {
  return s == ScreenCommandState::Declined || s == ScreenCommandState::Cancelled;
}

base::Error recoveryRefusal(int code, std::string_view message, std::string_view reason) {
  return qevexecutor::NewRPCError(code, std::string(message), qevexecutor::JSONRPCErrorData{.Reason = std::string(reason)});
}

}  // namespace

base::Error permissionRecoveryRequired() {
  return recoveryRefusal(base::rpc::executor::Refused, "Ostrel needs permission to capture the screen on this Mac.",
                         "permission_recovery_required");
}

std::shared_ptr<ScreenCommands> NewScreenCommands(std::function<void()> onChange, base::Clock* clock,
                                                  ScreenCommands::RandomHex random) {
  if (!random) random = [](size_t n) { return base::crypto::RandomHex(n); };
  return std::shared_ptr<ScreenCommands>(
      new ScreenCommands(std::move(onChange), clock ? *clock : base::RealClock(), std::move(random)));
}

std::shared_ptr<ScreenCommands::Request> ScreenCommands::newRequest(const ScreenCaptureTarget& target) {
  auto hex = random_(16);
  if (!hex || hex->size() != 32) return nullptr;
  auto r = std::make_shared<Request>();
  r->target = target;
  r->token = "capture_" + *hex;
  return r;
}

void ScreenCommands::changed() const {
  if (onChange_) onChange_();
}

void ScreenCommands::decide(Request& r, ScreenCommandState to) {
  if (r.state == ScreenCommandState::Pending) r.decision->Signal();
  r.state = to;
}

std::string ScreenCommands::Wait(const base::Context& ctx, const std::string& session,
                                 const ScreenCaptureTarget& target) {
  auto req = newRequest(target);
  if (!req) return "";
  {
    std::lock_guard lk(mu_);
    if (requests_.contains(session)) return "";  // one capture per session at a time
    requests_[session] = req;
  }
  std::weak_ptr<ScreenCommands> weak = weak_from_this();
  uint64_t timer = clock_.Schedule(screenCommandTimeout, [weak, session, token = req->token] {
    if (auto self = weak.lock()) self->take(session, token);
  });
  changed();
  (void)base::WaitAny(ctx, {*req->decision});
  if (ctx.Err()) {
    clock_.Cancel(timer);
    take(session, req->token);
    return "";
  }
  // The timer keeps running: an allowed capture whose process has not
  // reported within 40 s of the request loses its consent.
  return allowed(session, req->token) ? req->token : "";
}

ScreenCommandConsent ScreenCommands::Consent(const std::string& session, int64_t desktopPID,
                                             const std::string& allowID, const std::string& denyID) {
  ScreenCommandConsent out;
  {
    std::lock_guard lk(mu_);
    auto it = requests_.find(session);
    if (it == requests_.end() || closedState(it->second->state)) return {};
    Request& r = *it->second;
    if (!allowID.empty() && allowID != r.token) return {};
    if (r.recovery) {
      if (desktopPID != r.recovery->desktopPID) return {};
      if (!r.expires || !(clock_.Now() < *r.expires)) return {};
    }
    if (!denyID.empty()) {
      if (!r.recovery || !allowID.empty() || denyID != r.token || r.state != ScreenCommandState::Pending) return {};
      decide(r, ScreenCommandState::Declined);
    } else if (!allowID.empty() && r.state == ScreenCommandState::Pending) {
      decide(r, ScreenCommandState::Allowed);
    }
    out = {.Token = r.token,
           .Allowed = r.state == ScreenCommandState::Allowed || r.state == ScreenCommandState::Claimed,
           .Target = r.target,
           .RecoveryManaged = r.recovery.has_value()};
  }
  if (!denyID.empty()) changed();
  return out;
}

std::vector<std::string> ScreenCommands::Waiting() {
  std::vector<std::string> out;
  std::lock_guard lk(mu_);
  for (const auto& [session, r] : requests_)
    if (!closedState(r->state)) out.push_back(session);
  return out;  // the map keeps byte order
}

bool ScreenCommands::allowed(const std::string& session, const std::string& token) {
  std::lock_guard lk(mu_);
  auto it = requests_.find(session);
  return it != requests_.end() && it->second->token == token && it->second->state == ScreenCommandState::Allowed;
}

bool ScreenCommands::take(const std::string& session, const std::string& token) {
  bool granted = false;
  {
    std::lock_guard lk(mu_);
    auto it = requests_.find(session);
    if (it == requests_.end() || it->second->token != token || closedState(it->second->state)) return false;
    std::shared_ptr<Request> r = it->second;
    requests_.erase(it);
    granted = (r->state == ScreenCommandState::Allowed || r->state == ScreenCommandState::Claimed) &&
              (!r->expires || clock_.Now() < *r->expires);
    if (r->state == ScreenCommandState::Pending) r->decision->Signal();
  }
  changed();
  return granted;
}

void ScreenCommands::Cancel(const std::string& session) {
  {
    std::lock_guard lk(mu_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      if (!session.empty() && it->first != session) {
        ++it;
        continue;
      }
      Request& r = *it->second;
      if (!session.empty() && r.recovery) {
        decide(r, ScreenCommandState::Cancelled);
        ++it;
      } else {
        if (r.state == ScreenCommandState::Pending) r.decision->Signal();
        it = requests_.erase(it);
      }
    }
  }
  changed();
}

// ---- Permission recovery ----

base::Result<std::string> ScreenCommands::recover(const std::string& session, const ScreenRecoveryRequest& spec,
                                                  const ScreenCaptureTarget& target) {
  std::shared_ptr<Request> made;
  {
    std::lock_guard lk(mu_);
    const base::TimePoint now = clock_.Now();
    auto it = requests_.find(session);
    bool usable = false;
    if (it != requests_.end()) {
      const Request& r = *it->second;
      usable = !r.expires || now < *r.expires;
      if (usable && closedState(r.state)) usable = r.recovery && r.recovery->processID == spec.processID;
    }
    if (usable) {
      Request& r = *it->second;
      if (!r.recovery || r.recovery->processID != spec.processID || r.recovery->spec != spec.spec)
        return recoveryRefusal(base::rpc::executor::Conflict, "The pending permission belongs to another operation.",
                               "permission_recovery_conflict");
      switch (r.state) {
        case ScreenCommandState::Declined:
          return recoveryRefusal(base::rpc::executor::Refused,
                                 "Screen recording permission was declined for this operation.",
                                 "permission_recovery_declined");
        case ScreenCommandState::Cancelled:
          return recoveryRefusal(base::rpc::executor::Refused,
                                 "The operation stopped while it was waiting for screen recording permission.",
                                 "permission_recovery_cancelled");
        case ScreenCommandState::Claimed:
          return recoveryRefusal(base::rpc::executor::Conflict, "The authorized process is already starting.",
                                 "permission_recovery_in_progress");
        case ScreenCommandState::Pending:
        case ScreenCommandState::Allowed:
          if (r.recovery->desktopPID == spec.desktopPID) {
            r.expires = now + screenRecoveryWindow;
            if (r.state == ScreenCommandState::Pending) return permissionRecoveryRequired();
            r.state = ScreenCommandState::Claimed;
            return r.token;
          }
          break;  // the desktop app changed: a new request
      }
    }
    // Without a token no request can be made; the repeat asks again.
    auto fresh = newRequest(target);
    if (!fresh) return permissionRecoveryRequired();
    fresh->recovery = spec;
    fresh->expires = now + screenRecoveryWindow;
    if (it != requests_.end()) {
      if (it->second->state == ScreenCommandState::Pending) it->second->decision->Signal();
      it->second = fresh;
    } else {
      requests_[session] = fresh;
    }
    made = fresh;
  }
  armExpiry(session, made, screenRecoveryWindow);
  changed();
  return permissionRecoveryRequired();
}

void ScreenCommands::armExpiry(const std::string& session, const std::shared_ptr<Request>& req,
                               base::Duration after) {
  std::weak_ptr<ScreenCommands> weak = weak_from_this();
  std::weak_ptr<Request> wreq = req;
  clock_.Schedule(after, [weak, session, wreq] {
    auto self = weak.lock();
    auto r = wreq.lock();
    if (self && r) self->expireRecovery(session, r);
  });
}

void ScreenCommands::expireRecovery(const std::string& session, const std::shared_ptr<Request>& req) {
  base::Duration left{0};
  {
    std::lock_guard lk(mu_);
    auto it = requests_.find(session);
    if (it == requests_.end() || it->second != req) return;
    const base::TimePoint now = clock_.Now();
    if (req->expires && now < *req->expires) {
      left = *req->expires - now;
    } else {
      if (req->state == ScreenCommandState::Pending) req->decision->Signal();
      requests_.erase(it);
    }
  }
  if (left > base::Duration::zero()) {
    armExpiry(session, req, left);
    return;
  }
  changed();
}

// ---- Capture detection ----

bool isScreenCapture(std::string_view name) { return name == "screencapture" || name == "/usr/sbin/screencapture"; }

namespace {

std::string_view lastPathElement(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

bool outputName(std::string_view a) {
  return !a.empty() && a.front() != '-' && a.find_first_of(";&|<>") == std::string_view::npos;
}

bool decimal(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out <= max;
}

}  // namespace

std::optional<std::vector<std::string>> screenCaptureArgs(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  if (isScreenCapture(argv[0])) return argv;
  if (argv.size() < 3 || (argv[1] != "-c" && argv[1] != "-lc")) return std::nullopt;
  std::string_view shell = lastPathElement(argv[0]);
  if (shell != "sh" && shell != "bash") return std::nullopt;
  std::string_view script = argv[2];
  if (argv.size() >= 5 && argv[3] == "sh" && script.starts_with("unset QEV_OUTPUTS_DIR; ")) script = argv[4];
  if (script.size() > maxCaptureScript || script.find("screencapture") == std::string_view::npos)
    return std::nullopt;
  auto stmts = parseShell(script);
  if (!stmts) return std::nullopt;
  std::vector<const ShellStmt*> work;
  for (const auto& st : *stmts) work.push_back(&st);
  std::optional<std::vector<std::string>> found;
  while (!work.empty()) {
    const ShellStmt* st = work.back();
    work.pop_back();
    if (st->background || st->coproc) continue;
    const ShellCommand& c = st->cmd;
    switch (c.kind) {
      case ShellCommand::Kind::And:
      case ShellCommand::Kind::Or:
      case ShellCommand::Kind::Pipe:
        work.push_back(c.left.get());
        work.push_back(c.right.get());
        break;
      case ShellCommand::Kind::Simple:
        if (!c.words.empty() && c.words[0].plain && isScreenCapture(c.words[0].raw)) {
          if (found) return std::nullopt;  // more than one capture
          std::vector<std::string> args;
          for (const auto& w : c.words) args.push_back(w.raw);
          found = std::move(args);
        }
        break;
      case ShellCommand::Kind::Compound:
        break;
    }
  }
  return found;
}

uint32_t screenCaptureWindow(const std::vector<std::string>& args) {
  if (args.size() < 3) return 0;
  std::optional<uint32_t> window;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-x" || a == "-o" || a == "-C") continue;
    if (a.starts_with("-l")) {
      if (window) return 0;
      std::string_view id = std::string_view(a).substr(2);
      if (a == "-l") {
        if (++i >= args.size()) return 0;
        id = args[i];
      }
      uint64_t n = 0;
      if (!decimal(id, 4294967295u, n) || n == 0) return 0;
      window = static_cast<uint32_t>(n);
      continue;
    }
    return outputName(a) ? window.value_or(0) : 0;
  }
  return 0;
}

ScreenCaptureTarget screenCaptureTarget(const std::vector<std::string>& args) {
  if (uint32_t w = screenCaptureWindow(args)) {
    return {.WindowID = w, .IncludeCursor = std::find(args.begin(), args.end(), "-C") != args.end()};
  }
  ScreenCaptureTarget t{.Display = "default"};
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-C") {
      t.IncludeCursor = true;
    } else if (a == "-m") {
      t.Display = "main";
    } else if (a == "-x" || a == "-tpng") {
    } else if (a == "-t") {
      if (++i >= args.size() || args[i] != "png") return {};
    } else if (a == "-T") {
      uint64_t n = 0;
      if (++i >= args.size() || !decimal(args[i], 4294967295u, n)) return {};
    } else {
      if (i != args.size() - 1 || !outputName(a)) return {};
      return t;
    }
  }
  return {};
}

}  // namespace ostrel::executor
