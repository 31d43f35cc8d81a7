// A turn's input blocks as the brain takes them: the text joined, image file
// blocks fetched (from the platform's files endpoint or the host's own
// fetcher), checked against their declared type and bounded in size.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/net/http.h"
#include "qev-executor-sdk/agent/agent.h"
#include "qev-executor-sdk/brain/brain_host.h"

namespace qevexecutor {

// The turn an input belongs to.
struct BrainInputTurn {
  std::string SessionID;
  std::string TurnID;
  std::map<std::string, std::string> Metadata;  // the turn.start metadata
};

inline constexpr int64_t kMaxInputImages = 100;
inline constexpr int64_t kMaxImageBytes = 5 * 1024 * 1024;
inline constexpr int64_t kMaxImageSide = 8000;

// The input's Text and Images; the caller sets the other fields. Refusals
// are agent errors (NewAgentError) naming the image and the reason.
base::Result<BrainInput> brainInput(const base::Context& ctx, const BrainHost& host, const BrainInputTurn& turn,
                                    const std::vector<AgentInputBlock>& blocks);
// The bytes of one image block, checked; the error text is the reason.
base::Result<std::string> fetchImage(const base::Context& ctx, const BrainHost& host, const BrainInputTurn& turn,
                                     const AgentInputBlock& block);
// The text block that hands a coding agent the skills selected for one
// input, ahead of the input's own blocks.
base::json::Value selectedSkillsBlock(const std::vector<InputSkillDocument>& skills);
// The default fetcher: the platform's files endpoint named by the turn.
base::Result<std::unique_ptr<base::http::Reader>> fetchFromToolsEndpoint(const base::Context& ctx,
                                                                         const ACPInputFile& file);
base::Error checkImage(std::string_view bytes, std::string_view mimeType);
// "image/png", "image/jpeg", "image/gif", "image/webp" or "".
std::string sniffImageType(std::string_view bytes);
// Width and height from the header alone.
base::Result<std::pair<int64_t, int64_t>> imageSize(std::string_view bytes, std::string_view mimeType);
base::Result<std::pair<int64_t, int64_t>> webpSize(std::string_view bytes);

}  // namespace qevexecutor
