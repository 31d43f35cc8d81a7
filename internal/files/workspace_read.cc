#include "internal/files/workspace_read.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "base/fs.h"
#include "base/net/http.h"
#include "base/text.h"
#include "internal/files/errors.h"
#include "internal/files/resolve.h"
#include "internal/files/write.h"
#include "internal/obs/redact.h"

namespace ostrel::files {

namespace {

using base::fs::CleanPath;

constexpr std::string_view msgInvalidPath = "A valid path in the session folder is required.";
constexpr std::string_view msgOutside = "The file must be in the session folder.";
constexpr std::string_view msgProtected = "This path is protected and cannot be written.";
constexpr std::string_view msgFolderChanged = "A destination folder changed or is a symbolic link.";
constexpr std::string_view msgNotRegular = "Only regular files with one hard link can be read.";
constexpr std::string_view msgChanged =
    "The file changed during the edit. Read the latest content before retrying.";

constexpr mode_t folderMode = 0700;
constexpr mode_t newFileMode = 0600;
// What a read asks of the file system at once; pieces are cut from it.
constexpr size_t readFill = 64 * 1024;

std::atomic<detail::ExamineHook> examineHook{nullptr};

void examined(std::string_view name) {
  if (auto hook = examineHook.load()) hook(name);
}

base::Error notRegular() { return failText(CodeNotRegularFile, msgNotRegular); }

// The folder part of a clean relative path ("a/b" -> "a", "b" -> ".").
std::string_view folderOf(std::string_view rel) {
  size_t i = rel.rfind('/');
  return i == std::string_view::npos ? std::string_view(".") : rel.substr(0, i);
}
std::string_view nameOf(std::string_view rel) {
  size_t i = rel.rfind('/');
  return i == std::string_view::npos ? rel : rel.substr(i + 1);
}

bool sameState(const base::fs::FileInfo& a, const base::fs::FileInfo& b) {
  return a.SameFile(b) && a.Size == b.Size && a.MTime.tv_sec == b.MTime.tv_sec &&
         a.MTime.tv_nsec == b.MTime.tv_nsec;
}

// Whether text ends in an incomplete or invalid UTF-8 sequence: its last
// character, found as a decoder reading backwards finds it, is one invalid
// byte.
bool endsInvalid(std::string_view s) {
  if (s.empty() || static_cast<unsigned char>(s.back()) < 0x80) return false;
  const long end = static_cast<long>(s.size());
  const long lim = std::max(end - 4, 0L);
  long start = end - 2;
  while (start >= lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  start = std::max(start, 0L);
  base::DecodedRune r = base::DecodeRune(s, static_cast<size_t>(start));
  if (start + static_cast<long>(r.Size) != end) return true;
  return r.Rune == base::RuneError && r.Size == 1;
}

// Cuts text back to a whole character and adds the truncation note.
void truncate(std::string& text) {
  while (endsInvalid(text)) text.pop_back();
  text.append(ReadTruncatedNote);
}

// Hands out a file's bytes as pieces: up to and including the next line
// feed, at most 4096 bytes, reading through a limit.
class pieceReader {
 public:
  pieceReader(base::fs::File& f, int64_t limit) : f_(f), left_(limit), buf_(new char[readFill]) {}

  // The next piece; empty at the end. With whole, a piece is not cut at
  // 4096 bytes but at the end of what is held: for lines that are skipped,
  // where only the bytes scanned and the line feeds count.
  base::Result<std::string_view> Next(bool whole = false) {
    for (;;) {
      const size_t avail = end_ - pos_;
      if (whole && avail > 0) {
        const void* nl = memchr(buf_.get() + pos_, '\n', avail);
        return take(nl ? static_cast<const char*>(nl) - (buf_.get() + pos_) + 1 : avail);
      }
      const size_t span = std::min(avail, ReadPieceBytes);
      if (const void* nl = memchr(buf_.get() + pos_, '\n', span)) {
        size_t n = static_cast<const char*>(nl) - (buf_.get() + pos_) + 1;
        return take(n);
      }
      if (avail >= ReadPieceBytes || eof_) return take(span);
      TRY(fill());
    }
  }

 private:
  std::string_view take(size_t n) {
    std::string_view out(buf_.get() + pos_, n);
    pos_ += n;
    return out;
  }
  base::Error fill() {
    if (pos_ > 0) {
      memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    size_t want = std::min<int64_t>(readFill - end_, left_);
    if (want == 0) {
      eof_ = true;
      return {};
    }
    auto n = f_.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf_.get()) + end_, want));
    if (!n) return n.error();
    if (*n == 0) eof_ = true;
    end_ += *n;
    left_ -= static_cast<int64_t>(*n);
    return {};
  }

