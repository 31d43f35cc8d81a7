// The platform file tools on the executor client: the tool-call accept hook
// (a whitelist, then the session check), the six handlers around the
// service's workspace file hooks, and the shaping of their outcomes.
#include "internal/executor/platform_files.h"

#include <re2/re2.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/rpc_codes.h"
#include "base/text.h"
#include "internal/admission/admitter.h"
#include "internal/executor/patterns.h"
#include "internal/executor/runner.h"
#include "internal/executor/steps.h"
#include "internal/executor/turns.h"
#include "internal/files/errors.h"
#include "qev-executor-sdk/channel/messages.h"
#include "qev-executor-sdk/core/tool_slot.h"

namespace ostrel::executor {

namespace {

using qevexecutor::ToolOutput;

constexpr std::string_view cloudBrain = "cloud";

// Unicode white space (as the marker check skips it) and the byte-order mark.
bool skippedRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

base::Result<ToolOutput> textOutput(std::string text) {
  return ToolOutput{.Content = {{.Type = "text", .Text = std::move(text)}}};
}

base::Error toolError(std::string text) { return qevexecutor::NewToolError({{.Type = "text", .Text = std::move(text)}}); }

}  // namespace

PlatformSwitches platformSwitches(const Options& o) {
  PlatformSwitches s;
  s.Files = !o.NoCommands && o.ReadWorkspaceFile && o.WriteWorkspaceFile;
  s.Edit = s.Files && o.EditWorkspaceFile;
  s.Search = s.Files && o.SearchWorkspaceFiles;
  s.DeviceMCP = deviceMCPServed(o);
  return s;
}

std::string workspaceFailure(const base::Error& err) {
  if (!err) return "none";
  if (admission::IsTransient(err))
    return base::Is(err, base::DeadlineExceeded) ? "session_context_timeout" : "session_check_failed";
  if (const auto* fe = files::errorOf(err)) return fe->Code;
  if (const auto* rpc = base::As<qevexecutor::RPCError>(err); rpc && rpc->Data && !rpc->Data->Reason.empty())
    return rpc->Data->Reason;
  if (base::Is(err, base::Canceled)) return "cancelled";
  if (base::Is(err, base::DeadlineExceeded)) return "tool_timeout";
  return "file_operation_failed";
}

std::string localFileMarker(std::string_view approval, std::string_view failure, std::string_view body) {
  return fmt::format("[ostrel.local_file:v1 approval={} failure={}]\n{}", approval, failure, body);
}

base::Result<ToolOutput> workspaceToolResult(const std::string& text, bool approved, const base::Error& err) {
  const std::string failure = workspaceFailure(err);
  std::string approval = approved ? "allowed_once" : "none";
  if (failure == "local_confirmation_denied") approval = "denied";
  if (failure == "local_confirmation_expired") approval = "expired";
  if (err) return toolError(localFileMarker(approval, failure, err.message()));
  if (approved) return textOutput(localFileMarker(approval, failure, text));
  return textOutput(text);
}

base::Result<ToolOutput> workspaceReadResult(const std::string& text, bool approved, const base::Error& err) {
  if (err) {
    const std::string failure = workspaceFailure(err);
    std::string closed = fmt::format("{}{}", ReadNoRetryText, ReadGuidanceText);
    if (failure == "folder_access_expired") return toolError(std::string(ReadExpiredText) + closed);
    if (failure == "folder_access_declined") return toolError(std::string(ReadDeclinedText) + closed);
    return workspaceToolResult(text, approved, err);
  }
  if (approved)
    return textOutput(fmt::format("{}\n{}\n\nFile contents:\n{}", ReadAllowedText, ReadGuidanceText, text));
  return textOutput(neutralizeMarker(text));
}

std::string neutralizeMarker(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    auto r = base::DecodeRune(text, pos);
    if (r.Size == 0 || !skippedRune(r.Rune)) break;
    pos += r.Size;
  }
  std::string_view rest = std::string_view(text).substr(pos);
  const bool notice = rest.starts_with(ReadAllowedText) && rest.substr(ReadAllowedText.size()).starts_with("\n");
  if (notice || RE2::PartialMatch(rest, localFileHeader())) return std::string(NeutralMarkerLine) + text;
  return text;
}

// ---- Runner ----

base::Error Runner::platformSessionActive(qevexecutor::Client& client, const std::string& sessionID) {
  auto active = client.ActiveSessions();
  if (std::find(active.begin(), active.end(), sessionID) != active.end()) return Check(opts_.Turns.get(), sessionID);
  return qevexecutor::NewRPCError(base::rpc::executor::SessionNotActive, "session is not active");
}

base::Error Runner::checkWorkspaceFile(const base::Context& ctx, qevexecutor::Client& client,
                                       const std::string& sessionID) {
  if (ctx.Done()) return ctx.Err();
  return platformSessionActive(client, sessionID);
}

base::Error Runner::acceptPlatformCall(qevexecutor::Client& client, const PlatformSwitches& on,
                                       const qevexecutor::ToolCallParams& call) {
  const std::string& t = call.Tool;
  bool accepted = false;
  if (t == "read" || t == "write") {
    accepted = on.Files;
  } else if (t == "edit") {
    accepted = on.Edit;
  } else if (t == "glob" || t == "grep" || t == "list_files") {
    accepted = on.Search;
  } else if (t == "local_mcp_list" || t == "local_mcp_call") {
    accepted = on.DeviceMCP;
  } else if (t == "computer_observe" || t == "computer_action") {
    accepted = opts_.Brain.ComputerUse != nullptr;
  }
  if (!accepted) return qevexecutor::NewRPCError(base::rpc::executor::CapabilityUnavailable, "capability_unavailable");
  base::Error err = platformSessionActive(client, call.SessionID);
  // The core's own accept hook marked the session used; this one keeps that
  // mark for the calls it lets through.
  if (!err && core_) (void)core_->Touch(cloudBrain, call.SessionID);
  return err;
}

