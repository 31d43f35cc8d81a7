#include "internal/intranet/check.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <semaphore>

#include "base/cleanup.h"
#include "internal/intranet/address.h"
#include "internal/intranet/chat.h"
#include "internal/intranet/probe.h"

namespace ostrel::intranet {
namespace {

constexpr std::string_view kChatSuffix = "/chat/completions";
constexpr std::string_view kTimeoutMessage =
    "the service did not answer in time; a model that is still loading can need longer, try again in a minute";

const std::map<std::string, std::string, std::less<>>& messages() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"intranet_address_public", "the address is not an intranet address"},
      {"invalid_url", "the address is not valid"},
      {"unreachable", "the service did not answer"},
      {"auth_failed", "the service refused the key"},
      {"request_rejected", "the service rejected the request"},
      {"model_not_found", "the service does not offer this model"},
      {"stream_failed", "the service did not stream an answer"},
      {"tool_calling_unsupported", "the model did not call the tool"},
  };
  return table;
}

std::string messageOf(std::string_view code) {
  auto it = messages().find(code);
  return it == messages().end() ? "" : it->second;
}

base::json::Value streamBody(const std::string& model) {
  base::json::Value b;
  b["model"] = model;
  b["stream"] = true;
  b["messages"] = base::json::Value::array({{{"role", "user"}, {"content", "Say hello in one short sentence."}}});
  return b;
}

base::json::Value toolBody(const std::string& model) {
  base::json::Value b;
  b["model"] = model;
  b["stream"] = true;
  b["messages"] = base::json::Value::array(
      {{{"role", "user"},
        {"content", "Call the get_current_time tool now to read the current time. Do not answer in text."}}});
  base::json::Value params;
  params["type"] = "object";
  params["properties"] = base::json::Value::object();
  base::json::Value fn;
  fn["name"] = "get_current_time";
  fn["description"] = "Returns the current time.";
  fn["parameters"] = params;
  base::json::Value t;
  t["type"] = "function";
  t["function"] = fn;
  b["tools"] = base::json::Value::array({t});
  return b;
}

void fail(ModelCheck& m, std::string_view code) {
  m.ok = false;
  m.code = std::string(code);
  m.message = messageOf(code);
  if (code == "auth_failed") {
    m.items = {};
  } else if (code == "model_not_found") {
    m.items.model = m.items.stream = m.items.toolCalling = false;
  }
}

void failChat(ModelCheck& m, const ChatResult& r) {
  fail(m, r.code);
  if (!r.detail.empty()) m.message = r.detail;
}

void failTimeout(ModelCheck& m) {
  m.ok = false;
  m.code = std::string(CodeUnreachable);
  m.message = std::string(kTimeoutMessage);
}

ModelCheck checkModel(const base::Context& ctx, const ChatEnv& env, const std::string& reqURL,
                      std::string_view key, const std::string& model, const Listing& list) {
  ModelCheck m{.upstreamModel = model, .items = {.auth = true, .model = true}};
  if (!list.ids.empty() && !list.more && !std::binary_search(list.ids.begin(), list.ids.end(), model)) {
    fail(m, CodeModelNotFound);
    return m;
  }
  ChatResult hello = chat(ctx, env, reqURL, key, streamBody(model), {.warm = true, .stopAtText = true});
  if (!hello.code.empty()) {
    failChat(m, hello);
    return m;
  }
  if (hello.timeout) {
    failTimeout(m);
    return m;
  }
  if (hello.events == 0 || hello.streamError) {
    fail(m, "stream_failed");
    return m;
  }
  m.items.stream = true;
  base::json::Value tb = toolBody(model);
  ChatResult r = chat(ctx, env, reqURL, key, tb, {});
  if (r.code.empty() && !r.tool && !r.timeout) r = chat(ctx, env, reqURL, key, tb, {});
  if (!r.code.empty()) {
    failChat(m, r);
  } else if (r.timeout) {
    failTimeout(m);
  } else if (r.events == 0 || r.streamError) {
    fail(m, "stream_failed");
  } else if (r.tool) {
    m.items.toolCalling = true;
    m.ok = true;
  } else {
    fail(m, CodeToolCallingUnsupported);
  }
  return m;
}

}  // namespace