  base::fs::File& f_;
  int64_t left_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

base::Result<std::string> readWindow(const base::Context& ctx, base::fs::File& f, int64_t offset, int64_t limit) {
  const int64_t first = offset > 0 ? offset : 1;
  pieceReader in(f, MaxReadScanBytes + 1);
  std::string text;
  int64_t line = 1;
  int64_t scanned = 0;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto piece = in.Next(/*whole=*/line < first);
    if (!piece) return fail(CodeTransferFailed, "The file could not be read ({}).", obs::ErrKind(piece.error()));
    if (piece->empty()) return text;
    scanned += static_cast<int64_t>(piece->size());
    if (scanned > MaxReadScanBytes) {
      if (text.empty()) return failText(CodeFileTooLarge, "The requested line was not found within the read limit.");
      truncate(text);
      return text;
    }
    if (line >= first) {
      const size_t room = MaxReadText - text.size();
      if (piece->size() > room) {
        text.append(piece->substr(0, room));
        truncate(text);
        return text;
      }
      text.append(*piece);
    }
    if (piece->back() != '\n') continue;  // the same line goes on, or the file ends
    if (limit > 0 && line >= first && line - first + 1 >= limit) return text;
    ++line;
  }
}

// A reader over bytes the caller keeps alive.
class viewReader final : public base::http::Reader {
 public:
  explicit viewReader(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_.size() - off_);
    memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t off_ = 0;
};

// Puts content in place of name below dir; the commit asks authorize between
// two checks of the context.
base::Result<int64_t> replaceWorkspaceContents(const base::Context& ctx, const base::fs::ConfinedDir& dir,
                                               std::string_view name, std::string_view content,
                                               const AuthorizeCommit& authorize) {
  viewReader body(content);
  RootWrite opts{.size = static_cast<int64_t>(content.size()),
                 .max = MaxFileBytes,
                 .mode = newFileMode,
                 .beforeRename = [&]() -> base::Error {
                   if (ctx.Done()) return ctx.Err();
                   if (authorize) {
                     if (base::Error err = authorize()) return err;
                   }
                   if (ctx.Done()) return ctx.Err();
                   return {};
                 }};
  WriteResult w = writeRootFile(ctx, dir, name, body, opts);
  if (w.err) return w.err;
  return w.bytes;
}

}  // namespace

detail::ExamineHook detail::SetExamineHookForTesting(ExamineHook hook) { return examineHook.exchange(hook); }

base::Result<std::string> workspacePath(std::string_view folder, std::string_view raw) {
  if (folder.empty() || folder.front() != '/' || raw.empty() || raw.find('\0') != std::string_view::npos)
    return failText(CodeInvalidPath, msgInvalidPath);
  std::string rel = CleanPath(raw);
  if (rel.front() == '/') {
    const std::string root = CleanPath(folder);
    if (root == "/") {
      rel.erase(0, 1);
    } else if (rel.size() > root.size() && rel.starts_with(root) && rel[root.size()] == '/') {
      rel.erase(0, root.size() + 1);
    } else {
      return failText(CodeWorkspaceBoundary, msgOutside);
    }
  }
  if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../") || rel.front() == '/')
    return failText(CodeWorkspaceBoundary, msgOutside);
  return rel;
}

base::Result<std::string> workspaceWritePath(std::string_view folder, std::string_view raw) {
  std::string rel = TRY(workspacePath(folder, raw));
  if (ProtectedRel(rel)) return failText(CodeWorkspaceBoundary, msgProtected);
  return rel;
}

