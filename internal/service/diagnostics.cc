#include "internal/service/diagnostics.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <ctime>

#include "base/fs.h"
#include "base/text.h"
#include "internal/executor/runner.h"
#include "internal/ipc/params.h"
#include "internal/ipc/protocol.h"
#include "internal/obs/readers.h"
#include "internal/obs/redact.h"
#include "internal/service/rpc.h"

namespace ostrel::service {

namespace {

using base::json::Value;

// The scrubber's fixed patterns, compiled once when the program starts.
struct ScrubPatterns {
  RE2 reURL{R"re([A-Za-z][A-Za-z0-9+.\-]*://[^\s"'<>\\]+)re"};
  RE2 reBearer{R"re((?i)bearer[ \t]*[^\s"',;]+)re"};
  RE2 reJWT{R"re(eyJ[A-Za-z0-9_\-.=+/]+)re"};
  // 1: the key, its separator and the blanks after it; 2: the value.
  RE2 reKeyed{
      R"re(((?i:"?[a-z_]*(?:token|secret|password|passwd|authorization|api[_\-]?key|cookie|bookmark)"?)\s*[:=][ \t]*)("[^"]*"|\[redacted\]|[^\s,;}\]]+))re"};
  RE2 rePrefixed{fmt::format(R"re(\b(?:{}|{}|{})[A-Za-z0-9_\-]{{4,}})re", RE2::QuoteMeta(obs::ModelKeyPrefix),
                             RE2::QuoteMeta(obs::PlatformKeyPrefix), RE2::QuoteMeta(ModelTokenPrefix))};
  // 1: the character before (kept); 2: the path.
  RE2 rePath{R"re((?m)(^|[\s"'=(\[{,])([~/][A-Za-z0-9._~@+%$#\-]*(?:/[^\s"'<>,;)\]}:]*)*))re"};
  RE2 reWinPath{R"re((?m)(^|[\s"'=(\[{,])((?:[A-Za-z]:[/\\]|\\\\)[^\s"'<>,;)\]}]*))re"};
  RE2 reLong{R"re([A-Za-z0-9_\-+=]{40,})re"};
};
const ScrubPatterns& patterns() {
  static const ScrubPatterns p;
  return p;
}
// Compiled at start-up rather than on the first bundle.
[[maybe_unused]] const ScrubPatterns& compiledAtStart = patterns();

// Replaces every match of re in s with what fn makes of its groups (group
// 0 the whole match). A text without a match is left as it is, uncopied.
template <class Fn>
void replaceEach(std::string& s, const RE2& re, Fn fn) {
  const int n = 1 + re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> pieces(static_cast<size_t>(n));
  std::vector<std::string_view> g(static_cast<size_t>(n));
  const std::string_view text = s;
  const re2::StringPiece whole(text.data(), text.size());
  std::string out;
  bool matched = false;
  size_t pos = 0, copied = 0;
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, pieces.data(), n)) {
    if (!matched) out.reserve(text.size() + 64);
    matched = true;
    for (size_t i = 0; i < g.size(); i++) g[i] = std::string_view(pieces[i].data(), pieces[i].size());
    size_t start = static_cast<size_t>(g[0].data() - text.data());
    size_t end = start + g[0].size();
    out.append(text.substr(copied, start - copied));
    out += fn(g);
    copied = end;
    pos = end > start ? end : end + 1;
    if (end == start && start < text.size()) {
      // An empty match: keep the character it stood before.
      out += text[start];
      copied = start + 1;
    }
  }
  if (!matched) return;
  if (copied < text.size()) out.append(text.substr(copied));
  s.swap(out);
}

void replaceAll(std::string& s, const RE2& re, std::string_view with) {
  replaceEach(s, re, [&](const std::vector<std::string_view>&) { return std::string(with); });
}

std::string scrubURL(std::string_view m) {
  auto u = boost::urls::parse_uri(boost::core::string_view(m.data(), m.size()));
  auto sep = m.find("://");
  if (u && u->has_authority() && !u->host_address().empty()) {
    std::string scheme(u->scheme());
    return scheme + "://" + std::string(u->host_address());
  }
  return std::string(m.substr(0, sep + 3)) + "[host]";
}

// The own folders' literal forms, longest first.
std::vector<std::string> folderForms(const std::vector<std::string>& folders) {
  std::vector<std::string> forms;
  for (const auto& f : folders) {
    std::string_view s = f;
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
    if (s.size() <= 1) continue;
    forms.emplace_back(s);
    if (s.find('\\') != std::string_view::npos) {
      std::string doubled;
      for (char c : s) {
        doubled += c;
        if (c == '\\') doubled += '\\';
      }
      forms.push_back(std::move(doubled));
    }
  }
  std::stable_sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return forms;
}

