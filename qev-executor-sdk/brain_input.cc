#include "qev-executor-sdk/brain_input.h"

namespace qevexecutor {

// Text only for now; images are refused until their fetch and checks land.
base::Result<BrainInput> brainInput(const base::Context&, const BrainHost&, const brainInputTurn&,
                                    const std::vector<AgentInputBlock>& blocks) {
  BrainInput in;
  bool first = true;
  for (const auto& b : blocks) {
    if (b.Type == "text") {
      if (!first) in.Text += "\n";
      in.Text += b.Text;
      first = false;
    } else if (b.Type == "file" && b.MimeType.starts_with("image/")) {
      return NewAgentError("agent_protocol_error", "the input has an image but this agent does not take image input");
    }
  }
  return in;
}

}  // namespace qevexecutor
