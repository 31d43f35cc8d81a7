#include "qev-executor-sdk/core/file_access.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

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

namespace {

base::Error readOnlyIn(std::string_view p, const LocalSessionMount& m) {
  return base::Errorf("path {} is read-only (the session's {})", base::Quote(p), m.name);
}

// The target as named, before its links are followed.
base::Result<FileTarget> namedTarget(const CoreSession& s, std::string_view p, bool write) {
  auto rel = relPath(s, p);
  if (rel) return FileTarget{.rel = std::move(*rel)};
  if (p.empty() || p.front() != '/') return rel.error();
  for (const auto& m : s.sessionMounts()) {
    auto [mrel, inside] = m.rel(p);
    if (!inside) continue;
    if (!write || m.writable || m.writableAt(mrel)) return FileTarget{.mount = m, .rel = std::move(mrel)};
    return readOnlyIn(p, m);
  }
  if (s.outside()) return outsideTarget(p);
  return rel.error();
}

// The root of a target, links followed while they stay beneath it.
base::Result<fs::ConfinedDir> openTargetRoot(const CoreSession& s, const FileTarget& t) {
  if (t.mount) return t.mount->open();
  if (!t.outside.empty()) return fs::ConfinedDir::Open("/");
  auto root = TRY(openRootDir(s.workspace()));
  TRY(s.checkWorkspace(root));
  return root;
}

std::vector<std::string> splitRel(std::string_view rel) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= rel.size()) {
    size_t slash = rel.find('/', at);
    if (slash == std::string_view::npos) slash = rel.size();
    if (slash > at) out.emplace_back(rel.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

std::string joinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out.empty() ? "." : out;
}

// The target of the link at rel (its parent already free of links).
base::Result<std::string> readLinkAt(const fs::ConfinedDir& root, const std::string& rel) {
  auto [parent, name] = fs::SplitPath(rel);
  std::optional<fs::ConfinedDir> dir;
  if (parent != ".") dir = TRY(root.OpenDir(parent));
  std::string buf(4096, '\0');
  const ssize_t n = ::readlinkat(dir ? dir->fd() : root.fd(), name.c_str(), buf.data(), buf.size());
  if (n < 0) return base::PathError("readlink", root.path() + "/" + rel, base::LastErrno());
  if (static_cast<size_t>(n) >= buf.size()) return base::PathError("readlink", root.path() + "/" + rel, base::Errno(ENAMETOOLONG));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// rel with every link in it replaced by where it leads, as long as that
// stays beneath the root; a link leading out (absolute, or climbing above
// the root) fails as ErrEscapes. Elements past a missing one are taken as
// named (a file or folders a write will make).
base::Result<std::string> followLinksBeneath(const fs::ConfinedDir& root, const std::string& rel) {
  std::vector<std::string> done;
  std::vector<std::string> todo = splitRel(rel);
  std::reverse(todo.begin(), todo.end());  // next element last
  bool missing = false;
  int links = 0;
  const auto escapes = [&] { return base::PathError("open", root.path() + "/" + rel, fs::ErrEscapes); };
  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (done.empty()) return escapes();
      done.pop_back();
      continue;
    }
    done.push_back(part);
    if (missing) continue;
    const std::string cur = joinParts(done);
    auto info = root.Lstat(cur);
    if (!info) {
      if (!base::Is(info.error(), base::Errno(ENOENT))) return info.error();
      missing = true;
      continue;
    }
    if (!info->IsSymlink()) continue;
    if (++links > 40) return base::PathError("open", root.path() + "/" + rel, base::Errno(ELOOP));
    const std::string to = TRY(readLinkAt(root, cur));
    if (to.empty() || to.front() == '/') return escapes();
    done.pop_back();
    auto parts = splitRel(to);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
  }
  return joinParts(done);
}

}  // namespace

base::Result<FileTarget> target(const CoreSession& s, std::string_view p, bool write) {
  auto t = TRY(namedTarget(s, p, write));
  if (t.rel == ".") return t;
  // Judged where its links lead: the hook, the writability of memory and the
  // tool all see the path that is opened.
  auto root = TRY(openTargetRoot(s, t));
  t.rel = TRY(followLinksBeneath(root, t.rel));
  if (write && t.mount && !t.mount->writable && !t.mount->writableAt(t.rel)) return readOnlyIn(p, *t.mount);
  return t;
}

base::Result<fs::ConfinedDir> openTarget(const CoreSession& s, const FileTarget& t) {
  // The target's links are followed already: any link met now was put there
  // since, and is refused.
  auto root = TRY(openTargetRoot(s, t));
  return root.WithoutSymlinks();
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
