#include "qev-executor-sdk/core/file_tools.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "qev-executor-sdk/core/file_pattern.h"
#include "qev-executor-sdk/core/line_search.h"
#include "qev-executor-sdk/core/workspace.h"

namespace qevexecutor {

namespace fs = base::fs;

void reportGrepMatches(const base::Context& ctx, std::vector<GrepMatch> matches) {
  if (const auto* slot = ctx.Value<GrepMatchesSlot>(); slot && slot->matches) *slot->matches = std::move(matches);
}

namespace {

ToolOutput textResult(std::string text, bool isError = false) {
  return ToolOutput{.Content = {{.Type = "text", .Text = std::move(text)}}, .IsError = isError, .Outcome = "succeeded"};
}

// Opens rel for reading without ever waiting: a pipe or device planted at
// the path is refused on the descriptor instead of blocking the open or the
// reads. A folder fails with the platform's "is a directory".
base::Result<fs::File> openRegular(const fs::ConfinedDir& root, const std::string& rel) {
  auto f = TRY(root.OpenFileFollow(rel, O_RDONLY | O_NONBLOCK));
  auto info = TRY(f.Stat());
  if (info.IsDir()) return base::PathError("read", f.path(), base::Errno(EISDIR));
  if (!info.IsRegular()) return base::PathError("read", f.path(), fs::ErrNotRegular);
  return f;
}

// Lines of a file, each with its newline; only a bounded prefix of a line
// is kept, so a huge line costs no memory.
class lineReader {
 public:
  lineReader(const base::Context& ctx, fs::File& f) : ctx_(ctx), f_(f), buf_(64 * 1024) {}

  // The next line: up to keep bytes of it in *text (when given) and its
  // whole length in len. False at the end of the file.
  base::Result<bool> next(std::string* text, size_t keep, size_t& len) {
    len = 0;
    if (text) text->clear();
    for (;;) {
      if (pos_ == end_) {
        if (ctx_.Done()) return ctx_.Err();
        auto n = TRY(f_.Read(std::span<uint8_t>(buf_.data(), buf_.size())));
        if (n == 0) return len > 0;
        pos_ = 0;
        end_ = n;
      }
      const uint8_t* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', end_ - pos_);
      size_t take = nl ? static_cast<const uint8_t*>(nl) - start + 1 : end_ - pos_;
      if (text && text->size() < keep)
        text->append(reinterpret_cast<const char*>(start), std::min(take, keep - text->size()));
      len += take;
      pos_ += take;
      if (nl) return true;
    }
  }

