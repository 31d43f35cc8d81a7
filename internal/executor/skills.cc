// The skill installer and its strict unpacking. libarchive reads the
// archive from memory (zip through its central directory, tar only inside
// gzip); every entry is judged before anything is written, and the files
// are written here, through a confined handle on the staging folder, never
// by the library's own extraction.
#include "internal/executor/skills.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/confined_dir.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/rpc_codes.h"
#include "base/text.h"
#include "base/net/urlcheck.h"
#include "internal/executor/patterns.h"
#include "internal/executor/runner.h"
#include "internal/sysproxy/sysproxy.h"
#include "qev-executor-sdk/channel/daemon.h"
#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::executor {

namespace {

namespace fs = base::fs;

SkillInstallResult failed(std::string code, std::string text) {
  return SkillInstallResult{.State = "failed", .ErrorCode = std::move(code), .Error = std::move(text)};
}

std::string q(std::string_view s) { return base::Quote(s); }

std::string archiveError(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// Makes rel's folders below dir, each 0755 set explicitly; existing ones
// are left alone.
base::Error mkdirIn(const fs::ConfinedDir& dir, std::string_view rel) {
  if (rel.empty() || rel == ".") return {};
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view prefix = rel.substr(0, slash);
    if (base::Error err = dir.Mkdir(prefix, 0755)) {
      if (!base::Is(err, base::Errno(EEXIST))) return err;
    } else if (base::Error chmodErr = dir.Chmod(prefix, 0755)) {
      return chmodErr;
    }
    pos = slash + 1;
  }
  return {};
}

// The unpacking state of one archive.
struct SkillExtraction {
  const fs::ConfinedDir& dst;
  std::string root;
  int entries = 0;
  int64_t left = SkillUnpackMaxBytes;

  // Reads the entry's contents: bytes read, 0 at the end.
  using ReadFn = std::function<base::Result<size_t>(std::span<char>)>;

