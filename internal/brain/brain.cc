#include "internal/brain/brain.h"

#include <fcntl.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/net/urlcheck.h"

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

namespace {

// The manifest is a small JSON object; anything larger is not one.
constexpr size_t manifestMax = 1 << 20;
// The program is hashed through this buffer, never read whole.
constexpr size_t hashBuffer = 64 * 1024;

bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The digest the manifest names for the program; empty when it names none.
std::string manifestDigest(const base::json::Value& m) {
  if (!m.is_object()) return "";
  auto files = m.find("files");
  if (files == m.end() || !files->is_object()) return "";
  auto entry = files->find(std::string(ProgramFile));
  if (entry == files->end() || !entry->is_object()) return "";
  auto sum = entry->find("sha256");
  if (sum == entry->end() || !sum->is_string()) return "";
  return sum->get<std::string>();
}

}  // namespace

base::Error NewNoModelError(std::string reason) {
  std::string text = "brain: model not configured: " + reason;
  return base::WithDetail(std::make_shared<NoModelError>(std::move(reason)), std::move(text), ErrNoModel);
}

base::Error Model::Check() const {
  if (BaseURL.empty() && Model.empty() && Key.empty()) return ErrNoModel;
  if (Model.empty() || Key.empty()) return ErrModel;
  // The scheme exactly as written: libcurl would read "HTTPS" as https too.
  if (!BaseURL.starts_with("https://")) return ErrModel;
  // The reader drops a fragment and an empty query; neither may be written.
  if (BaseURL.find_first_of("#?") != std::string::npos) return ErrModel;
  auto url = base::urlcheck::ReadURL(BaseURL);
  if (!url || url->Scheme != "https" || url->Host.empty() || url->HasUserInfo) return ErrModel;
  return {};
}

VisionKind Model::Vision(std::string_view id) const {
  if (id.empty()) id = Model;
  for (const auto& c : Models) {
    if (c.ID != id) continue;
    if (!c.InputModalities) return VisionUnknown;
    for (const auto& m : *c.InputModalities) {
      if (m == "image") return VisionYes;
    }
    return VisionNo;
  }
  return VisionUnknown;
}

base::Result<std::string> Runtime(std::string_view dir) {
  if (dir.empty() || dir.front() != '/') return ErrRuntimeMissing;
  std::string root(dir);
  auto text = base::fs::ReadFile(root + "/manifest.json", manifestMax);
  if (!text) return base::Is(text.error(), base::fs::ErrTooLarge) ? ErrManifest : ErrRuntimeMissing;
  auto manifest = base::json::Parse(*text, manifestMax);
  if (!manifest) return ErrManifest;
  std::string want = manifestDigest(*manifest);
  if (!lowerHex64(want)) return ErrManifest;

  // The status and the digest come from one descriptor opened without
  // following a link, so the file checked is the file hashed.
  std::string path = root + "/" + std::string(ProgramFile);
  auto f = base::fs::OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!f) return ErrRuntimeMissing;
  auto info = f->Stat();
  if (!info || !info->IsRegular() || (info->Perm() & 0111) == 0) return ErrRuntimeMissing;
  base::crypto::Sha256Hasher h;
  std::vector<uint8_t> buf(hashBuffer);
  for (;;) {
    auto n = f->Read(std::span<uint8_t>(buf.data(), buf.size()));
    if (!n) return ErrRuntimeMissing;
    if (*n == 0) break;
    h.Update(base::crypto::ByteView(buf.data(), *n));
  }
  auto sum = h.Final();
  std::string got = base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
  if (got != want) return ErrIntegrity;
  return path;
}

base::Result<Model> Lookup(const base::Context& ctx, const ModelSource& src) {
  if (!src) return ErrNoModel;
  auto m = src(ctx);
  if (!m) {
    // Only the reason word is carried on: the source's own text may name
    // the settings.
    if (const auto* no = base::As<NoModelError>(m.error())) return NewNoModelError(no->Reason);
    if (base::Is(m.error(), ErrNoModel)) return ErrNoModel;
    return ErrModel;
  }
  TRY(m->Check());
  return std::move(*m);
}

std::string Reason(const base::Error& err) {
  if (const auto* no = base::As<NoModelError>(err); no && !no->Reason.empty()) return no->Reason;
  if (base::Is(err, ErrRuntimeMissing)) return "runtime_not_found";
  if (base::Is(err, ErrManifest)) return "manifest_invalid";
  if (base::Is(err, ErrIntegrity)) return "runtime_integrity";
  if (base::Is(err, ErrNoModel)) return "model_not_configured";
  if (base::Is(err, ErrModel)) return "model_invalid";
  return "start_failed";
}

Status Precheck(const base::Context& ctx, bool enabled, std::string_view runtimeDir, const ModelSource& model) {
  if (!enabled) return Off();
  Status s{.Enabled = true, .Sandboxed = true};
  if (auto path = Runtime(runtimeDir); !path) {
    s.State = std::string(StateMissingRuntime);
    s.Reason = Reason(path.error());
    return s;
  }
  if (auto m = Lookup(ctx, model); !m) {
    s.State = std::string(StateMissingModel);
    s.Reason = Reason(m.error());
    return s;
  }
  s.State = std::string(StateStarting);
  return s;
}

std::vector<std::string> Env(const std::function<std::optional<std::string>(std::string_view name)>& lookup) {
  std::vector<std::string> out{std::string(FixedPath)};
  if (!lookup) return out;
  for (std::string_view name : PassEnv) {
    auto v = lookup(name);
    if (v && !v->empty()) out.push_back(std::string(name) + "=" + *v);
  }
  return out;
}

}  // namespace ostrel::brain
