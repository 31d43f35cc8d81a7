#include "qev-executor-sdk/core/tool_slot.h"

namespace qevexecutor::detail {

base::Result<ToolResultParams> slotResult(base::Result<ToolOutput> out, std::chrono::steady_clock::time_point start) {
  ToolResultParams res;
  if (!out) {
    const ToolError* te = base::As<ToolError>(out.error());
    if (!te) return out.error();
    res.Outcome = "succeeded";
    res.IsError = true;
    res.Content = te->Content;
  } else {
    res.Outcome = out->Outcome.empty() ? "succeeded" : out->Outcome;
    res.IsError = out->IsError;
    res.Content = std::move(out->Content);
    res.Artifacts = std::move(out->Artifacts);
  }
  res.DurationMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return res;
}

}  // namespace qevexecutor::detail
