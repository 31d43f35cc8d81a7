#include "internal/brain/brain.h"

#include "base/json.h"

namespace ostrel::brain {

base::json::Value ToJSON(const Status& s) {
  base::json::Value v = base::json::Value::object();
  v["enabled"] = s.Enabled;
  v["state"] = s.State;
  if (!s.Reason.empty()) v["reason"] = s.Reason;
  v["sandboxed"] = s.Sandboxed;
  v["registered"] = s.Registered;
  if (!s.Harness.empty()) v["harness"] = s.Harness;
  v["turns_running"] = s.TurnsRunning;
  if (s.TurnsMax != 0) v["turns_max"] = s.TurnsMax;
  if (!s.PendingReconnect.empty()) v["pending_reconnect"] = s.PendingReconnect;
  return v;
}

Status Off() { return Status{.Enabled = false, .State = std::string(StateOff), .Sandboxed = true}; }

obs::Value Model::LogValue() const {
  return obs::Value(std::vector<obs::Attr>{{"base_url", BaseURL},
                                           {"model", Model},
                                           {"models", static_cast<int64_t>(Models.size())},
                                           {"key", Key.empty() ? "" : "[redacted]"}});
}

std::ostream& operator<<(std::ostream& os, const Model& m) {
  return os << "brain.Model{BaseURL: " << m.BaseURL << ", Model: " << m.Model << ", Models: " << m.Models.size()
            << ", Key: " << (m.Key.empty() ? "" : "[redacted]") << "}";
}

}  // namespace ostrel::brain
