#include "native/computeruse/ComputerUseCore/pipe_lines.h"

#include "native/computeruse/ComputerUseCore/command.h"

namespace cucore {

std::optional<ScreenCommand> ScreenCommandFrom(const base::json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  std::optional<std::string> type, session;
  std::optional<int64_t> generation;
  ScreenCommand c;
  bool ok = member::String(v, "type", type) && member::String(v, "request_id", c.RequestID) &&
            member::String(v, "session_id", session) && member::String(v, "machine_id", c.MachineID) &&
            member::Int64(v, "generation", generation) && member::String(v, "room", c.Room) &&
            member::String(v, "url", c.URL) && member::String(v, "token", c.Token) &&
            member::String(v, "publisher_identity", c.PublisherIdentity) &&
            member::Int64(v, "expires_at_ms", c.ExpiresAtMS);
  if (!ok || !type || !session || !generation) return std::nullopt;
  c.Type = std::move(*type);
  c.SessionID = std::move(*session);
  c.Generation = *generation;
  return c;
}

base::json::Value ToJSON(const ScreenCommand& c) {
  base::json::Value v = base::json::Value::object();
  v["type"] = c.Type;
  if (c.RequestID) v["request_id"] = *c.RequestID;
  v["session_id"] = c.SessionID;
  if (c.MachineID) v["machine_id"] = *c.MachineID;
  v["generation"] = c.Generation;
  if (c.Room) v["room"] = *c.Room;
  if (c.URL) v["url"] = *c.URL;
  if (c.Token) v["token"] = *c.Token;
  if (c.PublisherIdentity) v["publisher_identity"] = *c.PublisherIdentity;
  if (c.ExpiresAtMS) v["expires_at_ms"] = *c.ExpiresAtMS;
  return v;
}

std::optional<PipeLine> PipeLineFrom(const base::json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  std::optional<std::string> type;
  PipeLine l;
  bool ok = member::String(v, "type", type) && member::String(v, "id", l.ID) && member::Bool(v, "ok", l.OK) &&
            member::String(v, "code", l.Code) && member::String(v, "session_id", l.SessionID) &&
            member::Int64(v, "generation", l.Generation) && member::String(v, "identity", l.Identity) &&
            member::String(v, "viewer_name", l.ViewerName);
  if (!ok || !type) return std::nullopt;
  if (const base::json::Value* cmd = member::Find(v, "command")) {
    l.Command = ScreenCommandFrom(*cmd);
    if (!l.Command) return std::nullopt;
  }
  l.Type = std::move(*type);
  return l;
}

std::optional<PipeLine> ReadPipeLine(std::string_view line) {
  auto v = base::json::Parse(line, MaxPipeLine);
  if (!v) return std::nullopt;
  return PipeLineFrom(*v);
}

base::json::Value ToJSON(const PipeResult& r) {
  base::json::Value v = base::json::Value::object();
  v["type"] = "screen_live_result";
  v["id"] = r.ID;
  v["ok"] = r.OK;
  return v;
}

base::json::Value ToJSON(const StateLine& s) {
  base::json::Value v = base::json::Value::object();
  v["type"] = "screen_state";
  v["published"] = false;
  v["session_id"] = s.SessionID;
  v["generation"] = s.Generation;
  v["reason"] = s.Reason;
  return v;
}

base::json::Value ToJSON(const PeerLine& p) {
  base::json::Value v = base::json::Value::object();
  v["type"] = "screen_peer";
  v["identity"] = p.Identity;
  v["joined"] = p.Joined;
  return v;
}

std::string_view TimingStepWord(TimingStep s) {
  switch (s) {
    case TimingStep::RoomConnected: return "room_connected";
    case TimingStep::TrackPublished: return "track_published";
    case TimingStep::FirstFrame: return "first_frame";
    case TimingStep::ViewerSubscribed: return "viewer_subscribed";
  }
  return "";
}

base::json::Value ToJSON(const TimingLine& t) {
  base::json::Value v = base::json::Value::object();
  v["type"] = "screen_timing";
  v["step"] = TimingStepWord(t.Step);
  v["session_id"] = t.SessionID;
  v["generation"] = t.Generation;
  return v;
}

std::optional<base::json::Value> ToJSON(const ScreenInput& in) {
  const InputMessage& m = in.Message;
  base::json::Value msg = base::json::Value::object();
  msg["identity"] = m.Identity;
  if (m.Packet) {
    auto packet = ToJSON(*m.Packet);
    if (!packet) return std::nullopt;
    msg["packet"] = std::move(*packet);
  }
  if (m.Epoch) msg["epoch"] = *m.Epoch;
  if (m.LeaseID) msg["lease_id"] = *m.LeaseID;
  if (m.Event) msg["event"] = base::json::Value{{"type", *m.Event}};
  msg["width"] = m.Width;
  msg["height"] = m.Height;
  base::json::Value v = base::json::Value::object();
  v["type"] = "screen_input";
  v["id"] = in.ID;
  v["message"] = std::move(msg);
  return v;
}

std::string ScreenInputLine(const ScreenInput& in) {
  auto v = ToJSON(in);
  if (!v) return "{}\n";
  return JsonLine(*v);
}

base::json::Value ToJSON(const InputTimeoutLine& t) {
  base::json::Value v = base::json::Value::object();
  v["type"] = "screen_input_timeout";
  v["waited_ms"] = t.WaitedMS;
  v["pending"] = t.Pending;
  return v;
}

base::json::Value ToJSON(const OffLine&) { return base::json::Value{{"type", "screen_off"}}; }

}  // namespace cucore
