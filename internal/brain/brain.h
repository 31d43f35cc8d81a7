// The local brain's records: the state the service shows (Status), the model
// settings the brain runs with (Model, ModelChoice) and where they come from
// (ModelSource).
//
//   brain::Status st = brain::Off();
//   auto text = TRY(base::json::Encode(brain::ToJSON(st)));   // {"enabled":false,"state":"off",...}
//   brain::ModelSource src = [&](const base::Context& ctx) { return keeper.Current(ctx); };
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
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

// The model settings the brain runs with. Key is the model credential: it
// never appears in a log record or a printed form (LogValue and operator<<
// show it as "[redacted]").
struct Model {
  std::string BaseURL;
  std::string Model;  // the default model id
  std::vector<ModelChoice> Models;
  std::string Key;

  obs::Value LogValue() const;
};
std::ostream& operator<<(std::ostream& os, const Model& m);

// Where the model settings come from (the service's model keeper).
using ModelSource = std::function<base::Result<Model>(const base::Context& ctx)>;

}  // namespace ostrel::brain