base::Error workspaceReadFailure(std::string_view message, const base::Error& err) {
  std::string_view kind = obs::ErrKind(err);
  if (kind == obs::KindNotExist) return fail(CodeFileNotFound, "{} because the path was not found.", message);
  if (kind == obs::KindPermission)
    return fail(CodeFilePermission, "{} because the operating system denied access.", message);
  return fail(CodeTransferFailed, "{} ({}).", message, kind);
}

base::Result<base::fs::ConfinedDir> openWorkspaceFolder(std::string_view folder) {
  // The folder itself is followed as the system follows it; only what lies
  // below it is confined.
  std::string path(folder);
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return base::PathError("open", path, base::LastErrno());
  return base::fs::ConfinedDir::Open(resolved);
}

base::Result<base::fs::ConfinedDir> workspaceSubdir(const base::Context& ctx, const base::fs::ConfinedDir& dir,
                                                    std::string_view name, bool create) {
  auto info = dir.Lstat(name);
  if (!info && create && base::Is(info.error(), base::Errno(ENOENT))) {
    base::Error made = commitFile(ctx, [&]() -> base::Error { return dir.Mkdir(name, folderMode); });
    if (!made || base::Is(made, base::Errno(EEXIST))) {
      info = dir.Lstat(name);
    } else {
      info = std::unexpected(made);
    }
  }
  if (!info) return workspaceReadFailure("The destination folder is not available", info.error());
  if (!info->IsDir()) return failText(CodeWorkspaceBoundary, msgFolderChanged);
  examined(name);
  auto sub = dir.OpenDir(name);
  if (!sub) {
    const base::Error& err = sub.error();
    if (base::Is(err, base::fs::ErrSymlink) || base::Is(err, base::fs::ErrNotDir) ||
        base::Is(err, base::Errno(ENOENT)) || base::Is(err, base::fs::ErrEscapes))
      return failText(CodeWorkspaceBoundary, msgFolderChanged);
    return workspaceReadFailure("The destination folder is not available", err);
  }
  auto opened = sub->Lstat(".");
  if (!opened || !opened->IsDir() || !opened->SameFile(*info))
    return failText(CodeWorkspaceBoundary, msgFolderChanged);
  return std::move(*sub);
}

base::Result<base::fs::ConfinedDir> workspaceParent(const base::Context& ctx, std::string_view folder,
                                                    std::string_view dir, bool create) {
  auto top = openWorkspaceFolder(folder);
  if (!top) return fail(CodeTransferFailed, "The session folder is not available ({}).", obs::ErrKind(top.error()));
  if (dir == ".") return std::move(*top);
  base::fs::ConfinedDir cur = std::move(*top);
  size_t start = 0;
  while (start <= dir.size()) {
    size_t end = dir.find('/', start);
    if (end == std::string_view::npos) end = dir.size();
    std::string_view name = dir.substr(start, end - start);
    start = end + 1;
    // The current handle closes as the next replaces it, whatever the outcome.
    cur = TRY(workspaceSubdir(ctx, cur, name, create));
  }
  return cur;
}

base::Result<base::fs::File> openWorkspaceRead(const base::fs::ConfinedDir& dir, std::string_view rel) {
  auto before = dir.Lstat(rel);
  if (!before) return workspaceReadFailure("The file could not be read", before.error());
  if (!before->IsRegular()) return notRegular();
  examined(rel);
  // Non-blocking: a pipe swapped in after the check cannot hold the open.
  auto f = dir.OpenFile(rel, O_RDONLY | O_NONBLOCK);
  if (!f) {
    if (base::Is(f.error(), base::fs::ErrSymlink)) return notRegular();
    return workspaceReadFailure("The file could not be read", f.error());
  }
  auto after = f->Stat();
  if (!after || !after->SameFile(*before) || !after->IsRegular() || after->Nlink != 1) return notRegular();
  return std::move(*f);
}

