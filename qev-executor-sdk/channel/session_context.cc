#include "qev-executor-sdk/channel/session_context.h"

#include "base/text.h"

namespace qevexecutor {

base::Error DecodeJSON(const base::json::Value& v, SessionContext& out) {
  std::optional<std::string> created;
  std::optional<std::map<std::string, std::string>> metadata;
  base::json::Fields f(v);
  f.Get("id", out.ID).Get("environment_id", out.EnvironmentID).Get("metadata", metadata).Get("created_at", created);
  if (f.Err()) return f.Err();
  out.Metadata = metadata ? std::move(*metadata) : std::map<std::string, std::string>{};
  if (created) {
    auto tp = base::ParseRFC3339(*created);
    if (!tp) return base::Wrap(tp.error(), "created_at");
    out.CreatedAt = *tp;
  }
  return {};
}

base::Result<SessionContext> SessionContexts::fetch(const base::Context& ctx, const std::string& path) {
  qevexecutor::SessionContext sc;
  base::Error err = api_.JSON(ctx, path, maxSessionContextBytes, sc);
  if (err) {
    if (auto* d = base::As<DaemonHTTPError>(err); d && d->StatusCode == 404) return ErrSessionContextNotFound;
    return err;
  }
  if (sc.ID.empty()) return base::New("qevexecutor: session context response has no id");
  return sc;
}

base::Result<SessionContext> SessionContexts::SessionContext(const base::Context& ctx, std::string_view processID) {
  std::optional<std::string> sessionID;
  {
    std::lock_guard lk(mu_);
    if (const std::string* s = processes_.get(std::string(processID))) sessionID = *s;
  }
  if (sessionID) return SessionContextByID(ctx, *sessionID);

  TRY(daemonPathSegment("process id", processID));
  auto sc = TRY(fetch(ctx, "/processes/" + EscapePathSegment(processID) + "/session"));
  std::lock_guard lk(mu_);
  processes_.put(std::string(processID), sc.ID);
  if (const auto* held = sessions_.get(sc.ID)) return *held;
  sessions_.put(sc.ID, sc);
  return sc;
}

base::Result<SessionContext> SessionContexts::SessionContextByID(const base::Context& ctx,
                                                                 std::string_view sessionID) {
  {
    std::lock_guard lk(mu_);
    if (const auto* held = sessions_.get(std::string(sessionID))) return *held;
  }
  auto sc = TRY(SessionContextFreshByID(ctx, sessionID));
  std::lock_guard lk(mu_);
  // Another task may have stored the same session meanwhile: the first wins.
  if (const auto* held = sessions_.get(sc.ID)) return *held;
  sessions_.put(sc.ID, sc);
  return sc;
}

base::Result<SessionContext> SessionContexts::SessionContextFreshByID(const base::Context& ctx,
                                                                      std::string_view sessionID) {
  TRY(daemonPathSegment("session id", sessionID));
  auto sc = TRY(fetch(ctx, "/sessions/" + EscapePathSegment(sessionID)));
  if (sc.ID != sessionID) return base::New("qevexecutor: returned session does not match the request");
  return sc;
}

}  // namespace qevexecutor
