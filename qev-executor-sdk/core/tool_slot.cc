#include "qev-executor-sdk/core/tool_slot.h"

namespace qevexecutor::detail {

base::Result<ToolResultParams> slotResult(base::Result<ToolOutput> out, base::TimePoint start) {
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
      std::chrono::duration_cast<std::chrono::milliseconds>(base::RealClock().Now() - start).count();
  return res;
}

}  // namespace qevexecutor::detail