 private:
  const base::Context& ctx_;
  fs::File& f_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string joinRel(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

// A file the tools may replace: a regular file with no other name. Another
// name (a hard link) may lie outside every root, and replacing the file would
// leave it behind, so such a file is refused. Gives the mode to keep.
base::Result<mode_t> replaceableMode(const fs::ConfinedDir& root, const std::string& rel, std::string_view shown) {
  auto info = root.Lstat(rel);
  if (!info) {
    if (base::Is(info.error(), base::Errno(ENOENT))) return fileToolFileMode;
    return info.error();
  }
  if (info->IsDir()) return base::PathError("write", root.path() + "/" + rel, base::Errno(EISDIR));
  if (!info->IsRegular()) return base::PathError("write", root.path() + "/" + rel, fs::ErrNotRegular);
  if (info->Nlink > 1) return base::Errorf("path {} has more than one hard link; it was not changed", base::Quote(shown));
  return info->Mode & 07777;
}

// Replaces rel whole: the content goes to a new file beside it that is then
// renamed over it, so a failure half way (a full disk) leaves the old
// content as it was. An existing file keeps its mode.
base::Error writeWhole(const fs::ConfinedDir& root, const std::string& rel, std::string_view content,
                       std::string_view shown) {
  const mode_t mode = TRY(replaceableMode(root, rel, shown));
  auto [parent, name] = fs::SplitPath(rel);
  auto dir = TRY(root.OpenDir(parent));
  const int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::PathError("dup", dir.path(), base::LastErrno());
  fs::File handle(fd, dir.path());
  return fs::WriteFileAtomicAt(handle, name, content, {.Mode = mode});
}

// ---- glob ----

// Matches of pattern among dir's entries, at most limit of them. Entries
// that the walk goes on into (dirsOnly) must be real folders: a link to a
// folder is listed but never entered, so links to "." cannot multiply the
// walk level by level.
void globDir(const base::Context& ctx, const fs::ConfinedDir& root, const std::string& dir,
             std::string_view pattern, bool dirsOnly, size_t limit, std::vector<std::string>& out) {
  if (ctx.Done() || out.size() >= limit) return;
  auto entries = root.ReadDirSorted(dir);
  if (!entries) return;  // folders that cannot be read are passed over
  for (const auto& e : *entries) {
    if (out.size() >= limit) return;
    if (dirsOnly && !e.IsDir()) continue;
    auto m = matchFilePattern(pattern, e.Name);
    if (m && *m) out.push_back(joinRel(dir, e.Name));
  }
}

std::vector<std::string> globRel(const base::Context& ctx, const fs::ConfinedDir& root, const std::string& path,
                                 bool dirsOnly, size_t limit) {
  if (!hasPatternMeta(path)) {
    if (root.Lstat(path)) return {path};
    return {};
  }
  auto [dir, file] = fs::SplitPath(path);
  std::vector<std::string> dirs;
  if (hasPatternMeta(dir)) {
    dirs = globRel(ctx, root, dir, true, SIZE_MAX);
  } else {
    dirs = {dir};
  }
  std::vector<std::string> out;
  for (const auto& d : dirs) globDir(ctx, root, d, file, dirsOnly, limit, out);
  return out;
}

// ---- grep ----

struct grepper {
  const base::Context& ctx;
  const fs::ConfinedDir& root;
  const FileTarget& target;
  const LineSearch& search;
  std::string_view glob;
  std::vector<std::string> hits;
  std::vector<GrepMatch> matches;
  std::vector<char> buf = std::vector<char>(256 * 1024);

  bool full() const { return hits.size() >= grepMaxHits; }

  void hit(const std::string& shown, int64_t lineNo, std::string_view text) {
    std::string h = shown;
    h += ':';
    h += std::to_string(lineNo);
    h += ':';
    h.append(text);
    hits.push_back(std::move(h));
    matches.push_back({.Path = shown, .Line = lineNo});
  }

  // Searches complete lines in [p, e) (e just past a newline or at the end
  // of the file); lineNo is the number of the first. Returns the number of
  // the line after them.
  int64_t searchBlock(const std::string& shown, const char* p, const char* e, int64_t lineNo) {
    if (full()) return lineNo;
    return search.Search(p, e, lineNo, [&](int64_t n, std::string_view text) {
      hit(shown, n, text);
      return !full();
    });
  }

  void searchFile(const std::string& rel, std::string_view name) {
    if (!glob.empty()) {
      auto m = matchFilePattern(glob, name);
      if (!m || !*m) return;  // a malformed glob matches nothing
    }
    auto f = openRegular(root, rel);
    if (!f) return;  // pipes, devices and unreadable files are passed over
    const std::string shown = target.show(rel);
    int64_t lineNo = 1;
    size_t have = 0;
    for (;;) {
      if (full() || ctx.Done()) return;
      auto n = f->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()) + have, buf.size() - have));
      if (!n) return;
      const bool eof = *n == 0;
      have += *n;
      // The complete lines held, each within the line bound.
      const char* start = buf.data();
      const char* end = start + have;
      const char* cut = start;
      bool tooLong = false;
      const void* lastNL = memrchr(start, '\n', end - start);
      const char* complete = lastNL ? static_cast<const char*>(lastNL) + 1 : start;
      // Each step passes every line that ends within the bound at once.
      for (const char* p = start; p < complete;) {
        const void* nl = memrchr(p, '\n', std::min<size_t>(grepMaxLine, complete - p));
        if (!nl) {
          tooLong = true;
          break;
        }
        cut = p = static_cast<const char*>(nl) + 1;
      }
      // A partial line already as long as the bound cannot fit either.
      if (!tooLong && static_cast<size_t>(end - cut) >= grepMaxLine) tooLong = true;
      if (eof && !tooLong) cut = end;  // the last line, without a newline
      lineNo = searchBlock(shown, start, cut, lineNo);
      if (tooLong || eof) return;  // a line that does not fit ends the file
      std::memmove(buf.data(), cut, end - cut);
      have = end - cut;
    }
  }

  void walk(const std::string& rel, std::string_view name, bool isDir) {
    if (full() || ctx.Done()) return;
    if (!isDir) {
      searchFile(rel, name);
      return;
    }
    auto entries = root.ReadDirSorted(rel);
    if (!entries) return;  // errors below the start are passed over
    for (const auto& e : *entries) {
      if (full() || ctx.Done()) return;
      // Only real folders are entered; a link is searched as the file it
      // names (beneath the root) or passed over.
      walk(joinRel(rel, e.Name), e.Name, e.IsDir());
    }
  }
};

}  // namespace

// ---- read ----

