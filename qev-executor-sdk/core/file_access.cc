#include "qev-executor-sdk/core/file_access.h"

#include <mutex>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/text.h"
#include "qev-executor-sdk/channel/messages.h"
#include "qev-executor-sdk/core/workspace.h"

namespace qevexecutor {

namespace fs = base::fs;

namespace {

// Per-call context values.
struct approvalCell {
  base::Mutex mu;
  std::string path GUARDED_BY(mu);
};
struct writeApprovalValue {
  std::shared_ptr<approvalCell> cell;
};
struct writeCommitMark {};
struct fileAccessCheckedMark {};

base::Error outsideWorkspace(std::string_view p) {
  return base::Errorf("path {} is outside the session workspace", base::Quote(p));
}

FileAccessRequest requestFor(const CoreSession& s, const FileTarget& t, std::string_view agentSessionID,
                             std::string_view toolCallID, std::string_view tool, std::string_view op) {
  FileAccessRequest req{
      .SessionID = s.ID(),
      .AgentSessionID = std::string(agentSessionID),
      .Tool = std::string(tool),
      .ToolCallID = std::string(toolCallID),
      .Operation = std::string(op),
      .Path = t.rel,
  };
  if (t.mount) req.Mount = t.mount->name;
  if (!t.outside.empty()) {
    req.Path = t.show(t.rel);
    req.Outside = true;
  }
  return req;
}

base::Error asRefusal(base::Error hookErr) {
  auto text = hookErr.message();
  return base::WithDetail(std::make_shared<FileAccessError>(), std::move(text), std::move(hookErr));
}

}  // namespace

std::string FileTarget::show(std::string_view relPath) const {
  if (mount) return base::fs::CleanPath(mount->dir + "/" + std::string(relPath));
  if (!outside.empty()) return base::fs::CleanPath("/" + std::string(relPath));
  return std::string(relPath);
}

base::Result<std::string> relPath(const CoreSession& s, std::string_view p) {
  if (p.empty()) return std::string(".");
  if (p.front() == '/') {
    auto [rel, ok] = relUnder(p, dirAndReal(s.workspace()));
    if (ok) return rel;
    return outsideWorkspace(p);
  }
  if (isLocalPath(p)) return base::fs::CleanPath(p);
  return outsideWorkspace(p);
}

FileTarget outsideTarget(std::string_view p) {
  std::string c = base::fs::CleanPath(p);
  return FileTarget{.outside = "/", .rel = c == "/" ? "." : c.substr(1)};
}

base::Result<FileTarget> target(const CoreSession& s, std::string_view p, bool write) {
  auto rel = relPath(s, p);
  if (rel) return FileTarget{.rel = std::move(*rel)};
  if (p.empty() || p.front() != '/') return rel.error();
  for (const auto& m : s.sessionMounts()) {
    auto [mrel, inside] = m.rel(p);
    if (!inside) continue;
    if (!write || m.writable || m.writableAt(mrel)) return FileTarget{.mount = m, .rel = std::move(mrel)};
    return base::Errorf("path {} is read-only (the session's {})", base::Quote(p), m.name);
  }
  if (s.outside()) return outsideTarget(p);
  return rel.error();
}

base::Result<fs::ConfinedDir> openTarget(const CoreSession& s, const FileTarget& t) {
  if (t.mount) return t.mount->open();
  if (!t.outside.empty()) return fs::ConfinedDir::Open("/");
  return openRootDir(s.workspace());
}

base::Error withRoot(const CoreSession& s, std::string_view p, bool write,
                     const std::function<base::Error(const fs::ConfinedDir&, const std::string&)>& fn) {
  auto t = TRY(target(s, p, write));
  auto root = TRY(openTarget(s, t));
  return fn(root, t.rel);  // the handle closes when it leaves scope
}

base::Error withFileIdentity(const CoreSession& s) {
  // Tools acting as another account are not built for this platform; the
  // message is the one the host shows on every platform.
  if (s.runAs()) return base::New("a separate workload user is supported on linux only");
  return {};
}

base::Error checkFileAccess(Core& core, const base::Context& ctx, const CoreSession& s, std::string_view agentSessionID,
                            std::string_view toolCallID, std::string_view tool, const ToolInput& in) {
  const auto& hook = core.options().FileAccess;
  if (!hook || ctx.Value<fileAccessCheckedMark>()) return {};
  std::vector<std::string_view> ops;
  if (tool == "read" || tool == "glob" || tool == "grep") {
    ops = {"read"};
  } else if (tool == "edit") {
    ops = {"read", "write"};
  } else if (tool == "write") {
    ops = {"write"};
  }
  for (std::string_view op : ops) {
    auto t = target(s, in.Path, op == "write");
    // The tool resolves the same path again and fails with this error itself.
    if (!t) return {};
    if (auto err = hook(ctx, requestFor(s, *t, agentSessionID, toolCallID, tool, op))) return asRefusal(std::move(err));
  }
  return {};
}

std::optional<std::pair<std::string, std::string>> fileAccessRefusal(const base::Error& err) {
  if (!err || !base::As<FileAccessError>(err)) return std::nullopt;
  // The hook's own error is what the innermost refusal link wraps.
  base::Error link = err;
  while (link.cause() && base::As<FileAccessError>(link.cause())) link = link.cause();
  const base::Error hookErr = link.cause();
  if (const RPCError* rpc = base::As<RPCError>(hookErr)) {
    std::string code = rpc->Data && !rpc->Data->Reason.empty() ? rpc->Data->Reason : "permission_denied";
    return std::pair{std::move(code), rpc->Message};
  }
  return std::pair{std::string("permission_denied"), hookErr.message()};
}

base::Error refusalError(const base::Error& err) {
  auto r = fileAccessRefusal(err);
  if (!r) return err;
  return base::New(r->first + ": " + r->second);
}

base::Context withFileAccessChecked(const base::Context& ctx) { return base::WithValue(ctx, fileAccessCheckedMark{}); }

base::Context withWriteApproval(const base::Context& ctx, std::string_view tool) {
  if (tool != "write" && tool != "edit") return ctx;
  if (ctx.Value<writeApprovalValue>()) return ctx;
  return base::WithValue(ctx, writeApprovalValue{std::make_shared<approvalCell>()});
}

std::pair<std::string, std::function<void(const std::string&)>> FileWriteApproval(const base::Context& ctx) {
  const writeApprovalValue* v = ctx.Value<writeApprovalValue>();
  if (!v) return {};
  auto cell = v->cell;
  if (ctx.Value<writeCommitMark>()) {
    std::lock_guard lk(cell->mu);
    return {cell->path, nullptr};
  }
  return {"", [cell](const std::string& path) {
            std::lock_guard lk(cell->mu);
            cell->path = path;
          }};
}

base::Error checkWriteCommit(Core& core, const base::Context& ctx, const CoreSession& s,
                             std::string_view agentSessionID, std::string_view toolCallID, std::string_view tool,
                             const ToolInput& in) {
  if (ctx.Done()) return base::New("session_not_active: the call was stopped before the file was written");
  const auto& hook = core.options().FileAccess;
  if (!hook) return {};
  auto t = TRY(target(s, in.Path, true));
  auto cctx = base::WithValue(ctx, writeCommitMark{});
  if (auto err = hook(cctx, requestFor(s, t, agentSessionID, toolCallID, tool, "write")))
    return refusalError(asRefusal(std::move(err)));
  return {};
}

FileCommitFunc writeCommit(Core& core, const base::Context& ctx, const CoreSession& s, std::string agentSessionID,
                           std::string toolCallID, std::string tool, ToolInput in) {
  return [&core, ctx, &s, agentSessionID = std::move(agentSessionID), toolCallID = std::move(toolCallID),
          tool = std::move(tool), in = std::move(in)](const FileMutation& mutate) -> base::Error {
    auto inner = [&]() -> base::Error {
      TRY(checkWriteCommit(core, ctx, s, agentSessionID, toolCallID, tool, in));
      // The call may have ended while the hook judged it.
      if (ctx.Done()) return base::New("session_not_active: the call was stopped before the file was written");
      return mutate();
    };
    auto hook = core.fileCommitHook();  // read under the core's lock, called without it
    if (!hook) return inner();
    bool called = false;
    const std::string id = agentSessionID.empty() ? s.ID() : agentSessionID;
    auto err = hook(ctx, id, [&]() -> base::Error {
      called = true;
      return inner();
    });
    if (err) return err;
    if (!called) return base::New("file commit hook did not run the commit");
    return {};
  };
}

}  // namespace qevexecutor
