// Typed handlers on a client's tool slots: Handle checks the call's required
// members, decodes its input into the tool's record, runs the handler and
// turns its output (or its ToolError) into the tool result.
//
//   qevexecutor::Handle<qevexecutor::ReadInput>(client->Tools.Read,
//       [](const base::Context& ctx, const ReadInput& in, const ToolContext& tc) -> base::Result<ToolOutput> {
//         return ToolOutput{.Content = {{.Type = "text", .Text = read(in.Path)}}};
//       });
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/channel/records.h"
#include "qev-executor-sdk/core/tools.h"

namespace qevexecutor {

// What a slot handler learns of its call.
struct ToolContext {
  std::string SessionID;
  std::string ToolCallID;
  std::optional<ToolPermission> Permission;
  ProgressFunc Progress;  // sends tool.progress for this call
  ToolCallParams Call;    // the whole call; read only inside the SDK
};

template <class T>
using SlotHandler = std::function<base::Result<ToolOutput>(const base::Context&, const T&, const ToolContext&)>;

namespace detail {
// The result of a handler's output or error; nullopt with the error when the
// error is neither (the channel reports it).
base::Result<ToolResultParams> slotResult(base::Result<ToolOutput> out, base::TimePoint start);
}  // namespace detail

// Registers handler on the slot's client under the slot's tool name (a later
// registration replaces it).
template <class T>
void Handle(const ToolSlot& slot, SlotHandler<T> handler) {
  slot.Set([name = slot.Name(), handler = std::move(handler)](
               const base::Context& ctx, const ToolCallParams& call,
               const ProgressFunc& progress) -> base::Result<ToolResultParams> {
    if (auto member = missingRequired(name, call.Input); !member.empty())
      return FailedToolResult(call, name + " requires " + member);
    T in{};
    TRY(decodeToolInput(name, call.Input, in));
    auto start = base::RealClock().Now();
    ToolContext tc{.SessionID = call.SessionID,
                   .ToolCallID = call.ToolCallID,
                   .Permission = call.Permission,
                   .Progress = progress,
                   .Call = call};
    return detail::slotResult(handler(ctx, in, tc), start);
  });
}

}  // namespace qevexecutor