  // Kept whole: the checks of one entry read in the order the archive is refused.
  base::Error entry(const std::string& name, mode_t mode, bool folder, bool link, const ReadFn& read) {
    if (name.find('\\') != std::string::npos)
      return base::New(fmt::format("skill archive entry {} is not a relative path", q(name)));
    std::string_view n = name;
    if (n.starts_with("./")) n.remove_prefix(2);
    if (n.starts_with("/")) return base::New(fmt::format("skill archive entry {} is not a relative path", q(name)));
    std::string clean = fs::CleanPath(n);
    if (clean == "." || clean == ".." || clean.starts_with("../"))
      return base::New(fmt::format("skill archive entry {} leaves the skill directory", q(name)));
    std::vector<std::string> segs;
    for (size_t pos = 0;;) {
      size_t slash = clean.find('/', pos);
      segs.push_back(clean.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    // What a Mac adds to an archive it makes.
    if (segs.front() == "__MACOSX" || segs.back() == ".DS_Store" || segs.back().starts_with("._")) return {};
    if (++entries > SkillArchiveMaxEntries)
      return base::New(fmt::format("skill archive has more than {} entries", SkillArchiveMaxEntries));
    if (link) return base::New(fmt::format("skill archive contains a link at {}", q(name)));
    if (root.empty()) root = segs.front();
    if (segs.front() != root)
      return base::New(fmt::format("skill archive must contain exactly one top-level directory; got {} and {}",
                                   q(root), q(segs.front())));
    if (segs.size() == 1) {
      if (folder) return {};
      return base::New(fmt::format("skill archive entry {} is not inside the top-level directory", q(name)));
    }
    std::string rel = clean.substr(root.size() + 1);
    if (folder) return mkdirIn(dst, rel);
    auto [parent, _] = fs::SplitPath(rel);
    TRY(mkdirIn(dst, parent));
    const std::string target = dst.path() + "/" + rel;
    const mode_t perm = (mode & 0100) ? 0755 : 0644;
    auto file = dst.OpenFile(rel, O_WRONLY | O_CREAT | O_EXCL, perm);
    if (!file) return base::Wrap(file.error(), fmt::format("create {}", q(target)));
    int64_t copied = 0;
    base::Error writeErr;
    std::array<char, 65536> buf;
    while (copied <= left) {
      auto got = read(buf);
      if (!got) {
        writeErr = got.error();
        break;
      }
      if (*got == 0) break;
      size_t take = std::min<int64_t>(*got, left + 1 - copied);
      if (base::Error err = file->WriteAll(std::string_view(buf.data(), take))) {
        writeErr = err;
        break;
      }
      copied += static_cast<int64_t>(take);
    }
    if (!writeErr) writeErr = file->Chmod(perm);
    if (base::Error err = file->Close(); err && !writeErr) writeErr = err;
    if (writeErr) return base::Wrap(writeErr, fmt::format("write {}", q(target)));
    left -= copied;
    if (left < 0) return base::New(fmt::format("skill archive expands past {} bytes", SkillUnpackMaxBytes));
    return {};
  }
};

struct archiveReader {
  struct archive* a = archive_read_new();
  ~archiveReader() { archive_read_free(a); }
  SkillExtraction::ReadFn data() {
    return [a = a](std::span<char> buf) -> base::Result<size_t> {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n < 0) return base::New(archiveError(a));
      return static_cast<size_t>(n);
    };
  }
};

std::string entryName(struct archive_entry* e) {
  const char* name = archive_entry_pathname(e);
  if (!name) name = archive_entry_pathname_utf8(e);
  return name ? name : "";
}

// The tar letter of a special file type; 0 for a regular file, folder or link.
char specialType(mode_t type) {
  switch (type) {
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFIFO: return '6';
    case AE_IFSOCK: return 's';
    default: return 0;
  }
}

base::Error unsupported(const std::string& name, char type) {
  return base::New(fmt::format("skill archive entry {} has unsupported type {}", q(name), q(std::string(1, type))));
}

// One entry of a zip's central directory as written: its name bytes and,
// for an entry made on Unix, the mode in its external attributes.
struct zipRawEntry {
  std::string name;
  std::optional<mode_t> mode;
};

// The central directory read directly: libarchive's zip reader turns "\"
// into "/" and folds a device, FIFO or socket into a regular file, so those
// are judged on the raw records. Empty when the directory cannot be read
// (libarchive then refuses the archive itself).
std::vector<zipRawEntry> zipCentralDirectory(std::string_view z) {
  auto u16 = [&](size_t at) -> uint64_t { return uint8_t(z[at]) | uint64_t(uint8_t(z[at + 1])) << 8; };
  auto u32 = [&](size_t at) -> uint64_t { return u16(at) | u16(at + 2) << 16; };
  auto u64 = [&](size_t at) -> uint64_t { return u32(at) | u32(at + 4) << 32; };
  if (z.size() < 22) return {};
  size_t eocd = std::string_view::npos;
  for (size_t at = z.size() - 22;; --at) {
    if (u32(at) == 0x06054b50) {
      eocd = at;
      break;
    }
    if (at == 0 || z.size() - at > 22 + 65535) break;
  }
  if (eocd == std::string_view::npos) return {};
  uint64_t count = u16(eocd + 10), offset = u32(eocd + 16);
  if ((count == 0xFFFF || offset == 0xFFFFFFFF) && eocd >= 20 && u32(eocd - 20) == 0x07064b50) {
    uint64_t rec = u64(eocd - 20 + 8);
    if (rec > z.size() || z.size() - rec < 56 || u32(rec) != 0x06064b50) return {};
    count = u64(rec + 32);
    offset = u64(rec + 48);
  }
  std::vector<zipRawEntry> out;
  size_t at = offset;
  // Bounded by the archive: each record takes 46 bytes at least.
  for (uint64_t i = 0; i < count; ++i) {
    if (at > z.size() || z.size() - at < 46 || u32(at) != 0x02014b50) return {};
    size_t nameLen = u16(at + 28), extra = u16(at + 30), comment = u16(at + 32);
    if (z.size() - at - 46 < nameLen + extra + comment) return {};
    zipRawEntry e{.name = std::string(z.substr(at + 46, nameLen))};
    if ((u16(at + 4) >> 8) == 3) e.mode = static_cast<mode_t>(u32(at + 38) >> 16);
    out.push_back(std::move(e));
    at += 46 + nameLen + extra + comment;
  }
  return out;
}

base::Error extractZip(std::string_view archive, SkillExtraction& x) {
  for (const auto& raw : zipCentralDirectory(archive)) {
    if (raw.name.find('\\') != std::string::npos)
      return base::New(fmt::format("skill archive entry {} is not a relative path", q(raw.name)));
    if (char t = raw.mode ? specialType(*raw.mode & S_IFMT) : 0) return unsupported(raw.name, t);
  }
  archiveReader r;
  archive_read_support_format_zip_seekable(r.a);
  if (archive_read_open_memory(r.a, archive.data(), archive.size()) != ARCHIVE_OK)
    return base::New("read zip archive: " + archiveError(r.a));
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return base::New("read zip archive: " + archiveError(r.a));
    std::string name = entryName(e);
    mode_t type = archive_entry_filetype(e);
    // A mode naming a device, FIFO or socket is refused as tar's are.
    if (char t = specialType(type)) return unsupported(name, t);
    bool folder = name.ends_with("/") || type == AE_IFDIR;
    TRY(x.entry(name, archive_entry_perm(e), folder, type == AE_IFLNK, r.data()));
  }
}

base::Error extractTarGz(std::string_view archive, SkillExtraction& x) {
  archiveReader r;
  archive_read_support_filter_gzip(r.a);
  archive_read_support_format_tar(r.a);
  if (archive_read_open_memory(r.a, archive.data(), archive.size()) != ARCHIVE_OK)
    return base::New("open gzip stream: " + archiveError(r.a));
  for (bool first = true;; first = false) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return base::New("read tar archive: " + archiveError(r.a));
    // One gzip layer over a tar stream, nothing else.
    if (first && (archive_filter_count(r.a) != 2 || archive_filter_code(r.a, 0) != ARCHIVE_FILTER_GZIP))
      return base::New("read tar archive: not a tar archive inside one gzip stream");
    std::string name = entryName(e);
    mode_t type = archive_entry_filetype(e);
    bool hardlink = archive_entry_hardlink(e) != nullptr;
    char letter = hardlink ? '1' : type == AE_IFREG ? '0' : type == AE_IFLNK ? '2' : type == AE_IFDIR ? '5' : 0;
    if (!letter) {
      char special = specialType(type);
      return unsupported(name, special ? special : '?');
    }
    TRY(x.entry(name, archive_entry_perm(e), letter == '5', letter == '1' || letter == '2', r.data()));
  }
}

