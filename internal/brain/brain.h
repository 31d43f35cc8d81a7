// The local brain: whether the local agent program can run on this
// computer and how it is described. The program in the runtime folder is
// checked against the folder's manifest, the model settings are looked up
// and validated, every failure becomes a short reason word, and the
// environment handed to the program is built here. Nothing here keeps state,
// logs or starts anything.
//
//   brain::Status st = brain::Precheck(ctx, enabled, runtimeDir, keeper.Source());
//   auto text = TRY(base::json::Encode(brain::ToJSON(st)));   // {"enabled":true,"state":"starting",...}
//   std::string program = TRY(brain::Runtime(runtimeDir));
//   brain::Model m = TRY(brain::Lookup(ctx, src));            // the key never appears in an error
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "internal/obs/log.h"

namespace ostrel::brain {

// State words of Status.
inline constexpr std::string_view StateOff = "off";
inline constexpr std::string_view StateMissingRuntime = "missing_runtime";
inline constexpr std::string_view StateMissingModel = "missing_model";
inline constexpr std::string_view StateStarting = "starting";
inline constexpr std::string_view StateFailed = "failed";
inline constexpr std::string_view StateReady = "ready";

// The brain's state as the service shows it (service.status, under "brain").
struct Status {
  bool Enabled = false;
  std::string State;   // one of the state words above
  std::string Reason;  // "reason", left out when empty
  bool Sandboxed = false;
  bool Registered = false;  // filled by the service
  std::string Harness;      // "harness", left out when empty
  int64_t TurnsRunning = 0;  // filled by the service
  int64_t TurnsMax = 0;      // "turns_max", left out when 0
  std::vector<std::string> PendingReconnect;  // filled by the service; left out when empty

  bool operator==(const Status&) const = default;
};
// The JSON object, members in the order above.
base::json::Value ToJSON(const Status& s);

// The status of a switched-off brain: not enabled, state "off", sandboxed.
Status Off();

// One model the settings offer.
struct ModelChoice {
  std::string ID;
  std::string Name;  // display name
  // Absent when the settings do not say; "image" among them when the model
  // takes images.
  std::optional<std::vector<std::string>> InputModalities;
  std::string Reach;

  bool operator==(const ModelChoice&) const = default;
};

// Whether a model takes images.
enum class VisionKind : int { Unknown = 0, Yes = 1, No = 2 };
inline constexpr VisionKind VisionUnknown = VisionKind::Unknown;
inline constexpr VisionKind VisionYes = VisionKind::Yes;
inline constexpr VisionKind VisionNo = VisionKind::No;

// The model settings the brain runs with. Key is the model credential: it
// never appears in a log record or a printed form (LogValue and operator<<
// show it as "[redacted]").
struct Model {
  std::string BaseURL;
  std::string Model;  // the default model id
  std::vector<ModelChoice> Models;
  std::string Key;

  // None, ErrNoModel (nothing configured) or ErrModel (not an https address
  // with a host and without user part, query or fragment; no model or key).
  // Models is not checked.
  base::Error Check() const;
  // For the model id (empty: the default model) the first choice with that
  // id decides: Yes when its modalities include "image", No when they were
  // given without it, Unknown when not given or no choice has the id.
  VisionKind Vision(std::string_view id) const;

  obs::Value LogValue() const;
};
std::ostream& operator<<(std::ostream& os, const Model& m);

// Where the model settings come from (the service's model keeper).
using ModelSource = std::function<base::Result<Model>(const base::Context& ctx)>;

// The program's file name inside the runtime folder.
inline constexpr std::string_view ProgramFile = "qev-korvi-acp";

// Fixed errors, compared with base::Is.
inline const base::Error ErrRuntimeMissing = base::New("brain: runtime not found");
inline const base::Error ErrManifest = base::New("brain: runtime manifest invalid");
inline const base::Error ErrIntegrity = base::New("brain: runtime does not match its manifest");
inline const base::Error ErrNoModel = base::New("brain: model not configured");
inline const base::Error ErrModel = base::New("brain: model invalid");

// Why no model is configured, as a reason word the service shows. An error
// carrying it reads "brain: model not configured: <reason>" and matches
// ErrNoModel; find the detail with base::As<NoModelError>.
struct NoModelError : base::ErrorDetail {
  std::string Reason;
  explicit NoModelError(std::string reason) : Reason(std::move(reason)) {}
};
base::Error NewNoModelError(std::string reason);

// The verified path of the program in dir, or ErrRuntimeMissing, ErrManifest
// or ErrIntegrity. The whole program is hashed on every call.
base::Result<std::string> Runtime(std::string_view dir);

// The checked model settings: ErrNoModel, a NoModelError (its reason kept),
// or ErrModel when the source fails otherwise or the settings are invalid.
base::Result<Model> Lookup(const base::Context& ctx, const ModelSource& src);

// The reason word of a failure of Runtime, Lookup or the brain start.
std::string Reason(const base::Error& err);

// The state before the brain start: "off", "missing_runtime",
// "missing_model" or "starting", with the reason word.
Status Precheck(const base::Context& ctx, bool enabled, std::string_view runtimeDir, const ModelSource& model);

// The variables passed on to the program, in order: a fixed PATH, then
// those of PassEnv that lookup reports set and non-empty.
inline constexpr std::string_view FixedPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
inline constexpr std::array<std::string_view, 8> PassEnv = {"USER",        "LANG",       "TZ",       "TMPDIR",
                                                            "HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY", "SSL_CERT_FILE"};
std::vector<std::string> Env(const std::function<std::optional<std::string>(std::string_view name)>& lookup);

}  // namespace ostrel::brain
