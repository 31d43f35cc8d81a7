#include "internal/files/write.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/cleanup.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "internal/obs/redact.h"

namespace ostrel::files {

namespace {

// The guard's slot in a context; its type is the key, so nothing outside
// this file can read or replace it.
struct commitSlot {
  CommitGuard guard;
};

constexpr size_t copyBuffer = 256 * 1024;

std::string parentOf(std::string_view rel) {
  size_t i = rel.rfind('/');
  return i == std::string_view::npos ? std::string() : std::string(rel.substr(0, i));
}

// The process's file-creation mask, read without changing it (umask(2)
// would, for every thread at once). Unreadable: the narrowest sensible one.
mode_t currentUmask() {
  auto status = base::fs::ReadFile("/proc/self/status", 64 * 1024);
  if (!status) return 077;
  size_t at = status->find("\nUmask:");
  if (at == std::string::npos) return 077;
  mode_t m = 0;
  size_t i = at + 7;
  while (i < status->size() && ((*status)[i] == ' ' || (*status)[i] == '\t')) ++i;
  size_t digits = 0;
  for (; i < status->size() && (*status)[i] >= '0' && (*status)[i] <= '7'; ++i, ++digits) m = m * 8 + ((*status)[i] - '0');
  return digits ? (m & 0777) : 077;
}

}  // namespace

base::Context WithCommit(const base::Context& ctx, CommitGuard guard) {
  return base::WithValue(ctx, commitSlot{std::move(guard)});
}

base::Error commitFile(const base::Context& ctx, const CommitAction& action) {
  if (ctx.Done()) return ctx.Err();
  if (const commitSlot* slot = ctx.Value<commitSlot>(); slot && slot->guard) return slot->guard(ctx, action);
  return action();
}

base::Result<ExistingFile> existingPerm(const base::fs::ConfinedDir& dir, std::string_view rel) {
  auto info = dir.Lstat(rel);
  if (!info) {
    if (base::Is(info.error(), base::Errno(ENOENT))) return ExistingFile{};
    return fail(CodeTransferFailed, "The destination could not be checked ({}).", obs::ErrKind(info.error()));
  }
  if (!info->IsRegular())
    return failText(CodeNotRegularFile,
                    "The destination is a link, folder or special file. Only regular files can be replaced.");
  return ExistingFile{.perm = static_cast<mode_t>(info->Mode & 0777), .existed = true};
}

base::Error makeFolders(const base::Context& ctx, const base::fs::ConfinedDir& dir, std::string_view relFolder) {
  return commitFile(ctx, [&]() -> base::Error {
    std::string prefix;
    size_t start = 0;
    while (start <= relFolder.size()) {
      size_t end = relFolder.find('/', start);
      if (end == std::string_view::npos) end = relFolder.size();
      std::string_view part = relFolder.substr(start, end - start);
      start = end + 1;
      if (part.empty() || part == ".") continue;
      prefix = prefix.empty() ? std::string(part) : prefix + "/" + std::string(part);
      if (base::Error err = dir.Mkdir(prefix, 0777); err && !base::Is(err, base::Errno(EEXIST))) return err;
    }
    return {};
  });
}

WriteResult writeRootFile(const base::Context& ctx, const base::fs::ConfinedDir& dir, std::string_view rel,
                          base::http::Reader& body, const RootWrite& opts) {
  WriteResult out;
  auto before = existingPerm(dir, rel);
  if (!before) {
    out.err = before.error();
    return out;
  }
  auto hex = base::crypto::RandomHex(8);
  if (!hex) {
    out.err = failText(CodeTransferFailed, "No random numbers are available.");
    return out;
  }
  std::string folder = parentOf(rel);
  std::string tmpName = ".ostrel-" + *hex + ".tmp";
  std::string tmpRel = folder.empty() ? tmpName : folder + "/" + tmpName;
  // Private while it fills: the new content is not readable under the old
  // or the requested mode until it is complete and about to be renamed.
  auto created = dir.OpenFile(tmpRel, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!created) {
    out.err = fail(CodeTransferFailed, "The file could not be written ({}).", obs::ErrKind(created.error()));
    return out;
  }
  base::fs::File tmpFile = std::move(*created);
  // The temporary file goes unless the write succeeded.
  base::Cleanup removeTemp([&] {
    if (tmpFile.valid()) (void)tmpFile.Close();
    (void)dir.Remove(tmpRel);
  });

  base::crypto::Sha256Hasher hash;
  auto buf = std::make_unique<char[]>(copyBuffer);
  const int64_t limit = opts.max + 1;
  while (out.bytes < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(copyBuffer, limit - out.bytes));
    auto n = body.Read(std::span<char>(buf.get(), want));
    if (!n) {
      out.err = fail(CodeTransferFailed, "The transfer broke off ({}).", obs::ErrKind(n.error()));
      return out;
    }
    if (*n == 0) break;
    std::string_view chunk(buf.get(), *n);
    if (base::Error err = tmpFile.WriteAll(chunk)) {
      out.err = fail(CodeTransferFailed, "The transfer broke off ({}).", obs::ErrKind(err));
      return out;
    }
    hash.Update(chunk);
    out.bytes += static_cast<int64_t>(*n);
  }
  if (out.bytes > opts.max) {
    out.err = fail(CodeFileTooLarge, "The file is larger than the {} byte limit.", opts.max);
    return out;
  }
  if (opts.size >= 0 && opts.size != out.bytes) {
    out.err = failText(CodeTransferFailed, "The file was cut short.");
    return out;
  }
  auto sum = hash.Final();
  std::string digest = "sha256:" + base::HexEncode(base::ByteSpan(sum.data(), sum.size()));
  if (!opts.digest.empty() && opts.digest != digest) {
    out.err = failText(CodeDigestMismatch, "The downloaded file does not match its digest.");
    return out;
  }
  {
    mode_t finalMode = before->existed ? before->perm : static_cast<mode_t>(opts.mode & 0777 & ~currentUmask());
    if (base::Error err = tmpFile.Chmod(finalMode)) {
      out.err = fail(CodeTransferFailed, "The file mode could not be kept ({}).", obs::ErrKind(err));
      return out;
    }
  }
  base::Error err = tmpFile.Sync();
  if (!err) err = tmpFile.Close();
  if (err) {
    out.err = fail(CodeTransferFailed, "The file could not be written ({}).", obs::ErrKind(err));
    return out;
  }
  out.err = commitFile(ctx, [&]() -> base::Error {
    if (opts.beforeRename) {
      if (base::Error e = opts.beforeRename()) return e;
    }
    if (auto again = existingPerm(dir, rel); !again) return again.error();
    if (base::Error e = dir.Rename(tmpRel, rel))
      return fail(CodeTransferFailed, "The file could not be put in place ({}).", obs::ErrKind(e));
    removeTemp.Cancel();
    // The new name is durable once its folder is; a failure here cannot
    // undo the rename, so it is not reported as a failed write.
    if (auto d = dir.OpenFile(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY)) (void)d->Sync();
    return {};
  });
  if (out.err) return out;
  out.digest = std::move(digest);
  return out;
}

}  // namespace ostrel::files