std::pair<std::string, std::string> endpoints(std::string_view raw) {
  while (raw.ends_with('/')) raw.remove_suffix(1);
  if (raw.ends_with(kChatSuffix)) return {std::string(raw.substr(0, raw.size() - kChatSuffix.size())), std::string(raw)};
  return {std::string(raw), std::string(raw) + std::string(kChatSuffix)};
}

// Kept whole: one context and client bound every step, and each step may settle the result.
CheckResult Check(const base::Context& parent, const CheckInput& in, const CheckOptions& opts) {
  CheckResult res;
  auto hc = newClient();
  if (!hc || !opts.Tasks) {
    res.result = std::string(CodeUnreachable);
    return res;
  }
  auto [ctx, cancel] = base::WithTimeout(parent, opts.Overall);
  // A request left running in the background keeps the client alive; the
  // connections kept for reuse are closed when the check returns.
  base::Cleanup idleCloser([&t = **hc] { t.CloseIdleConnections(); });
  ChatEnv env{.hc = *hc, .tasks = opts.Tasks, .loadWait = opts.LoadWait, .warmup = opts.Warmup};
  auto [base, reqURL] = endpoints(in.BaseURL);
  Listing first = fetchModels(ctx, **hc, base, in.APIKey, opts.ListTimeout);
  std::string hint;
  if (first.status == 404 && !base.ends_with("/v1")) {
    Listing second = fetchModels(ctx, **hc, base + "/v1", in.APIKey, opts.ListTimeout);
    if (second.code.empty()) hint = "the service answers at " + base + "/v1" + ", add /v1 to the address";
  }
  res.models = first.ids;
  if (in.Models.empty()) {
    res.result = first.code.empty() ? "ok" : first.code;
    if (!first.code.empty()) res.message = hint;
    cancel();
    return res;
  }
  if (in.Models.size() > maxCheckModels) {
    res.result = "too_many_models";
    cancel();
    return res;
  }
  res.checks.resize(in.Models.size());
  if (!first.code.empty()) {
    for (size_t i = 0; i < in.Models.size(); i++) {
      res.checks[i] = ModelCheck{.upstreamModel = in.Models[i],
                                 .code = first.code,
                                 .message = hint.empty() ? messageOf(first.code) : hint};
    }
  } else {
    // Each task writes only its own place; the result is read after all ended.
    std::counting_semaphore<checkParallel> places(checkParallel);
    base::TaskGroup group;
    for (size_t i = 0; i < in.Models.size(); i++) {
      places.acquire();
      base::Error err = group.Go([&, i](const base::Context&) {
        res.checks[i] = checkModel(ctx, env, reqURL, in.APIKey, in.Models[i], first);
        places.release();
      });
      if (err) {
        places.release();
        res.checks[i] = ModelCheck{.upstreamModel = in.Models[i]};
        fail(res.checks[i], CodeUnreachable);
      }
    }
    group.Wait();
  }
  res.result = "ok";
  for (const ModelCheck& m : res.checks) {
    if (!m.ok) {
      res.result = m.code;
      res.message = hint;
      break;
    }
  }
  cancel();
  return res;
}

base::json::Value CheckResultJSON(const CheckResult& r) {
  base::json::Value out;
  out["result"] = r.result;
  if (!r.message.empty()) out["message"] = r.message;
  out["checks"] = base::json::Value::array();
  for (const ModelCheck& m : r.checks) {
    base::json::Value c;
    c["upstream_model"] = m.upstreamModel;
    c["ok"] = m.ok;
    c["items"] = {{"auth", m.items.auth},
                  {"model", m.items.model},
                  {"stream", m.items.stream},
                  {"tool_calling", m.items.toolCalling}};
    if (!m.code.empty()) c["code"] = m.code;
    if (!m.message.empty()) c["message"] = m.message;
    out["checks"].push_back(std::move(c));
  }
  out["models"] = base::json::Value::array();
  for (const std::string& id : r.models) out["models"].push_back(id);
  return out;
}

}  // namespace ostrel::intranet