bool validID(const std::string& id) { return RE2::FullMatch(id, skillPathID()); }

// The process's HTTP client for archives: libcurl with the proxy of the
// environment, never following a redirect.
base::Result<std::shared_ptr<base::http::Transport>> archiveClient() {
  static const base::Result<std::shared_ptr<base::http::Transport>> t =
      base::http::NewCurlTransport({.Proxy = sysproxy::EnvironmentProxy()});
  if (!t) return t.error();
  return refuseRedirect(*t);
}

}  // namespace

base::json::Value ToJSON(const SkillInstallResult& r) {
  base::json::Value v = base::json::Value::object();
  v["state"] = r.State;
  if (!r.ErrorCode.empty()) v["error_code"] = r.ErrorCode;
  if (!r.Error.empty()) v["error"] = r.Error;
  return v;
}

base::Error mkdirReadable(const std::string& base, const std::string& dir) {
  std::string b = fs::CleanPath(base), d = fs::CleanPath(dir);
  std::string rel;
  if (d == b) {
    rel = ".";
  } else if (b == "/" && d.starts_with("/")) {
    rel = d.substr(1);
  } else if (d.starts_with(b + "/")) {
    rel = d.substr(b.size() + 1);
  } else {
    return base::New(fmt::format("{} is not below {}", dir, base));
  }
  auto root = TRY(fs::ConfinedDir::Open(b));
  return mkdirIn(root, rel);
}

base::Error extractSkill(std::string_view archive, const std::string& staging) {
  auto [parent, _] = fs::SplitPath(staging);
  TRY(mkdirReadable(parent, staging));
  auto dst = TRY(fs::ConfinedDir::OpenNoSymlinks(staging));
  SkillExtraction x{.dst = dst};
  if (archive.starts_with("PK")) return extractZip(archive, x);
  if (archive.starts_with("\x1f\x8b")) return extractTarGz(archive, x);
  return base::New("skill archive is neither zip nor tar.gz");
}

base::Result<std::string> SkillInstaller::dir(const SkillInstallParams& p) const {
  for (const auto& [key, value] : {std::pair<std::string_view, const std::string&>{"machine_id", p.MachineID},
                                   {"skill_id", p.SkillID},
                                   {"revision_id", p.RevisionID}}) {
    if (!validID(value)) return base::New(fmt::format("{} {} is not a path segment", key, q(value)));
  }
  return home_ + "/installations/executor/machines/" + p.MachineID + "/skills/" + p.SkillID + "/revisions/" +
         p.RevisionID;
}

base::Result<std::string> SkillInstaller::download(const base::Context& ctx, const SkillInstallParams& p) const {
  std::string base = base_;
  while (base.ends_with("/")) base.pop_back();
  std::string query = "download_token=" + qevexecutor::EscapeQueryValue(p.DownloadToken) +
                      "&expires_at=" + std::to_string(p.DownloadExpiresAt) +
                      "&revision_id=" + qevexecutor::EscapeQueryValue(p.RevisionID);
  base::http::Request req{.URL = base + "/api/v1/daemon/skills/" + qevexecutor::EscapePathSegment(p.SkillID) +
                                 "/archive?" + query};
  // The machine token goes only where a bearer may go.
  if (!http_ || base::urlcheck::CheckBearerURL(req.URL)) return base::New("skill archive request is invalid");
  req.Header.Set("Authorization", "Bearer " + (token_ ? token_() : std::string()));
  auto resp = http_->Do(ctx, std::move(req));
  if (!resp) return base::New("skill archive request failed");
  if (resp->Status != 200) return base::New(fmt::format("skill archive download: HTTP {}", resp->Status));
  std::string body;
  std::array<char, 65536> buf;
  for (;;) {
    auto n = resp->Body->Read(buf);
    if (!n) return base::New("skill archive read failed");
    if (*n == 0) break;
    body.append(buf.data(), *n);
    if (static_cast<int64_t>(body.size()) > SkillArchiveMaxBytes)
      return base::New(fmt::format("skill archive exceeds {} bytes", SkillArchiveMaxBytes));
  }
  return body;
}

