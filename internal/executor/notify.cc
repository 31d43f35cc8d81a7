#include "internal/executor/notify.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/clock.h"
#include "base/json.h"
#include "internal/obs/log.h"
#include "internal/obs/redact.h"
#include "internal/spawn/launch.h"

namespace ostrel::executor {

namespace {

struct ModeReply {
  std::string Mode;
  int64_t DesktopPrivacyPID = 0;
};

base::Error DecodeJSON(const base::json::Value& v, ModeReply& r) {
  base::json::Fields f(v);
  f.Get("mode", r.Mode).Get("desktop_privacy_pid", r.DesktopPrivacyPID);
  return f.Err();
}

}  // namespace

namespace detail {

base::Result<std::string> ReadLine(const base::Context& ctx, base::unixsock::Conn& conn, size_t max) {
  max = std::max<size_t>(max, 16);
  // max counts the "\n", which the socket's limit does not: a line of max
  // bytes before its "\n" passes that limit but not this one.
  auto line = conn.ReadTerminatedLine(ctx, max);
  if (!line) {
    if (base::Is(line.error(), base::unixsock::ErrLineTooLong)) return std::unexpected(ErrReportTooLong);
    return std::unexpected(line.error());
  }
  if (line->size() >= max) return std::unexpected(ErrReportTooLong);
  line->push_back('\n');
  return line;
}

base::Error Notify(const std::string& path, base::Duration limit) {
  if (path.empty()) return ErrPidSockUnset;
  auto [dialCtx, cancelDial] = base::WithTimeout(base::Context::Background(), limit);
  auto conn = TRY(base::unixsock::Conn::Dial(dialCtx, path));
  cancelDial();
  conn->SetDeadline(base::RealClock().Now() + limit);
  const base::Context ctx = base::Context::Background();

  base::json::Value report = base::json::Value::object();
  const char* processID = std::getenv("OSTREL_PROCESS");
  report["process_id"] = std::string(processID != nullptr ? processID : "");
  report["pid"] = static_cast<int64_t>(getpid());
  report["pgid"] = static_cast<int64_t>(getpgrp());
  std::string line = TRY(base::json::Encode(report));
  line += '\n';
  TRY(conn->Write(ctx, line));

  std::string answer = TRY(ReadLine(ctx, *conn, PidLineMax));
  ModeReply reply;
  TRY(base::json::Decode(TRY(base::json::Parse(answer, PidLineMax)), reply));
  if (reply.Mode != "ro" && reply.Mode != "rw" && reply.Mode != "full") return ErrInvalidMode;
  spawn::AuthorizeDesktopPrivacy(reply.Mode, reply.DesktopPrivacyPID);
  return {};
}

void LogNotifyFail(const base::Error& err) {
  obs::Logger log = obs::New(obs::Stderr(), obs::Level::Info);
  log.Info("pid_notify", {{"event", std::string("pid_notify")},
                          {"result", std::string("fail")},
                          {"err_kind", std::string(obs::ErrKind(err))}});
}

}  // namespace detail

base::Error NotifyParent(const std::vector<std::string>& args, base::Duration limit) {
  bool role = std::find(args.begin(), args.end(), "--internal-spawn") != args.end();
  const char* processID = std::getenv("OSTREL_PROCESS");
  if (!role || processID == nullptr || *processID == '\0') return {};
  const char* sock = std::getenv("OSTREL_PID_SOCK");
  std::string path = sock != nullptr ? sock : "";
  // The command that replaces this process must never see the socket.
  unsetenv("OSTREL_PID_SOCK");
  if (base::Error err = detail::Notify(path, limit)) {
    detail::LogNotifyFail(err);
    return err;
  }
  return {};
}

}  // namespace ostrel::executor
