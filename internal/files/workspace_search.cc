#include "internal/files/workspace_search.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/confined_dir.h"
#include "base/fs.h"
#include "internal/files/errors.h"
#include "internal/files/workspace_read.h"
#include "internal/obs/redact.h"
#include "qev-executor-sdk/core/file_pattern.h"
#include "qev-executor-sdk/core/line_search.h"

namespace ostrel::files {

namespace {

using base::fs::CleanPath;
using DirEntry = base::fs::ConfinedDir::DirEntry;

// Stops the walk once a bound is reached; never shown.
const base::Error errSearchLimit = base::New("workspace search result or scan limit reached");
// A folder's contents are passed over.
const base::Error errSkipDir = base::New("skip this folder");

// grep reads this much at once; it holds more than the longest line taken.
constexpr size_t grepBuffer = 256 * 1024;
static_assert(grepBuffer > MaxSearchLine + 1);

std::vector<std::string_view> splitParts(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) {
      out.push_back(p.substr(start));
      return out;
    }
    out.push_back(p.substr(start, end - start));
    start = end + 1;
  }
}

std::string_view lastPart(std::string_view p) {
  size_t i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

bool nameMatches(std::string_view pattern, std::string_view name) {
  auto m = qevexecutor::matchFilePattern(pattern, name);
  return m && *m;
}

// Whether the path parts match the pattern parts, "**" standing for zero or
// more whole parts: one pass per pattern part over the positions reached.
bool globPathMatches(const std::vector<std::string>& pattern, const std::vector<std::string_view>& parts) {
  const size_t n = parts.size();
  std::vector<char> at(n + 1, 0);
  at[0] = 1;
  for (const std::string& p : pattern) {
    if (p == "**") {
      for (size_t k = 1; k <= n; ++k)
        if (at[k - 1]) at[k] = 1;
      continue;
    }
    bool any = false;
    for (size_t k = n; k >= 1; --k) {
      at[k] = at[k - 1] && nameMatches(p, parts[k - 1]);
      any = any || at[k];
    }
    at[0] = 0;
    if (!any) return false;
  }
  return at[n] != 0;
}

class workspaceSearch {
 public:
  workspaceSearch(const base::Context& ctx, const base::fs::ConfinedDir& dir, const SearchInput& in)
      : ctx_(ctx), dir_(dir), in_(in) {}

  base::Error prepare() {
    if (in_.Tool == "glob") {
      const std::string clean = CleanPath(in_.Pattern);
      if (in_.Pattern.empty() || clean.front() == '/' || clean == ".." || clean.starts_with("../"))
        return failText(CodeInvalidPath, "Use a glob pattern relative to the search folder.");
      for (std::string_view part : splitParts(in_.Pattern)) {
        if (part == "..") return failText(CodeInvalidPath, "The glob pattern must stay in the search folder.");
        if (qevexecutor::checkFilePattern(part)) return failText(CodeSearchPattern, "The glob pattern is invalid.");
        deep_ = deep_ || part == "**";
        glob_.emplace_back(part);
      }
      return {};
    }
    if (in_.Tool == "grep") {
      if (!in_.Pattern.empty()) search_ = std::make_unique<qevexecutor::LineSearch>(in_.Pattern);
      if (!search_ || !search_->Ok()) return failText(CodeSearchPattern, "Use a valid, nonempty regular expression.");
      if (!in_.Glob.empty() && qevexecutor::checkFilePattern(in_.Glob))
        return failText(CodeSearchPattern, "The filename filter is invalid.");
      return {};
    }
    if (in_.Tool == "list_files") return {};
    return failText(CodeSearchPattern, "The file search operation is unavailable.");
  }

  // Depth first from start, each folder's entries in byte order of their
  // names, a folder before its contents; links are entries, never followed.
  base::Error walk(const std::string& start) {
    struct frame {
      std::string path;
      std::vector<DirEntry> entries;
      size_t next = 0;
    };
    std::vector<frame> stack;
    auto enter = [&](const std::string& path, const DirEntry* d, const base::Error& examineErr) -> base::Error {
      base::Error err = visit(path, d, examineErr);
      if (err || !d || !d->IsDir()) return base::Is(err, errSkipDir) ? base::Error() : err;
      auto list = readDir(path);
      if (!list) {
        err = visit(path, d, list.error());
        return base::Is(err, errSkipDir) ? base::Error() : err;
      }
      stack.push_back(frame{.path = path, .entries = std::move(*list)});
      return {};
    };
    auto root = dir_.Lstat(start);
    std::optional<DirEntry> rootEntry;
    if (root) rootEntry = DirEntry{.Name = std::string(lastPart(start)), .Type = root->Mode & S_IFMT};
    if (base::Error err = enter(start, rootEntry ? &*rootEntry : nullptr, root ? base::Error() : root.error()))
      return err;
    while (!stack.empty()) {
      frame& top = stack.back();
      if (top.next == top.entries.size()) {
        stack.pop_back();
        continue;
      }
      DirEntry e = std::move(top.entries[top.next++]);
      std::string child = top.path == "." ? e.Name : top.path + "/" + e.Name;
      if (base::Error err = enter(child, &e, {})) return err;
    }
    return {};
  }

  const std::string& output() const { return output_; }

 private:
  base::Result<std::vector<DirEntry>> readDir(const std::string& path) {
    if (path == ".") return dir_.ReadDirSorted(".");
    // Opened without following a final link: a folder swapped for a link
    // since it was listed is not entered.
    auto sub = TRY(dir_.OpenDir(path));
    return sub.ReadDirSorted(".");
  }

  base::Error visit(const std::string& path, const DirEntry* d, const base::Error& err) {
    if (ctx_.Done()) return ctx_.Err();
    if (++entries_ > MaxSearchEntries) return errSearchLimit;
    if (err || !d) {
      if (path == "." || entries_ == 1) return workspaceReadFailure("The search path could not be opened", err);
      return {};
    }
    if (in_.Tool == "glob") {
      if (path == ".") return {};
      std::vector<std::string_view> parts = splitParts(path);
      if (globPathMatches(glob_, parts)) TRY(add(display(path)));
      if (d->IsDir() && !deep_ && parts.size() >= glob_.size()) return errSkipDir;
      return {};
    }
    if (in_.Tool == "grep") {
      if (!d->IsRegular()) return {};
      if (!in_.Glob.empty() && !nameMatches(in_.Glob, lastPart(path))) return {};
      return grepFile(path, entries_ == 1);
    }
    // list_files: the start's own entries only.
    if (path == ".") return {};
    if (d->IsDir()) {
      TRY(add(std::string(lastPart(path)) + "/"));
      return errSkipDir;
    }
    return add(std::string(lastPart(path)));
  }

  // The entry as the agent would write it: the agent's own text for the
  // first entry, else the agent's path joined with the entry's.
  std::string display(const std::string& path) const {
    if (entries_ == 1 && path != ".") return in_.Path;
    if (in_.Path.empty()) return CleanPath(path);
    return CleanPath(in_.Path + "/" + path);
  }

  base::Error add(std::string_view line) {
    if (line.size() + output_.size() + 1 > MaxSearchText) return errSearchLimit;
    output_.append(line);
    output_.push_back('\n');
    return {};
  }

  // Searches the lines of [p, e) (complete lines, or the unfinished last
  // line of a file); lineNo is the number of the first and afterwards that of
  // the line after them.
  base::Error searchLines(const std::string& shown, const char* p, const char* e, int64_t& lineNo) {
    if (ctx_.Done()) return ctx_.Err();
    base::Error err;
    lineNo = search_->Search(p, e, lineNo, [&](int64_t n, std::string_view text) {
      std::string hit = shown;
      hit.push_back(':');
      hit.append(std::to_string(n));
      hit.push_back(':');
      hit.append(text);
      err = add(hit);
      return !err;
    });
    return err;
  }

  // Where in [p, e) (complete lines) the first line longer than the limit
  // begins, or e.
  static const char* firstLongLine(const char* p, const char* e) {
    while (p < e) {
      size_t w = std::min<size_t>(MaxSearchLine + 1, e - p);
      const void* nl = memrchr(p, '\n', w);
      if (!nl) return p;
      p = static_cast<const char*>(nl) + 1;
    }
    return e;
  }

  // Kept whole: one buffer loop whose read position, line number and budget every branch shares.
  base::Error grepFile(const std::string& path, bool named) {
    if (scan_ <= 0) return errSearchLimit;
    auto f = openWorkspaceRead(dir_, path);
    if (!f) return named ? f.error() : base::Error();
    const std::string shown = display(path);

    if (!buf_) buf_.reset(new char[grepBuffer]);
    char* const buf = buf_.get();
    size_t pos = 0, end = 0;
    int64_t left = scan_;
    int64_t lineNo = 1;
    bool eof = false;
    base::Error stopped;  // a line over the limit or a read failure
    for (;;) {
      if (!eof) {
        if (pos > 0) {
          memmove(buf, buf + pos, end - pos);
          end -= pos;
          pos = 0;
        }
        // Never full here: what is held is less than one whole line.
        size_t want = std::min<int64_t>(grepBuffer - end, left);
        if (want == 0) {
          eof = true;
        } else {
          auto n = f->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf) + end, want));
          if (!n) {
            stopped = n.error();
            break;
          }
          if (*n == 0) eof = true;
          end += *n;
          left -= static_cast<int64_t>(*n);
        }
      }
      const char* p = buf + pos;
      const char* e = buf + end;
      const void* lastNL = memrchr(p, '\n', e - p);
      if (lastNL) {
        const char* complete = static_cast<const char*>(lastNL) + 1;
        const char* longAt = firstLongLine(p, complete);
        TRY(searchLines(shown, p, longAt, lineNo));
        if (longAt != complete) {
          stopped = base::Errno(EOVERFLOW);
          break;
        }
        pos = complete - buf;
        continue;
      }
      // No line feed in what is held: one line, unfinished.
      if (static_cast<size_t>(e - p) > MaxSearchLine) {
        stopped = base::Errno(EOVERFLOW);
        break;
      }
      if (eof) {
        if (p < e) TRY(searchLines(shown, p, e, lineNo));
        break;
      }
    }
    scan_ = left;
    if (scan_ <= 0) return errSearchLimit;
    if (named && stopped) return workspaceReadFailure("The file could not be searched", stopped);
    return {};
  }

  const base::Context& ctx_;
  const base::fs::ConfinedDir& dir_;
  const SearchInput& in_;
  std::vector<std::string> glob_;
  bool deep_ = false;  // the path pattern has a "**" part
  std::unique_ptr<qevexecutor::LineSearch> search_;
  std::unique_ptr<char[]> buf_;  // grep's read buffer, shared by all files
  std::string output_;
  int64_t entries_ = 0;
  int64_t scan_ = MaxSearchScanBytes;
};