SkillInstallResult SkillInstaller::Install(const base::Context& ctx, const SkillInstallParams& p) {
  std::lock_guard lk(mu_);
  return install(ctx, p);
}

SkillInstallResult SkillInstaller::install(const base::Context& ctx, const SkillInstallParams& p) {
  auto revision = dir(p);
  if (!revision) return failed("invalid_skill_path", revision.error().message());
  if (!RE2::FullMatch(p.Digest, digestPattern()) || p.DownloadToken.empty())
    return failed("invalid_offer", "skill.install requires a sha256 digest and a download token");
  const std::string marker = *revision + ".digest";
  if (auto had = fs::ReadFileNoFollow(marker, 4096); had && *had == p.Digest) {
    if (auto info = fs::Lstat(*revision); info && info->IsDir()) return SkillInstallResult{.State = "ready"};
  }
  auto archive = download(ctx, p);
  if (!archive) return failed("download_failed", archive.error().message());
  auto sum = base::crypto::Sha256(*archive);
  std::string got = base::HexEncode(base::ByteSpan(sum.data(), sum.size()));
  if ("sha256:" + got != p.Digest)
    return failed("digest_mismatch", fmt::format("skill archive digest is sha256:{}, want {}", got, p.Digest));
  auto [revisions, name] = fs::SplitPath(*revision);
  if (base::Error err = mkdirReadable(home_, revisions)) return failed("mkdir_failed", err.message());
  auto parent = fs::ConfinedDir::Open(revisions);
  if (!parent) return failed("mkdir_failed", parent.error().message());
  const std::string staging = name + ".new";
  (void)parent->RemoveAll(staging);
  auto dropStaging = [&] { (void)parent->RemoveAll(staging); };
  if (base::Error err = extractSkill(*archive, revisions + "/" + staging)) {
    dropStaging();
    return failed("extract_failed", err.message());
  }
  // The marker goes first and comes back last: it never stands beside a
  // missing, partial or different revision.
  (void)parent->Remove(name + ".digest");
  if (base::Error err = parent->RemoveAll(name)) {
    dropStaging();
    return failed("install_rename_failed", err.message());
  }
  if (base::Error err = parent->Rename(staging, name)) {
    dropStaging();
    return failed("install_rename_failed", err.message());
  }
  if (base::Error err = fs::WriteFileAtomic(marker, p.Digest, {.Mode = 0644}))
    return failed("install_marker_failed", err.message());
  return SkillInstallResult{.State = "ready"};
}

qevexecutor::Capability SkillInstaller::Capability() {
  std::weak_ptr<SkillInstaller> self = weak_from_this();
  auto handle = [self](const base::Context& ctx, const qevexecutor::Request& req) -> base::Result<base::json::Value> {
    auto installer = self.lock();
    if (!installer) return base::New("executor: skill installer is gone");
    auto invalid = [](const base::Error& err) {
      return qevexecutor::NewRPCError(base::rpc::InvalidParams, "invalid params: " + err.message());
    };
    auto v = req.Params.Parse(1 << 20);
    if (!v) return invalid(v.error());
    SkillInstallParams p;
    base::json::Fields f(*v);
    f.Get("machine_id", p.MachineID)
        .Get("skill_id", p.SkillID)
        .Get("revision_id", p.RevisionID)
        .Get("digest", p.Digest)
        .Get("download_token", p.DownloadToken)
        .Get("download_expires_at", p.DownloadExpiresAt);
    if (f.Err()) return invalid(f.Err());
    return ToJSON(installer->Install(ctx, p));
  };
  return qevexecutor::Capability{
      .Advertise = [](qevexecutor::Capabilities& caps) { caps.Skills = base::json::Value{{"install", true}}; },
      .UnscopedMethods = {{"skill.install", std::move(handle)}},
  };
}

// ---- Runner ----

base::Error Runner::installSkills() {
  auto http = archiveClient();
  if (!http) return http.error();
  skills_ = std::make_shared<SkillInstaller>(
      opts_.BaseURL,
      [secrets = opts_.Secrets] {
        auto token = takeToken(secrets);
        return token ? *token : std::string();
      },
      *http, opts_.DataDir);
  return core_->Register(skills_->Capability());
}

}  // namespace ostrel::executor