std::string utcStamp(base::TimePoint t, bool fraction) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs--;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  struct tm tm {};
  ::gmtime_r(&tt, &tm);
  std::string s = fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction) s += fmt::format(".{:09d}", frac);
  return s + "Z";
}

std::string rfc3339Seconds(base::TimePoint t) {
  std::time_t tt = static_cast<std::time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm tm {};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// libarchive's side of the writer.
struct Sink {
  const BundleWriter* out;
  base::Error err;
};

la_ssize_t sinkWrite(struct archive*, void* client, const void* buf, size_t n) {
  auto* s = static_cast<Sink*>(client);
  if (auto err = (*s->out)(std::string_view(static_cast<const char*>(buf), n))) {
    s->err = err;
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

class Zip {
 public:
  explicit Zip(const BundleWriter& out) : sink_{&out, {}}, a_(archive_write_new()) {}
  ~Zip() {
    if (a_) archive_write_free(a_);
  }
  base::Error open() {
    if (!a_ || archive_write_set_format_zip(a_) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(a_) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
        archive_write_open(a_, &sink_, nullptr, sinkWrite, nullptr) != ARCHIVE_OK)
      return ErrDiagWrite;
    return {};
  }
  base::Error add(const std::string& name, std::string_view data, base::TimePoint t) {
    struct archive_entry* e = archive_entry_new();
    if (!e) return ErrDiagWrite;
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    archive_entry_set_mtime(e, static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000));
    bool ok = archive_write_header(a_, e) == ARCHIVE_OK;
    archive_entry_free(e);
    while (ok && !data.empty()) {
      la_ssize_t n = archive_write_data(a_, data.data(), data.size());
      if (n <= 0) ok = false;
      else data.remove_prefix(static_cast<size_t>(n));
    }
    return ok ? base::Error() : ErrDiagWrite;
  }
  base::Error close() {
    bool ok = archive_write_close(a_) == ARCHIVE_OK;
    archive_write_free(a_);
    a_ = nullptr;
    return ok ? base::Error() : ErrDiagWrite;
  }

 private:
  Sink sink_;
  struct archive* a_;
};

struct DiagParams {};
base::Error DecodeJSON(const Value& v, DiagParams&) { return base::json::Fields(v).Strict(); }

}  // namespace

BundleWriter FileWriter(base::fs::File& f) {
  return [&f](std::string_view data) { return f.WriteAll(data); };
}

std::string Scrub(std::string_view text, const std::vector<std::string>& folders) {
  const auto& p = patterns();
  std::string s(text);
  // Own folders, matched literally, with whatever lies below them.
  for (const auto& form : folderForms(folders)) {
    if (s.find(form) == std::string::npos) continue;
    RE2 own(RE2::QuoteMeta(form) + R"re((?:[/\\][^\s"'<>,;)\]}:]*)*)re");
    if (own.ok()) replaceAll(s, own, obs::PathReplacement);
  }
  // Web addresses: scheme and host only.
  replaceEach(s, p.reURL, [](const std::vector<std::string_view>& g) { return scrubURL(g[0]); });
  // Bearer values, web tokens.
  replaceAll(s, p.reBearer, obs::SecretReplacement);
  replaceAll(s, p.reJWT, obs::SecretReplacement);
  // Values of secret-looking keys.
  replaceEach(s, p.reKeyed, [](const std::vector<std::string_view>& g) {
    std::string_view value = g[2];
    bool quoted = value.size() >= 2 && value.front() == '"';
    std::string_view inner = quoted ? value.substr(1, value.size() - 2) : value;
    std::string out(g[1]);
    if (inner == obs::SecretReplacement) return out + std::string(value);
    return out + (quoted ? "\"" + std::string(obs::SecretReplacement) + "\"" : std::string(obs::SecretReplacement));
  });
  // Known token prefixes.
  replaceAll(s, p.rePrefixed, obs::SecretReplacement);
  // Other paths, the character before them kept.
  auto keepBefore = [](const std::vector<std::string_view>& g) { return std::string(g[1]) + std::string(obs::PathReplacement); };
  replaceEach(s, p.rePath, keepBefore);
  replaceEach(s, p.reWinPath, keepBefore);
  // Long runs.
  replaceAll(s, p.reLong, obs::SecretReplacement);
  return s;
}

base::Error WriteBundle(const BundleWriter& out, const BundleInput& in) {
  base::TimePoint t = in.Now == base::ZeroTime ? base::RealClock().Now() : in.Now;
  Value manifest = Value::object();
  manifest["arch"] = std::string(executor::executorArch());
  manifest["generated_at"] = rfc3339Seconds(t);
  manifest["os"] = std::string(executor::executorOS());
  manifest["version"] = in.Version;
  const std::pair<const char*, const std::optional<Value>*> entries[] = {
      {"status.json", &in.Status},
      {"doctor.json", &in.Doctor},
      {"config.json", &in.Config},
      {"permissions.json", &in.Permissions},
  };
  Zip zip(out);
  TRY(zip.open());
  auto addJSON = [&](const char* name, const Value& v) -> base::Error {
    auto text = base::json::Encode(v, {.Indent = "  "});
    if (!text) return ErrDiagEncode;
    return zip.add(name, Scrub(*text, in.Dirs), t);
  };
  TRY(addJSON("manifest.json", manifest));
  for (const auto& [name, value] : entries)
    if (value->has_value()) TRY(addJSON(name, **value));
  auto tails = obs::TailFiles(in.LogDir, BundleLogBudget);
  if (!tails) return ErrDiagLogs;
  for (auto it = tails->rbegin(); it != tails->rend(); ++it) TRY(zip.add("logs/" + it->Name, Scrub(it->Data, in.Dirs), t));
  return zip.close();
}

std::string bundleName(base::TimePoint t) {
  return std::string(BundlePrefix) + utcStamp(t, true) + std::string(BundleSuffix);
}

std::string DefaultBundleName(base::TimePoint t) {
  return std::string(BundlePrefix) + utcStamp(t, false) + std::string(BundleSuffix);
}

void pruneBundles(const std::string& folder, int keep) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (!n.starts_with(BundlePrefix) || !n.ends_with(BundleSuffix)) continue;
    struct stat st {};
    // Only regular files: a folder or link with a bundle's name is not ours.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (size_t i = 0; names.size() - i > static_cast<size_t>(std::max(keep, 0)); i++)
    (void)::unlink((folder + "/" + names[i]).c_str());
}

base::Error CopyBundle(const std::string& source, const std::string& destination) {
  auto in = base::fs::Open(source, O_RDONLY);
  if (!in) return ErrBundleUnreadable;
  auto out = base::fs::OpenNoFollow(destination, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!out) {
    if (base::Is(out.error(), base::Errno(EEXIST)))
      return base::Mask(base::Errno(EEXIST), "diagnostics: file already exists");
    return ErrBundleOutput;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    auto n = in->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    if (!n) ok = false;
    if (!n || *n == 0) break;
    if (out->WriteAll(std::string_view(buf, *n))) {
      ok = false;
      break;
    }
  }
  if (out->Close()) ok = false;
  if (!ok) {
    ::unlink(destination.c_str());
    return ErrDiagWrite;
  }
  return {};
}

base::Result<Value> RPC::handleDiagBundle(const base::Context& ctx, const ipc::Peer& peer,
                                          const base::json::RawValue& params) {
  DiagParams p;
  TRY(ipc::DecodeParams(params, p));
  if (o_.DiagDir.empty()) return rpcerr::NotAvailable();
  if (base::fs::MkdirAll(o_.DiagDir, 0700)) return rpcerr::Internal();
  base::TimePoint now = clock_->Now();
  std::string name = bundleName(now);
  std::string path = o_.DiagDir + "/" + name;
  auto file = base::fs::OpenNoFollow(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) return rpcerr::Internal();

  BundleInput in{.Version = o_.Version,
                 .Status = ToJSON(buildStatus(ctx)),
                 .LogDir = o_.Private.Logs,
                 .Dirs = {o_.Private.Home, o_.Private.Data, o_.Private.Logs, o_.Private.SessionFiles, o_.DiagDir},
                 .Now = now};
  Value cfg = Value::object();
  for (const auto& [k, v] : o_.DiagConfig) cfg[k] = v;
  in.Config = std::move(cfg);
  in.Permissions = ToJSON(o_.Permissions->Check(ctx));
  if (o_.Doctor) {
    auto [dctx, cancel] = base::WithTimeout(ctx, o_.DoctorTimeout);
    in.Doctor = o_.Doctor(dctx);
    cancel();
  }
  base::Error err = WriteBundle(FileWriter(*file), in);
  if (file->Close() && !err) err = ErrDiagWrite;
  if (err) {
    ::unlink(path.c_str());
    log_.Warn("diagnostics bundle failed", {{"err_kind", obs::ErrKind(err)}, {"ipc.class", ipc::ClassWord(peer.Class)}});
    return rpcerr::Internal();
  }
  pruneBundles(o_.DiagDir, BundlesKept);
  log_.Info("diagnostics bundle written", {{"ipc.class", ipc::ClassWord(peer.Class)}});
  Value v = Value::object();
  v["name"] = name;
  // Every caller the method admits gets the path: without it the command
  // cannot copy the bundle it asked for.
  v["path"] = path;
  return v;
}

}  // namespace ostrel::service