base::Result<ToolOutput> readFrom(const base::Context& ctx, fs::File& f, const ToolInput& in) {
  const int64_t offset = in.Offset > 0 ? in.Offset : 1;
  const int64_t limit = in.Limit > 0 ? in.Limit : readDefaultLines;
  int64_t total = 0, last = offset - 1, counted = 0;
  bool cut = false, cutLine = false, more = false;
  std::string out, text;
  lineReader r(ctx, f);
  for (;;) {
    size_t len = 0;
    if (cut || total + 1 < offset) {
      if (!TRY(r.next(nullptr, 0, len))) break;
      ++total;
      if (cut) {
        counted += static_cast<int64_t>(len);
        if (counted > readCountBytes) {
          more = true;
          break;
        }
      }
      continue;
    }
    if (!TRY(r.next(&text, readMaxBytes + 1, len))) break;
    const int64_t lineNo = total + 1;
    if (total - offset + 1 >= limit || out.size() + len > readMaxBytes) {
      ++total;
      cut = true;
      if (out.empty()) {
        base::AppendRepairedUTF8(out, std::string_view(text).substr(0, readMaxBytes), "");
        last = lineNo;
        cutLine = true;
      }
      continue;
    }
    out += text;
    ++total;
    last = lineNo;
  }
  if (!cut) return textResult(std::move(out));
  const std::string count = (more ? "more than " : "") + std::to_string(total);
  std::string note =
      cutLine ? fmt::format("[Line {} is longer than {} bytes and is shown cut; the file has {} lines. Read on with offset={}.]",
                            last, readMaxBytes, count, last + 1)
              : fmt::format("[Lines {}-{} of {}. The file continues: read again with offset={}.]", offset, last, count,
                            last + 1);
  if (out.empty() || out.back() != '\n') out += '\n';
  out += '\n';
  out += note;
  return textResult(std::move(out));
}

base::Result<ToolOutput> readTool(const base::Context& ctx, CoreSession& s, const ToolInput& in) {
  base::Result<ToolOutput> res = base::New("read did not run");
  TRY(withRoot(s, in.Path, false, [&](const fs::ConfinedDir& root, const std::string& rel) -> base::Error {
    auto f = TRY(openRegular(root, rel));
    res = readFrom(ctx, f, in);
    return {};
  }));
  return res;
}

base::Result<ToolOutput> readPath(CoreSession& s, const std::string& absPath, const ToolInput& in) {
  TRY(withFileIdentity(s));
  // The caller checked the path; opening it again by name must not follow
  // a link or wait on a pipe that replaced the file meanwhile.
  auto f = TRY(fs::OpenNoFollow(absPath, O_RDONLY | O_NONBLOCK));
  auto info = TRY(f.Stat());
  if (!info.IsRegular()) return base::PathError("read", absPath, fs::ErrNotRegular);
  return readFrom(base::Context::Background(), f, in);
}

// ---- write and edit ----

base::Result<ToolOutput> writeTool(CoreSession& s, const FileCommitFunc& commit, const ToolInput& in) {
  TRY(withFileIdentity(s));
  TRY(withRoot(s, in.Path, true, [&](const fs::ConfinedDir& root, const std::string& rel) -> base::Error {
    return commit([&]() -> base::Error {
      // Folders are made only once the commit step has passed.
      if (auto parent = fs::SplitPath(rel).first; parent != ".") TRY(root.MkdirAll(parent, fileToolDirMode));
      return writeWhole(root, rel, in.Content, in.Path);
    });
  }));
  return textResult(fmt::format("wrote {} bytes", in.Content.size()));
}

base::Result<int> editFile(const base::Context& ctx, CoreSession& s, const FileCommitFunc& commit, const ToolInput& in,
                           bool replaceAll) {
  int count = 0;
  TRY(withRoot(s, in.Path, true, [&](const fs::ConfinedDir& root, const std::string& rel) -> base::Error {
    auto f = TRY(openRegular(root, rel));
    // The size is judged before anything is read.
    if (TRY(f.Stat()).Size > editMaxBytes)
      return base::Errorf("path {} is larger than the {} byte edit limit", base::Quote(in.Path), editMaxBytes);
    std::string text;
    std::vector<char> buf(256 * 1024);
    for (;;) {
      if (ctx.Done()) return ctx.Err();
      auto n = TRY(f.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size())));
      if (n == 0) break;
      // A file that grew since its size was judged is held to the same limit.
      if (text.size() + n > static_cast<size_t>(editMaxBytes))
        return base::Errorf("path {} is larger than the {} byte edit limit", base::Quote(in.Path), editMaxBytes);
      text.append(buf.data(), n);
    }
    std::string next;
    size_t from = 0;
    for (size_t at; (at = text.find(in.OldString, from)) != std::string::npos; from = at + in.OldString.size()) {
      next.append(text, from, at - from);
      next += in.NewString;
      ++count;
    }
    next.append(text, from, std::string::npos);
    if (count == 0 || (count > 1 && !replaceAll)) return {};
    text.clear();
    text.shrink_to_fit();
    return commit([&] { return writeWhole(root, rel, next, in.Path); });
  }));
  return count;
}

