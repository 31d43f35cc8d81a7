#include "internal/files/transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <vector>

#include "base/cleanup.h"
#include "base/confined_dir.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/files/write.h"
#include "internal/obs/redact.h"
#include "qev-executor-sdk/channel/daemon.h"

namespace ostrel::files {

struct Transferer::Record {
  std::string dir;
  bool zoneSet = false;
  Zone zone = ZoneOutside;
  bool prot = false;
  std::string kind;
  std::string path;  // obs::Ref of Abs
  std::string session;
  int status = 0;
  int64_t bytes = 0;
};

namespace {

constexpr std::string_view msgReadOnlyUploads = "Session attachments are read-only (workspace_read_only).";
constexpr std::string_view msgReadOnlyRoot = "The session folder is read-only (workspace_read_only).";

bool is2xx(int status) { return status >= 200 && status < 300; }

std::string lastElement(std::string_view rel) {
  size_t i = rel.rfind('/');
  return std::string(i == std::string_view::npos ? rel : rel.substr(i + 1));
}

// The media type of a Content-Type value: before any ";", trimmed.
std::string_view mediaType(std::string_view v) {
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The declared length, or -1 when absent or not a plain number. A number
// past the signed 64-bit range reads as the largest one: over every limit.
int64_t contentLength(const base::http::Headers& h) {
  auto v = h.Find("Content-Length");
  if (!v || v->empty()) return -1;
  constexpr int64_t most = std::numeric_limits<int64_t>::max();
  int64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return -1;
    int digit = c - '0';
    n = n > (most - digit) / 10 ? most : n * 10 + digit;
  }
  return n;
}

// Exactly size bytes of an open file from its start, hashed on the way. A
// file that ends sooner ends the body early, which the transport refuses.
class hashingReader final : public base::http::Reader {
 public:
  hashingReader(int fd, int64_t size, base::crypto::Sha256Hasher& hash) : fd_(fd), left_(size), hash_(hash) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (left_ <= 0) return size_t{0};
    if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    for (;;) {
      ssize_t n = ::pread(fd_, buf.data(), buf.size(), off_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::LastErrno();
      hash_.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
      off_ += n;
      left_ -= n;
      return static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  int64_t left_;
  off_t off_ = 0;
  base::crypto::Sha256Hasher& hash_;
};

std::string digestOf(base::crypto::Sha256Hasher& h) {
  auto sum = h.Final();
  return "sha256:" + base::HexEncode(base::ByteSpan(sum.data(), sum.size()));
}

// Creates the missing folders of path with 0700: the part that exists is
// taken as it is, and what is made below it never passes through a link.
base::Error makeOutputs(const std::string& path) {
  Realized r = realize(path);
  if (!r.ok) return base::fs::ErrSymlink;
  if (r.rest.empty()) return {};
  auto dir = TRY(base::fs::ConfinedDir::OpenNoSymlinks(r.existing));
  std::string prefix;
  size_t start = 0;
  while (start <= r.rest.size()) {
    size_t end = r.rest.find('/', start);
    if (end == std::string::npos) end = r.rest.size();
    prefix = r.rest.substr(0, end);
    start = end + 1;
    if (base::Error err = dir.Mkdir(prefix, 0700); err && !base::Is(err, base::Errno(EEXIST))) return err;
  }
  return {};
}

}  // namespace

// ---- Admission through the service's Admitter ----

base::Result<admission::Session> AdmissionAdmitter::Admit(const base::Context& ctx, admission::Kind kind,
                                                          const qevexecutor::ProcessContext& pc) {
  admission::ProcessContext apc{.SessionID = pc.SessionID,
                                .ProcessID = pc.ProcessID,
                                .AgentSessionID = pc.AgentSessionID,
                                .Meta = pc.Metadata ? admission::Metadata(pc.Metadata->begin(), pc.Metadata->end())
                                                    : admission::Metadata()};
  return a_->Admit(ctx, kind, apc);
}

base::Error AdmissionAdmitter::Escalate(const base::Context& ctx, const admission::Session& s,
                                        const admission::Escalation& e) {
  return a_->Escalate(ctx, &s, e);
}

// ---- Transferer ----

Transferer::Transferer(Options o, DaemonClient client)
    : o_(std::move(o)), client_(std::move(client)), log_(o_.Log ? *o_.Log : obs::Logger()) {}

base::Result<std::unique_ptr<Transferer>> Transferer::New(Options o) {
  if (!o.Admission || !o.Files || !o.Token) return ErrOptions;
  if (!o.Home.starts_with("/")) return ErrHome;
  // SecureEndpoint: parseable, "http" or "https" in any case, a host, and
  // plain http only to this computer (the token is a bearer credential).
  if (!qevexecutor::SecureEndpoint(o.BaseURL)) return ErrBaseURL;
  std::string base = o.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto http = TRY(newHTTPClient(o.HTTP));
  DaemonClient client(std::move(base), o.Token, std::move(http));
  return std::unique_ptr<Transferer>(new Transferer(std::move(o), std::move(client)));
}

qevexecutor::FileTransferOutcome Transferer::TransferFile(const base::Context&, const std::string&,
                                                          const qevexecutor::ProcessFileTransfer&) {
  base::Error err = failText(CodeSessionRejected, "A file transfer needs an agent session.");
  qevexecutor::FileTransferResult res;
  res.Err = qevexecutor::FileTransferError{.Code = std::string(CodeSessionRejected), .Error = err.message()};
  return {std::move(res), err};
}

qevexecutor::FileTransferOutcome Transferer::TransferSessionFile(const base::Context& ctx,
                                                                 const qevexecutor::ProcessContext& pc,
                                                                 const qevexecutor::ProcessFileTransfer& t) {
  inflight_.fetch_add(1);
  base::Cleanup left([this] { inflight_.fetch_sub(1); });
  auto start = base::RealClock().Now();

  Record rec;
  // The direction comes from the caller: only the two known words reach the log.
  rec.dir = t.Direction == "upload" || t.Direction == "download" ? t.Direction : "invalid";
  qevexecutor::FileTransferResult res;
  base::Error err = run(ctx, pc, t, rec, res);
  if (err) {
    if (!errorOf(err)) err = asError(err);
    const Error* fe = errorOf(err);
    res = {};
    res.Err = qevexecutor::FileTransferError{.Code = fe->Code, .Error = fe->Message};
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::RealClock().Now() - start);
  logRecord(rec, pc.ProcessID, err, std::max<int64_t>(0, ms.count()));
  return {std::move(res), err};
}

base::Error Transferer::run(const base::Context& ctx, const qevexecutor::ProcessContext& pc,
                            const qevexecutor::ProcessFileTransfer& t, Record& rec,
                            qevexecutor::FileTransferResult& res) {
  if (t.Direction != "download" && t.Direction != "upload")
    return failText(CodeTransferFailed, "The transfer direction is not supported.");
  auto s = o_.Admission->Admit(ctx, admission::KindTransfer, pc);
  if (!s) return asError(s.error());
  rec.session = s->AgentSessionID;
  if (o_.Sessions) {
    if (base::Error err = o_.Sessions->Enter(ctx, *s, pc.ProcessID))
      return failText(CodeSpawnFailed, "The session files are being tidied up; please retry.");
  }
  if (t.Direction == "download") return download(ctx, pc, *s, t.LocalPath, rec, res);
  return upload(ctx, pc, *s, t.LocalPath, rec, res);
}

base::Result<Target> Transferer::resolve(const admission::Session& s, std::string_view raw, Record& rec) {
  SessionFolders::Dirs d = o_.Files->For(s.AgentSessionID);
  auto t = TRY(Resolve(&s, d.Uploads, d.Outputs, o_.Home, raw));
  rec.zoneSet = true;
  rec.zone = t.Zone;
  rec.prot = t.Protected;
  rec.kind = t.Kind;
  rec.path = obs::Ref(t.Abs);
  return t;
}

base::Result<Target> Transferer::authorize(const base::Context& ctx, const admission::Session& s,
                                           std::string_view raw, Target t, bool write, Record& rec) {
  for (int attempt = 0;; ++attempt) {
    if (attempt == 3)
      return failText(CodeWorkspaceBoundary, "The path changed while waiting for confirmation (workspace_boundary).");
    if (write && t.Zone == ZoneUploads) return failText(CodeWorkspaceReadOnly, msgReadOnlyUploads);
    if (write && t.Zone == ZoneRoot && !s.Writable) return failText(CodeWorkspaceReadOnly, msgReadOnlyRoot);
    if (s.FullAccess) return t;
    std::string cause;
    if (t.Zone == ZoneOutside) {
      cause = "outside_folder";
    } else if (write && t.Protected) {
      cause = "protected_path";
    }
    if (cause.empty()) return t;
    admission::Escalation e{.Op = write ? "write" : "read", .Target = t.Abs, .Cause = cause};
    if (base::Error err = o_.Admission->Escalate(ctx, s, e)) return asError(err);
    auto again = TRY(resolve(s, raw, rec));
    if (again.Abs == t.Abs) return again;
    t = std::move(again);
  }
}

base::Error Transferer::download(const base::Context& ctx, const qevexecutor::ProcessContext& pc,
                                 const admission::Session& s, std::string_view raw, Record& rec,
                                 qevexecutor::FileTransferResult& res) {
  auto t = TRY(resolve(s, raw, rec));
  if (t.Zone == ZoneUploads) return failText(CodeWorkspaceReadOnly, msgReadOnlyUploads);
  if (t.Zone == ZoneRoot && !s.Writable) return failText(CodeWorkspaceReadOnly, msgReadOnlyRoot);

  auto resp = TRY(client_.Do(ctx, "GET", client_.fileURL(pc.ProcessID), nullptr, 0,
                             base::http::Headers{{"Accept", "application/octet-stream"}}));
  rec.status = resp.Status;
  if (!is2xx(resp.Status)) return readError(resp);
  if (base::EqualFoldASCII(mediaType(resp.Header.Get("Content-Type")), EditMediaType))
    return failText(CodeEditUnsupported, EditMessage);
  std::string digest = resp.Header.Get(DigestHeader);
  if (!validDigest(digest)) return failText(CodeTransferFailed, "QEV sent the file without a valid digest.");
  int64_t size = contentLength(resp.Header);
  if (size > maxBytes_) return fail(CodeFileTooLarge, "The file is larger than the {} byte limit.", maxBytes_);

  t = TRY(authorize(ctx, s, raw, std::move(t), /*write=*/true, rec));

  if (t.Zone == ZoneOutputs) {
    SessionFolders::Dirs d = o_.Files->For(s.AgentSessionID);
    if (base::Error err = makeOutputs(d.Outputs))
      return fail(CodeTransferFailed, "The file could not be written ({}).", obs::ErrKind(err));
  }
  // Every link below the base is refused, not only one that leads out: a
  // folder swapped for a link after the checks cannot redirect the write.
  auto dir = base::fs::ConfinedDir::OpenNoSymlinks(t.Base);
  if (!dir) return fail(CodeTransferFailed, "The destination folder is not available ({}).", obs::ErrKind(dir.error()));
  if (size_t slash = t.Rel.rfind('/'); slash != std::string::npos) {
    if (base::Error err = makeFolders(ctx, *dir, std::string_view(t.Rel).substr(0, slash)))
      return fail(CodeTransferFailed, "The destination folder could not be created ({}).", obs::ErrKind(err));
  }
  WriteResult w = writeRootFile(ctx, *dir, t.Rel, *resp.Body,
                                {.size = size, .max = maxBytes_, .digest = digest, .mode = 0666});
  rec.bytes = w.bytes;
  if (w.err) return asError(w.err);
  res.Digest = std::move(w.digest);
  return {};
}

base::Error Transferer::upload(const base::Context& ctx, const qevexecutor::ProcessContext& pc,
                               const admission::Session& s, std::string_view raw, Record& rec,
                               qevexecutor::FileTransferResult& res) {
  auto t = TRY(resolve(s, raw, rec));
  t = TRY(authorize(ctx, s, raw, std::move(t), /*write=*/false, rec));

  auto dir = base::fs::ConfinedDir::OpenNoSymlinks(t.Base);
  if (!dir) return fail(CodeTransferFailed, "The file could not be read ({}).", obs::ErrKind(dir.error()));
  if (auto info = dir->Lstat(t.Rel); info) {
    if (!info->IsRegular())
      return failText(CodeNotRegularFile, "Only regular files can be sent; this path is a link, folder or special file.");
  } else if (!base::Is(info.error(), base::Errno(ENOENT))) {
    return fail(CodeTransferFailed, "The file could not be read ({}).", obs::ErrKind(info.error()));
  }
  auto f = dir->OpenFile(t.Rel, O_RDONLY | O_NONBLOCK);
  if (!f) {
    if (base::Is(f.error(), base::fs::ErrSymlink))
      return failText(CodeNotRegularFile, "The path is a link. Only regular files can be sent.");
    return fail(CodeTransferFailed, "The file could not be read ({}).", obs::ErrKind(f.error()));
  }
  auto info = f->Stat();
  if (!info) return fail(CodeTransferFailed, "The file could not be read ({}).", obs::ErrKind(info.error()));
  if (!info->IsRegular()) return failText(CodeNotRegularFile, "Only regular files can be sent.");
  if (info->Size > maxBytes_) return fail(CodeFileTooLarge, "The file is larger than the {} byte limit.", maxBytes_);
  if (info->Nlink != 1) return failText(CodeNotRegularFile, "The file has more than one hard link, so it is not sent.");

  const int64_t size = info->Size;
  base::crypto::Sha256Hasher hash;
  std::string url = client_.fileURL(pc.ProcessID) + "?filename=" + qevexecutor::EscapeQueryValue(lastElement(t.Rel));
  auto resp = TRY(client_.Do(ctx, "POST", std::move(url), std::make_unique<hashingReader>(f->fd(), size, hash), size,
                             base::http::Headers{{"Content-Type", "application/octet-stream"},
                                                 {"Accept", "application/json"}}));
  rec.status = resp.Status;
  rec.bytes = size;
  if (!is2xx(resp.Status)) return readError(resp);

  // The receipt: a result record or the bare digest; anything else has no
  // digest, which then cannot match.
  std::string receipt(base::TrimSpaceASCII(readUpTo(*resp.Body, maxAnswerBytes)));
  qevexecutor::FileTransferResult got;
  if (receipt.starts_with("{")) {
    if (auto v = base::json::Parse(receipt, maxAnswerBytes); v && v->is_object()) {
      qevexecutor::FileTransferResult r;
      if (!qevexecutor::DecodeJSON(*v, r)) got = std::move(r);
    }
  } else if (validDigest(receipt)) {
    got.Digest = receipt;
  }
  if (got.Digest != digestOf(hash))
    return failText(CodeDigestMismatch, "QEV stored a file whose digest differs from the one sent.");
  res.Path = std::move(got.Path);
  res.Digest = std::move(got.Digest);
  return {};
}

void Transferer::logRecord(const Record& rec, std::string_view processID, const base::Error& err, int64_t ms) const {
  std::vector<obs::Attr> attrs;
  attrs.reserve(12);
  attrs.push_back({"event", "file_transfer"});
  attrs.push_back({"direction", rec.dir});
  attrs.push_back({"process", std::string(processID)});
  const Error* fe = errorOf(err);
  attrs.push_back({"result", err ? (fe ? fe->Code : std::string(CodeTransferFailed)) : std::string("ok")});
  if (!rec.session.empty()) attrs.push_back({"session", rec.session});
  if (rec.zoneSet) {
    attrs.push_back({"zone", ZoneText(rec.zone)});
    attrs.push_back({"protected", rec.prot});
    attrs.push_back({"path_kind", rec.kind});
    attrs.push_back({"path_ref", rec.path});
  }
  if (rec.status != 0) attrs.push_back({"http_status", rec.status});
  attrs.push_back({"bytes", rec.bytes});
  attrs.push_back({"ms", ms});
  log_.Log(err ? obs::Level::Warn : obs::Level::Info, "file transfer", std::move(attrs));
}

}  // namespace ostrel::files