// The handle the walk starts below, and the name it starts at.
struct searchRoot {
  base::fs::ConfinedDir dir;
  std::string start;
};

base::Result<searchRoot> openSearchRoot(const base::Context& ctx, std::string_view folder, const std::string& root,
                                        const SearchInput& in) {
  if (in.Tool == "grep" && root != ".") {
    size_t slash = root.rfind('/');
    std::string_view parent = slash == std::string::npos ? std::string_view(".") : std::string_view(root).substr(0, slash);
    std::string name = slash == std::string::npos ? root : root.substr(slash + 1);
    base::fs::ConfinedDir dir = TRY(workspaceParent(ctx, folder, parent, /*create=*/false));
    if (auto info = dir.Lstat(name); info && info->IsRegular()) return searchRoot{std::move(dir), std::move(name)};
  }
  base::fs::ConfinedDir dir = TRY(workspaceParent(ctx, folder, root, /*create=*/false));
  return searchRoot{std::move(dir), "."};
}

}  // namespace

base::Result<std::string> WorkspaceSearch(const base::Context& ctx, std::string_view folder, std::string_view raw,
                                          const SearchInput& in) {
  std::string root = ".";
  if (!raw.empty() && raw != ".") root = TRY(workspacePath(folder, raw));
  searchRoot r = TRY(openSearchRoot(ctx, folder, root, in));
  workspaceSearch s(ctx, r.dir, in);
  TRY(s.prepare());
  base::Error err = s.walk(r.start);
  if (base::Is(err, errSearchLimit)) return s.output() + std::string(SearchLimitNote);
  if (err) return err;
  std::string out = s.output();
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace ostrel::files