base::Result<ToolOutput> editTool(const base::Context& ctx, CoreSession& s, const FileCommitFunc& commit,
                                  const ToolInput& in) {
  if (in.OldString.empty()) return base::New("edit requires old_string and new_string");
  TRY(withFileIdentity(s));
  const int count = TRY(editFile(ctx, s, commit, in, false));
  if (count == 1) return textResult("edited " + baseName(in.Path));
  return textResult(fmt::format("old_string must match exactly once; matched {} times", count), true);
}

// ---- glob and grep ----

base::Result<ToolOutput> globFiles(const base::Context& ctx, CoreSession& s, const ToolInput& in) {
  if (in.Pattern.empty()) return base::New("glob requires pattern");
  auto t = TRY(target(s, in.Path, false));
  const std::string search = base::fs::CleanPath(t.rel + "/" + in.Pattern);
  if (!isLocalPath(search)) {
    const std::string joined = base::fs::CleanPath(in.Path.empty() ? in.Pattern : in.Path + "/" + in.Pattern);
    return base::Errorf("path {} is outside the session workspace", base::Quote(joined));
  }
  if (auto err = checkFilePattern(search)) return err;
  auto root = TRY(openTarget(s, t));
  std::string text;
  // One match beyond the cap tells that there are more.
  auto matches = globRel(ctx, root, search, false, globMaxMatches + 1);
  const bool more = matches.size() > globMaxMatches;
  if (more) matches.resize(globMaxMatches);
  for (const auto& m : matches) {
    if (!text.empty()) text += '\n';
    text += t.show(m);
  }
  if (more) text += fmt::format("\n\n[The first {} matches; there are more. Narrow the pattern.]", globMaxMatches);
  return textResult(std::move(text));
}

base::Result<ToolOutput> grepFiles(const base::Context& ctx, CoreSession& s, const ToolInput& in) {
  if (in.Pattern.empty()) return base::New("grep requires pattern");
  LineSearch search(in.Pattern);
  if (!search.Ok()) return base::Errorf("invalid regular expression {}: {}", base::Quote(in.Pattern), search.Error());
  auto t = TRY(target(s, in.Path, false));
  auto root = TRY(openTarget(s, t));
  auto start = TRY(root.Stat(t.rel));  // an error at the start fails the tool
  grepper g{.ctx = ctx, .root = root, .target = t, .search = search, .glob = in.Glob};
  g.walk(t.rel, baseName(t.rel), start.IsDir());
  std::string text;
  for (const auto& h : g.hits) {
    if (!text.empty()) text += '\n';
    text += h;
  }
  auto out = textResult(std::move(text));
  out.Matches = std::move(g.matches);
  return out;
}

// ---- dispatch ----

base::Result<ToolOutput> runFileTool(const base::Context& ctx, CoreSession& s, std::string_view tool,
                                     const FileCommitFunc& commit, const ToolInput& in) {
  if (tool == "edit") return editTool(ctx, s, commit, in);
  if (tool == "write") return writeTool(s, commit, in);
  TRY(withFileIdentity(s));
  if (tool == "glob") return globFiles(ctx, s, in);
  if (tool == "read") return readTool(ctx, s, in);
  return grepFiles(ctx, s, in);
}

base::Result<ToolOutput> serveFileTool(Core& core, const base::Context& ctx, CoreSession& s, const ToolCallParams& call,
                                       const ToolInput& in) {
  auto cctx = withWriteApproval(ctx, call.Tool);
  const auto meta = s.Assignment().Metadata;
  std::string agent;
  if (auto it = meta.find("agent_session_id"); it != meta.end()) agent = it->second;
  if (auto err = checkFileAccess(core, cctx, s, agent, call.ToolCallID, call.Tool, in)) return refusalError(err);
  // A local agent's writes are serialised per its own session.
  std::string commitAgent = s.Brain() == "acp" ? s.ID() : agent;
  auto commit = writeCommit(core, cctx, s, std::move(commitAgent), call.ToolCallID, call.Tool, in);
  auto out = runFileTool(cctx, s, call.Tool, commit, in);
  // A tool that a stopped call cut short ends as cancelled; a finished write
  // and a refused commit answer as they are.
  const bool writes = call.Tool == "write" || call.Tool == "edit";
  if (cctx.Done() && base::Is(cctx.Err(), base::Canceled) && (out ? !writes : base::Is(out.error(), base::Canceled)))
    return ToolOutput{.Content = {{.Type = "text", .Text = "tool was canceled"}}, .IsError = true, .Outcome = "canceled"};
  if (out && call.Tool == "grep") reportGrepMatches(ctx, out->Matches);
  return out;
}

}  // namespace qevexecutor