base::Result<std::string> WorkspaceRead(const base::Context& ctx, std::string_view folder, std::string_view raw,
                                        int64_t offset, int64_t limit) {
  if (ctx.Done()) return ctx.Err();
  std::string rel = TRY(workspacePath(folder, raw));
  auto dir = openWorkspaceFolder(folder);
  if (!dir) {
    if (obs::ErrKind(dir.error()) == obs::KindPermission)
      return workspaceReadFailure("The folder could not be opened", dir.error());
    return fail(CodeTransferFailed, "The session folder is not available ({}).", obs::ErrKind(dir.error()));
  }
  base::fs::File f = TRY(openWorkspaceRead(*dir, rel));
  return readWindow(ctx, f, offset, limit);
}

base::Result<int64_t> WorkspaceWrite(const base::Context& ctx, std::string_view folder, std::string_view raw,
                                     std::string_view content, const AuthorizeCommit& authorize) {
  if (ctx.Done()) return ctx.Err();
  if (static_cast<int64_t>(content.size()) > MaxFileBytes)
    return fail(CodeFileTooLarge, "The file is larger than the {} byte limit.", MaxFileBytes);
  std::string rel = TRY(workspaceWritePath(folder, raw));
  base::fs::ConfinedDir dir = TRY(workspaceParent(ctx, folder, folderOf(rel), /*create=*/true));
  return replaceWorkspaceContents(ctx, dir, nameOf(rel), content, authorize);
}

base::Result<int64_t> WorkspaceEdit(const base::Context& ctx, std::string_view folder, std::string_view raw,
                                    std::string_view oldText, std::string_view newText,
                                    const AuthorizeCommit& authorize) {
  if (ctx.Done()) return ctx.Err();
  if (oldText.empty()) return failText(CodeEditMatch, "old_string must not be empty");
  std::string rel = TRY(workspaceWritePath(folder, raw));
  base::fs::ConfinedDir dir = TRY(workspaceParent(ctx, folder, folderOf(rel), /*create=*/false));
  const std::string_view name = nameOf(rel);
  base::fs::File f = TRY(openWorkspaceRead(dir, name));
  auto before = f.Stat();
  if (!before) return fail(CodeTransferFailed, "The file could not be checked ({}).", obs::ErrKind(before.error()));
  auto tooLarge = [] { return fail(CodeFileTooLarge, "The file is larger than the {} byte edit limit.", MaxEditBytes); };
  if (before->Size > MaxEditBytes) return tooLarge();
  auto data = f.ReadAll(static_cast<size_t>(MaxEditBytes));
  if (!data) {
    if (base::Is(data.error(), base::fs::ErrTooLarge)) return tooLarge();
    return fail(CodeTransferFailed, "The file could not be read ({}).", obs::ErrKind(data.error()));
  }
  int64_t count = 0;
  size_t at = std::string::npos;
  for (size_t pos = 0; pos + oldText.size() <= data->size();) {
    const void* hit = memmem(data->data() + pos, data->size() - pos, oldText.data(), oldText.size());
    if (!hit) break;
    size_t found = static_cast<const char*>(hit) - data->data();
    if (count++ == 0) at = found;
    pos = found + oldText.size();
  }
  if (count != 1) return fail(CodeEditMatch, "old_string must match exactly once; matched {} times", count);
  if (static_cast<int64_t>(data->size() - oldText.size() + newText.size()) > MaxEditBytes) return tooLarge();
  std::string updated;
  updated.reserve(data->size() - oldText.size() + newText.size());
  updated.append(*data, 0, at).append(newText).append(*data, at + oldText.size());
  data->clear();
  data->shrink_to_fit();
  const base::fs::FileInfo state = *before;
  auto checked = [&]() -> base::Error {
    if (authorize) {
      if (base::Error err = authorize()) return err;
    }
    auto now = dir.Lstat(name);
    if (!now || !sameState(*now, state)) return failText(CodeFileChanged, msgChanged);
    return {};
  };
  return replaceWorkspaceContents(ctx, dir, name, updated, checked);
}

}  // namespace ostrel::files
