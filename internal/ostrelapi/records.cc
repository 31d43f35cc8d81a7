// Wire forms of the records: request bodies in declared order, answers read
// leniently (unknown keys ignored, missing keys empty), and the redacted
// printed forms of the records that hold keys.
#include <fmt/format.h>

#include "base/text.h"
#include "internal/ostrelapi/client.h"
#include "internal/ostrelapi/wire.h"

namespace ostrel::ostrelapi {

namespace {
base::Error decodeTime(const base::json::Value& v, std::string_view key, std::optional<base::TimePoint>& out) {
  std::string text;
  base::json::Fields f(v);
  f.Get(key, text);
  if (auto err = f.Err()) return err;
  if (text.empty()) return {};
  auto t = base::ParseRFC3339(text);
  if (!t) return t.error();
  out = *t;
  return {};
}
}  // namespace

base::Error DecodeJSON(const base::json::Value& v, ModelChoice& m) {
  base::json::Fields f(v);
  f.Get("id", m.ID).Get("name", m.Name).Get("input_modalities", m.InputModalities).Get("reach", m.Reach);
  return f.Err();
}

base::Error DecodeJSON(const base::json::Value& v, RuntimeConfigWire& r) {
  base::json::Fields f(v);
  f.Get("schema_version", r.SchemaVersion)
      .Get("device_id", r.DeviceID)
      .Get("VARNEL_API_KEY", r.APIKey)
      .Get("VARNEL_BASE_URL", r.BaseURL)
      .Get("HALVEX_MODEL", r.Model)
      .Get("models", r.Models);
  return f.Err();
}

base::Error DecodeJSON(const base::json::Value& v, Folder& d) {
  base::json::Fields f(v);
  f.Get("ref", d.Ref)
      .Get("scope", d.Scope)
      .Get("project_id", d.ProjectID)
      .Get("employee_id", d.EmployeeID)
      .Get("task_id", d.TaskID)
      .Get("mode", d.Mode)
      .Get("name", d.Name)
      .Get("state", d.State);
  return f.Err();
}

base::Error DecodeJSON(const base::json::Value& v, ViewerMessage& m) {
  base::json::Fields f(v);
  f.Get("id", m.ID).Get("kind", m.Kind);
  if (auto err = f.Err()) return err;
  return decodeTime(v, "expires_at", m.ExpiresAt);
}

base::Error DecodeJSON(const base::json::Value& v, IntranetCredential& c) {
  base::json::Fields f(v);
  f.Get("type", c.Type);
  return f.Err();
}

base::Error DecodeJSON(const base::json::Value& v, IntranetModel& m) {
  base::json::Fields f(v);
  f.Get("id", m.ID)
      .Get("upstream_model", m.UpstreamModel)
      .Get("name", m.Name)
      .Get("context_window", m.ContextWindow)
      .Get("max_output_tokens", m.MaxOutputTokens)
      .Get("image_input", m.ImageInput);
  return f.Err();
}

base::Error DecodeJSON(const base::json::Value& v, IntranetSource& s) {
  base::json::Fields f(v);
  f.Get("id", s.ID)
      .Get("scope", s.Scope)
      .Get("space_id", s.SpaceID)
      .Get("version", s.Version)
      .Get("base_url", s.BaseURL)
      .Get("request_url", s.RequestURL)
      .Get("api_key", s.APIKey)
      .Get("models", s.Models)
      .Get("credential", s.Credential);
  return f.Err();
}

base::Error DecodeJSON(const base::json::Value& v, IntranetSpace& s) {
  base::json::Fields f(v);
  f.Get("id", s.ID).Get("kind", s.Kind).Get("name", s.Name);
  return f.Err();
}

base::Error DecodeJSON(const base::json::Value& v, IntranetModels& m) {
  base::json::Fields f(v);
  f.Get("sources", m.Sources).Get("spaces", m.Spaces).Get("next_sync_seconds", m.NextSyncSeconds);
  return f.Err();
}

base::Error DecodeJSON(const base::json::Value& v, PairingWire& p) {
  base::json::Fields f(v);
  f.Get("id", p.ID)
      .Get("state", p.State)
      .Get("qr_uri", p.QRURI)
      .Get("verification_code", p.VerificationCode)
      .Get("device_id", p.DeviceID)
      .Get("failure_code", p.FailureCode)
      .Get("retryable", p.Retryable)
      .Get("claim_body", p.ClaimBody)
      .Get("owner_user_id", p.OwnerUserID)
      .Get("owner_name", p.OwnerName)
      .Get("runtime_config", p.RuntimeConfig);
  if (auto err = f.Err()) return err;
  if (auto err = decodeTime(v, "expires_at", p.ExpiresAt)) return err;
  if (const auto* b = base::json::Member(v, "runtime_binding"); b && !b->is_null()) {
    RuntimeBinding rb;
    base::json::Fields bf(*b);
    bf.Get("machine_id", rb.MachineID);
    if (auto err = bf.Err()) return err;
    if (const auto* s = base::json::Member(*b, "token_seal"); s && !s->is_null()) {
      if (auto err = identity::DecodeJSON(*s, rb.TokenSeal)) return err;
    }
    p.Binding = std::move(rb);
  }
  if (const auto* s = base::json::Member(v, "model_status"); s && !s->is_null()) {
    std::string state, code;
    base::json::Fields sf(*s);
    sf.Get("state", state).Get("code", code);
    if (auto err = sf.Err()) return err;
    p.ModelStatusCode = std::move(code);
    p.HasModelStatus = true;
  }
  return {};
}

base::json::Value ToJSON(const ModelChoice& m) {
  base::json::Value v = base::json::Value::object();
  v["id"] = m.ID;
  v["name"] = m.Name;
  if (!m.InputModalities.empty()) v["input_modalities"] = m.InputModalities;
  if (!m.Reach.empty()) v["reach"] = m.Reach;
  return v;
}

base::json::Value ToJSON(const FolderRequest& r) {
  base::json::Value v = base::json::Value::object();
  v["scope"] = r.Scope;
  if (!r.ProjectID.empty()) v["project_id"] = r.ProjectID;
  if (!r.EmployeeID.empty()) v["employee_id"] = r.EmployeeID;
  v["mode"] = r.Mode;
  v["name"] = r.Name;
  if (!r.ReplaceRef.empty()) v["replace_ref"] = r.ReplaceRef;
  if (!r.SpaceID.empty()) v["space_id"] = r.SpaceID;
  return v;
}

base::json::Value ToJSON(const IntranetReach& r) {
  base::json::Value v = base::json::Value::object();
  v["source_id"] = r.SourceID;
  v["ok"] = r.OK;
  v["code"] = r.Code;
  // RFC 3339 in UTC; the fraction only when it is not zero.
  v["checked_at"] = base::FormatRFC3339Nano(r.CheckedAt);
  v["version"] = r.Version;
  return v;
}

base::json::Value ToJSON(const IntranetModel& m) {
  base::json::Value v = base::json::Value::object();
  v["id"] = m.ID;
  v["upstream_model"] = m.UpstreamModel;
  v["name"] = m.Name;
  if (m.ContextWindow != 0) v["context_window"] = m.ContextWindow;
  if (m.MaxOutputTokens != 0) v["max_output_tokens"] = m.MaxOutputTokens;
  if (m.ImageInput) v["image_input"] = true;
  return v;
}

base::json::Value ToJSON(const IntranetSource& s) {
  base::json::Value v = base::json::Value::object();
  v["id"] = s.ID;
  v["scope"] = s.Scope;
  if (!s.SpaceID.empty()) v["space_id"] = s.SpaceID;
  v["version"] = s.Version;
  v["base_url"] = s.BaseURL;
  v["request_url"] = s.RequestURL;
  v["api_key"] = s.APIKey;
  base::json::Value models = base::json::Value::array();
  for (const auto& m : s.Models) models.push_back(ToJSON(m));
  v["models"] = std::move(models);
  if (s.Credential) {
    base::json::Value c = base::json::Value::object();
    c["type"] = s.Credential->Type;
    v["credential"] = std::move(c);
  }
  return v;
}

std::string ModelConfig::String() const {
  return fmt::format("model config device={} model={} models={}", DeviceID, Model, Models.size());
}

obs::Value ModelConfig::LogValue() const {
  return obs::Value(std::vector<obs::Attr>{{"device_id", DeviceID}, {"model", Model}, {"models", Models.size()}});
}

std::ostream& operator<<(std::ostream& os, const ModelConfig& m) { return os << m.String(); }

std::string IntranetSource::String() const {
  return fmt::format("intranet source id={} scope={} version={} models={}", ID, Scope, Version, Models.size());
}

obs::Value IntranetSource::LogValue() const {
  return obs::Value(std::vector<obs::Attr>{
      {"source_id", ID}, {"scope", Scope}, {"space_id", SpaceID}, {"models", Models.size()}});
}

std::ostream& operator<<(std::ostream& os, const IntranetSource& s) { return os << s.String(); }

base::Result<ModelConfig> Config(const std::optional<RuntimeConfigWire>& rec, std::string_view expectDevice) {
  if (!rec || rec->SchemaVersion != 1 || rec->APIKey.empty() || rec->BaseURL.empty() || rec->Model.empty() ||
      rec->DeviceID.empty() || (!expectDevice.empty() && rec->DeviceID != expectDevice)) {
    return ErrModelConfig;
  }
  return ModelConfig{.DeviceID = rec->DeviceID,
                     .BaseURL = rec->BaseURL,
                     .Model = rec->Model,
                     .Models = rec->Models,
                     .Key = rec->APIKey};
}

PairingView View(PairingWire w) {
  PairingView v{.ID = std::move(w.ID),
                .State = std::move(w.State),
                .Link = std::move(w.QRURI),
                .VerificationCode = std::move(w.VerificationCode),
                .ExpiresAt = w.ExpiresAt,
                .DeviceID = std::move(w.DeviceID),
                .FailureCode = std::move(w.FailureCode),
                .Retryable = w.Retryable,
                .ClaimBody = std::move(w.ClaimBody),
                .OwnerUserID = std::move(w.OwnerUserID),
                .OwnerName = std::move(w.OwnerName),
                .Binding = std::move(w.Binding)};
  if (w.RuntimeConfig) {
    if (auto m = Config(w.RuntimeConfig, v.DeviceID)) {
      v.Model = std::move(*m);
    } else {
      v.ModelStatus = "model_config_invalid";
    }
  } else if (w.HasModelStatus) {
    v.ModelStatus = std::move(w.ModelStatusCode);
  }
  return v;
}

}  // namespace ostrel::ostrelapi
