// Unpacking an update's zip on a computer without ditto.
//
// libarchive is opened the first time a zip is unpacked (the executor's
// forwarders lack the link calls), so the program does not map it at every
// start. Every entry is written beneath the unpack folder through a handle
// that refuses links on the way, so an entry cannot write through a link
// another entry made.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/confined_dir.h"
#include "base/lazy_library.h"
#include "internal/install/unzip.h"

namespace ostrel::install {

namespace {

struct zipApi {
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_support_format_zip_seekable) support_zip = nullptr;
  decltype(&::archive_read_open_filename) open_filename = nullptr;
  decltype(&::archive_read_next_header) next_header = nullptr;
  decltype(&::archive_read_data) read_data = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_entry_filetype) filetype = nullptr;
  decltype(&::archive_entry_pathname) pathname = nullptr;
  decltype(&::archive_entry_perm) perm = nullptr;
  decltype(&::archive_entry_symlink) symlink = nullptr;
  decltype(&::archive_entry_hardlink) hardlink = nullptr;
  bool ok = false;
};

const zipApi& zipLib() {
  static const zipApi a = [] {
    zipApi z;
    void* lib = base::lazylib::Open("libarchive.so.13");
    if (!lib) return z;
    using base::lazylib::Bind;
    z.ok = Bind(lib, "archive_read_new", z.read_new) && Bind(lib, "archive_read_free", z.read_free) &&
           Bind(lib, "archive_read_support_format_zip_seekable", z.support_zip) &&
           Bind(lib, "archive_read_open_filename", z.open_filename) &&
           Bind(lib, "archive_read_next_header", z.next_header) && Bind(lib, "archive_read_data", z.read_data) &&
           Bind(lib, "archive_error_string", z.error_string) && Bind(lib, "archive_entry_filetype", z.filetype) &&
           Bind(lib, "archive_entry_pathname", z.pathname) && Bind(lib, "archive_entry_perm", z.perm) &&
           Bind(lib, "archive_entry_symlink", z.symlink) && Bind(lib, "archive_entry_hardlink", z.hardlink);
    return z;
  }();
  return a;
}

// A relative name that stays beneath the folder: no leading "/", no ".."
// element, nothing empty once cleaned. Folders' trailing "/" is dropped.
std::optional<std::string> entryPath(std::string_view name) {
  while (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty() || name.starts_with('/') || name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out;
  size_t at = 0;
  while (at <= name.size()) {
    size_t slash = name.find('/', at);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view el = name.substr(at, slash - at);
    at = slash + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += el;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A link's target may only name something at or beneath the link's own
// folder: no absolute target and no ".." element. Checking each target's
// depth alone is not enough, since a ".." taken after another link climbs
// from wherever that link led (a -> ., b -> a/.., c -> b/.. walks out), and
// a link that only descends cannot lead out however links chain.
bool linkStaysInside(std::string_view target) {
  if (target.empty() || target.starts_with('/') || target.find('\0') != std::string_view::npos) return false;
  size_t at = 0;
  while (at <= target.size()) {
    size_t slash = target.find('/', at);
    if (slash == std::string_view::npos) slash = target.size();
    if (target.substr(at, slash - at) == "..") return false;
    at = slash + 1;
  }
  return true;
}

struct reader {
  struct archive* a;
  ~reader() {
    if (a) zipLib().read_free(a);
  }
};

base::Error parentOf(const base::fs::ConfinedDir& root, const std::string& rel, base::fs::ConfinedDir& out,
                     std::string& name) {
  auto slash = rel.rfind('/');
  std::string dir = slash == std::string::npos ? "." : rel.substr(0, slash);
  name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (dir != ".") TRY(root.MkdirAll(dir, 0755));
  out = TRY(root.OpenDir(dir));
  return {};
}

}  // namespace

base::Error Unzip(const std::string& zip, const std::string& dir, const UnzipLimits& limits) {
  const zipApi& z = zipLib();
  if (!z.ok) return base::New("unzip: libarchive cannot be loaded");
  auto root = TRY(base::fs::ConfinedDir::OpenNoSymlinks(dir));
  struct stat zst{};
  if (::stat(zip.c_str(), &zst) != 0) return base::PathError("stat", zip, base::Errno(errno));
  const uint64_t zipSize = zst.st_size > 0 ? static_cast<uint64_t>(zst.st_size) : 0;
  uint64_t allowed = std::max(limits.RatioFloor, zipSize > limits.MaxBytes / std::max<uint64_t>(limits.MaxRatio, 1)
                                                     ? limits.MaxBytes
                                                     : zipSize * limits.MaxRatio);
  allowed = std::min(allowed, limits.MaxBytes);
  uint64_t written = 0;
  uint64_t entries = 0;
  reader r{z.read_new()};
  if (!r.a) return base::New("unzip: no reader");
  z.support_zip(r.a);
  if (z.open_filename(r.a, zip.c_str(), 1 << 16) != ARCHIVE_OK)
    return base::New(fmt::format("unzip: {}", z.error_string(r.a) ? z.error_string(r.a) : "cannot open"));
  struct archive_entry* ent = nullptr;
  std::string buf(1 << 16, '\0');
  for (;;) {
    int rc = z.next_header(r.a, &ent);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return base::New(fmt::format("unzip: {}", z.error_string(r.a) ? z.error_string(r.a) : "bad entry"));
    if (++entries > limits.MaxEntries) return base::Wrap(ErrUnzipTooLarge, "too many entries");
    const char* raw = z.pathname(ent);
    auto rel = entryPath(raw ? raw : "");
    if (!rel) return base::New(fmt::format("unzip: entry {} leaves the folder", raw ? raw : ""));
    if (const char* hl = z.hardlink(ent); hl && *hl) return base::New("unzip: hard links are not taken");
    mode_t type = z.filetype(ent);
    mode_t perm = z.perm(ent) & 0755;
    if (type == AE_IFDIR) {
      TRY(root.MkdirAll(*rel, 0755));
      continue;
    }
    base::fs::ConfinedDir parent;
    std::string name;
    TRY(parentOf(root, *rel, parent, name));
    if (type == AE_IFLNK) {
      const char* target = z.symlink(ent);
      if (!target || !linkStaysInside(target)) return base::Wrap(ErrUnzipLink, *rel);
      if (::symlinkat(target, parent.fd(), name.c_str()) != 0)
        return base::PathError("symlink", dir + "/" + *rel, base::Errno(errno));
      continue;
    }
    if (type != AE_IFREG) return base::New(fmt::format("unzip: entry {} is not a file, folder or link", *rel));
    auto f = TRY(parent.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600));
    for (;;) {
      la_ssize_t n = z.read_data(r.a, buf.data(), buf.size());
      if (n < 0) return base::New(fmt::format("unzip: {}", z.error_string(r.a) ? z.error_string(r.a) : "read"));
      if (n == 0) break;
      written += static_cast<uint64_t>(n);
      if (written > allowed) return base::Wrap(ErrUnzipTooLarge, *rel);
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      while (!chunk.empty()) {
        ssize_t w = ::write(f.fd(), chunk.data(), chunk.size());
        if (w < 0) {
          if (errno == EINTR) continue;
          return base::PathError("write", dir + "/" + *rel, base::Errno(errno));
        }
        chunk.remove_prefix(static_cast<size_t>(w));
      }
    }
    TRY(f.Chmod(perm ? perm : 0644));
    TRY(f.Close());
  }
  return {};
}

}  // namespace ostrel::install