base::Result<ToolOutput> Runner::readWorkspaceTool(const base::Context& ctx, qevexecutor::Client& client,
                                                   const std::string& sessionID, bool read,
                                                   const std::function<base::Result<WorkspaceRead>(const base::Context&)>& hook) {
  WorkspaceRead got;
  base::Error err = checkWorkspaceFile(ctx, client, sessionID);
  if (!err) {
    auto call = beginSessionCall(ctx, sessionID);
    if (!call) {
      err = call.error();
    } else {
      auto r = hook(call->Ctx);
      if (!r) {
        err = r.error();
      } else {
        got = std::move(*r);
        // The session may have been stopped or unassigned while the hook
        // ran: then nothing it read is shown.
        err = checkWorkspaceFile(call->Ctx, client, sessionID);
      }
      call->Release();
    }
  }
  if (err) got.Text.clear();
  if (read) return workspaceReadResult(got.Text, got.Approved, err);
  if (err) return workspaceToolResult("", false, err);
  // A found name can read like a marker line as well as a file's text can.
  return textOutput(neutralizeMarker(got.Text));
}

base::Result<ToolOutput> Runner::mutateWorkspaceFile(
    const base::Context& ctx, qevexecutor::Client& client, const std::string& sessionID, std::string_view action,
    const std::function<base::Result<WorkspaceMutation>(const base::Context&, const files::AuthorizeCommit&)>& hook) {
  if (base::Error err = checkWorkspaceFile(ctx, client, sessionID)) return workspaceToolResult("", false, err);
  auto call = beginSessionCall(ctx, sessionID);
  if (!call) return workspaceToolResult("", false, call.error());
  // The check that counts for a write: at the commit point, so a write that
  // waited for an approval is not put in place for a stopped session.
  files::AuthorizeCommit authorise = [this, c = &client, cctx = call->Ctx, sessionID] {
    return checkWorkspaceFile(cctx, *c, sessionID);
  };
  auto r = hook(call->Ctx, authorise);
  auto out = r ? workspaceToolResult(fmt::format("{} {} bytes", action, r->Bytes), r->Approved, {})
               : workspaceToolResult("", false, r.error());
  call->Release();
  return out;
}

void Runner::servePlatformTools(qevexecutor::Client& client) {
  using namespace qevexecutor;
  const PlatformSwitches on = platformSwitches(opts_);
  Client* c = &client;
  client.OnToolCallAccept([this, c, on](const ToolCallParams& call) { return acceptPlatformCall(*c, on, call); });
  if (on.DeviceMCP) serveDeviceMCP(client);
  if (on.Files) {
    Handle<ReadInput>(client.Tools.Read, [this, c](const base::Context& ctx, const ReadInput& in, const ToolContext& tc) {
      return readWorkspaceTool(ctx, *c, tc.SessionID, true, [&](const base::Context& cctx) {
        return opts_.ReadWorkspaceFile(cctx, tc.SessionID, in);
      });
    });
    Handle<WriteInput>(client.Tools.Write,
                       [this, c](const base::Context& ctx, const WriteInput& in, const ToolContext& tc) {
                         return mutateWorkspaceFile(ctx, *c, tc.SessionID, "wrote",
                                                    [&](const base::Context& cctx, const files::AuthorizeCommit& a) {
                                                      return opts_.WriteWorkspaceFile(cctx, tc.SessionID, in, a);
                                                    });
                       });
  }
  if (on.Edit) {
    Handle<EditInput>(client.Tools.Edit,
                      [this, c](const base::Context& ctx, const EditInput& in, const ToolContext& tc) {
                        return mutateWorkspaceFile(ctx, *c, tc.SessionID, "edited",
                                                   [&](const base::Context& cctx, const files::AuthorizeCommit& a) {
                                                     return opts_.EditWorkspaceFile(cctx, tc.SessionID, in, a);
                                                   });
                      });
  }
  if (on.Search) {
    auto search = [this, c](const base::Context& ctx, const ToolContext& tc, files::SearchInput in) {
      return readWorkspaceTool(ctx, *c, tc.SessionID, false,
                               [&](const base::Context& cctx) -> base::Result<WorkspaceRead> {
                                 auto text = TRY(opts_.SearchWorkspaceFiles(cctx, tc.SessionID, in));
                                 return WorkspaceRead{.Text = std::move(text)};
                               });
    };
    Handle<GlobInput>(client.Tools.Glob, [search](const base::Context& ctx, const GlobInput& in, const ToolContext& tc) {
      return search(ctx, tc, {.Tool = "glob", .Path = in.Path, .Pattern = in.Pattern});
    });
    Handle<GrepInput>(client.Tools.Grep, [search](const base::Context& ctx, const GrepInput& in, const ToolContext& tc) {
      return search(ctx, tc, {.Tool = "grep", .Path = in.Path, .Pattern = in.Pattern, .Glob = in.Glob});
    });
    Handle<ListFilesInput>(client.Tools.ListFiles,
                           [search](const base::Context& ctx, const ListFilesInput& in, const ToolContext& tc) {
                             return search(ctx, tc, {.Tool = "list_files", .Path = in.Path});
                           });
  }
}

}  // namespace ostrel::executor
