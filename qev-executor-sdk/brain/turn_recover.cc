// Recovery of a turn input that a restart cut short: every call whose result
// the cloud never acknowledged is settled (a started call is answered from
// the ledger, never run again), its events are sent, and the agent gets a
// short account to continue from.
#include "base/json.h"
#include "qev-executor-sdk/brain/turn_sink.h"

namespace qevexecutor {

namespace json = base::json;

namespace {

constexpr std::string_view accountHead =
    "[platform] The executor restarted while this turn was running. The interrupted tool calls were settled as "
    "follows:";
constexpr std::string_view accountTail = "Continue the original task from here.";

std::string callLabel(const AcpCallState& c) {
  std::string input = "null";
  if (c.input) {
    if (auto text = json::Encode(*c.input, {.SortKeys = true})) input = *text;
  }
  return c.toolName + " " + input;
}

AcpInput inputMap(const AcpCallState& c) {
  AcpInput out;
  if (c.input && c.input->is_object()) {
    for (const auto& [k, v] : c.input->items()) out[k] = v;
  }
  return out;
}

}  // namespace

base::Result<std::string> AcpTurn::recover(const base::Context& c) {
  std::vector<std::string> lines;
  for (const AcpPendingCall& p : ledger->unreported()) {
    const AcpCallState& rec = p.call;
    const AcpInput input = inputMap(rec);
    std::string useID = rec.toolUseID;
    if (!rec.useReported) {
      // The announcement never reached the cloud: announce it again under a
      // new event id.
      useID = turn->NewEventID();
      if (base::Error err = ledger->update(turnID, p.id, [&](AcpCallState& s) { s.toolUseID = useID; }))
        return std::unexpected(err);
      emitToolUse(p.id, useID, rec.toolName, input, rec.permission);
    }
    {
      std::lock_guard lk(mu_);
      tools_[p.id] = useID;
    }
    BrainCall call{.ID = p.id, .Name = rec.toolName, .Input = input};
    BrainDecision d = Permission(c, call);
    std::string text;
    bool isError = false;
    if (d.Outcome == "deny") {
      lines.push_back("- " + callLabel(rec) + ": not approved: " + d.Message);
      text = d.Message;
      isError = true;
    } else if (d.Outcome == "allow") {
      RouteResult r = Call(c, call);
      text = r.Text;
      isError = r.IsError;
      lines.push_back("- " + callLabel(rec) + ": settled after the restart. Result" + (isError ? " (error)" : "") +
                      ":\n" + text);
    } else {
      if (c.Done()) return std::unexpected(c.Err());
      return std::unexpected(base::New("the approval of " + p.id + " was withdrawn"));
    }
    ToolResult(p.id, {ContentBlock{.Type = "text", .Text = text}}, isError);
  }
  if (lines.empty()) lines.push_back("- none");
  std::string out(accountHead);
  for (const auto& l : lines) out += "\n" + l;
  out += "\n";
  out += accountTail;
  return out;
}

}  // namespace qevexecutor
