// The intranet model service check: given a service's base address, a key
// and model names (at most 50), finds out for each model whether the
// service accepts the key, offers the model, streams an answer and lets the
// model call a tool. Every finding is a code with a readable message; the
// whole check takes at most 27 s and goes through a guarded client of its own.
//
//   auto res = intranet::Check(ctx, {.BaseURL = url, .APIKey = key, .Models = {"m"}}, {.Tasks = &group});
//   send(intranet::CheckResultJSON(res));
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/task_group.h"

namespace ostrel::intranet {

inline constexpr size_t maxCheckModels = 50;
inline constexpr size_t checkParallel = 4;

struct CheckInput {
  std::string BaseURL;
  std::string APIKey;
  std::vector<std::string> Models;
};

struct CheckItems {
  bool auth = false;
  bool model = false;
  bool stream = false;
  bool toolCalling = false;
};

struct ModelCheck {
  std::string upstreamModel;
  bool ok = false;
  CheckItems items;
  std::string code;     // omitted when empty
  std::string message;  // omitted when empty
};

struct CheckResult {
  std::string result;
  std::string message;  // omitted when empty
  std::vector<ModelCheck> checks;
  std::vector<std::string> models;
};

struct CheckOptions {
  // Requests that outlive the check (a warm-up, an abandoned request) finish
  // here; the owner cancels and joins the group at shutdown. Required.
  base::TaskGroup* Tasks = nullptr;
  base::Duration Overall = std::chrono::seconds(27);
  base::Duration LoadWait = std::chrono::seconds(2);
  base::Duration Warmup = std::chrono::seconds(180);
  base::Duration ListTimeout = std::chrono::seconds(5);
};

// Never fails: every problem is a code in the result.
CheckResult Check(const base::Context& ctx, const CheckInput& in, const CheckOptions& opts);

// The JSON answer: members in the order result, message, checks, models.
base::json::Value CheckResultJSON(const CheckResult& r);

// The base address and the chat address of a raw base address.
std::pair<std::string, std::string> endpoints(std::string_view raw);

}  // namespace ostrel::intranet
