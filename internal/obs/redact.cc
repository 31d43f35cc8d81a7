#include "internal/obs/redact.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/crypto.h"
#include "base/text.h"

namespace ostrel::obs {

namespace {

// Attribute names whose values never reach a log, compared lower-cased.
constexpr std::string_view droppedKeys[] = {
    "path",   "file",   "filename", "dir",           "directory", "content",  "body",     "stdout", "stderr",
    "argv",   "env",    "authorization", "token",    "secret",    "password", "bookmark", "cookie", "ws_url",
};

// The dropped names by length, so that the check every attribute of every
// record goes through compares a name with the few of its own length only.
struct DroppedByLength {
  static constexpr size_t maxLen = 13;
  static constexpr size_t maxPerLen = 8;
  std::string_view names[maxLen + 1][maxPerLen]{};
  size_t count[maxLen + 1]{};
  constexpr DroppedByLength() {
    for (auto d : droppedKeys) names[d.size()][count[d.size()]++] = d;
  }
};
constexpr DroppedByLength droppedByLength;

bool isDropped(std::string_view key) {
  if (key.empty() || key.size() > DroppedByLength::maxLen) return false;
  const size_t len = key.size();
  const char first = base::ToLowerASCII(key[0]);
  for (size_t k = 0; k < droppedByLength.count[len]; ++k) {
    const std::string_view d = droppedByLength.names[len][k];
    if (d[0] != first) continue;
    size_t i = 1;
    while (i < len && base::ToLowerASCII(key[i]) == d[i]) ++i;
    if (i == len) return true;
  }
  return false;
}

// "lfd_" + 26 characters of the lower-case base-32 alphabet.
bool isFolderRef(std::string_view s) {
  if (s.size() != 30 || !s.starts_with("lfd_")) return false;
  for (char c : s.substr(4))
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  return true;
}

bool chainHasErrno(const base::Error& err, std::initializer_list<int> codes) {
  for (base::Error e = err; e; e = e.cause()) {
    const int n = e.errnum();
    if (n == 0) continue;
    for (int c : codes)
      if (n == c) return true;
  }
  return false;
}

// A deadline anywhere in the chain: a context's, an input-output deadline
// (a socket's, an HTTP request's). A bare system error marked as a time-out
// (EAGAIN) does not count here: deeper in a chain it reads as "busy".
bool chainHasDeadline(const base::Error& err) {
  for (base::Error e = err; e; e = e.cause())
    if (e.timeoutLink() && e.errnum() == 0) return true;
  return false;
}

// The first link in the chain whose own detail is a T.
template <class T>
base::Error findWrapper(const base::Error& err) {
  for (base::Error e = err; e; e = e.cause())
    if (dynamic_cast<const T*>(e.detail())) return e;
  return {};
}

const std::array<uint8_t, 32>& refKey() {
  static const std::array<uint8_t, 32> key = [] {
    std::array<uint8_t, 32> k{};
    if (base::crypto::RandomFill(k)) {
      std::fputs("obs: entropy unavailable\n", stderr);
      std::exit(1);
    }
    return k;
  }();
  return key;
}

std::string hex8(const base::crypto::Sha256Digest& d) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (size_t i = 0; i < 8; ++i) {
    out[2 * i] = digits[d[i] >> 4];
    out[2 * i + 1] = digits[d[i] & 0xF];
  }
  return out;
}

bool sanitize(const Attr& in, Attr& out);

void sanitizeAll(std::span<const Attr> in, std::vector<Attr>& out) {
  out.reserve(out.size() + in.size());
  for (const Attr& a : in) {
    Attr kept;
    if (sanitize(a, kept)) out.push_back(std::move(kept));
  }
}

// The attribute rule; false when the attribute is removed.
bool sanitize(const Attr& in, Attr& out) {
  if (isDropped(in.Key)) return false;
  const Value& v = in.Val;
  switch (v.kind()) {
    case Value::Kind::String: out = Attr{in.Key, Value(RedactString(v.str()))}; return true;
    case Value::Kind::Group: {
      std::vector<Attr> members;
      sanitizeAll(v.group(), members);
      if (members.empty()) return false;
      out = Attr{in.Key, Value(std::move(members))};
      return true;
    }
    case Value::Kind::Error: out = Attr{in.Key, Value(ErrKind(v.error()))}; return true;
    default: out = in; return true;
  }
}

class RedactHandler final : public Handler {
 public:
  explicit RedactHandler(std::shared_ptr<Handler> next)
      : next_(std::move(next)), json_(dynamic_cast<JSONHandler*>(next_.get())) {}
  bool Enabled(Level l) const override { return next_->Enabled(l); }
  base::Error Handle(const Record& r) override {
    // The usual chain (a JSON line writer behind the filter) redacts while
    // encoding instead of copying the record.
    if (json_) return json_->HandleRedacted(r);
    const std::string msg = RedactString(r.Message);
    const std::vector<Attr> attrs = RedactAttrs(r.Attrs);
    return next_->Handle(Record{.Time = r.Time, .Lvl = r.Lvl, .Message = msg, .Attrs = attrs});
  }

 private:
  std::shared_ptr<Handler> next_;
  JSONHandler* json_;  // next_ when it is the JSON line writer
};

}  // namespace

std::string_view ErrKind(const base::Error& err) {
  if (!err) return KindOther;
  // A wrapper that names an operation classifies what it wraps.
  base::Error w = findWrapper<base::PathErrorInfo>(err);
  if (!w) w = findWrapper<base::LinkErrorInfo>(err);
  if (!w) w = findWrapper<base::SyscallErrorInfo>(err);
  if (w) return ErrKind(w.cause());

  const int own = err.errnum();
  if (own == ENOENT) return KindNotExist;
  if (own == EACCES || own == EPERM) return KindPermission;
  if (err.timeoutLink() || chainHasDeadline(err)) return KindTimeout;
  if (chainHasErrno(err, {EBUSY, ETXTBSY, EAGAIN, EWOULDBLOCK})) return KindBusy;
  if (chainHasErrno(err, {EDEADLK, ENOLCK})) return KindLocked;
  if (chainHasErrno(err, {ENOSPC, EDQUOT})) return KindNoSpace;
  if (chainHasErrno(err, {EINVAL})) return KindInvalid;
  return KindOther;
}

base::Error KindError(std::string_view op, const base::Error& err) {
  std::string text(op);
  text.append(": ").append(ErrKind(err));
  if (chainHasErrno(err, {EDQUOT})) return base::Mask(base::Errno(EDQUOT), std::move(text));
  if (chainHasErrno(err, {ENOSPC})) return base::Mask(base::Errno(ENOSPC), std::move(text));
  return base::New(std::move(text));
}

bool DiskFull(const base::Error& err) { return err && chainHasErrno(err, {ENOSPC, EDQUOT}); }

std::string_view DiskFullText(const base::Error& err) {
  if (!err) return "";
  if (chainHasErrno(err, {EDQUOT})) return "the disk quota is used up";
  if (chainHasErrno(err, {ENOSPC})) return "the disk is full";
  return "";
}

std::string_view RedactedText(std::string_view s) {
  if (isFolderRef(s)) return s;
  // Most texts are short words: one pass looks for both separators and for
  // the first letter of "Bearer". Longer ones take two byte scans (a scan
  // for a set of bytes tests every character one call at a time).
  bool maybeBearer = true;
  if (s.size() <= 64) {
    maybeBearer = false;
    for (char c : s) {
      if (c == '/' || c == '\\') return PathReplacement;
      maybeBearer |= c == 'B';
    }
  } else if (std::memchr(s.data(), '/', s.size()) || std::memchr(s.data(), '\\', s.size())) {
    return PathReplacement;
  }
  if ((maybeBearer && s.find("Bearer") != std::string_view::npos) || s.starts_with("eyJ") ||
      s.starts_with(ModelKeyPrefix) || s.starts_with(PlatformKeyPrefix))
    return SecretReplacement;
  return s;
}

std::string RedactString(std::string_view s) { return std::string(RedactedText(s)); }

bool DroppedKey(std::string_view key) { return isDropped(key); }

void Init() { (void)refKey(); }

std::string Ref(std::string_view text) {
  const auto& key = refKey();
  return hex8(base::crypto::HmacSha256(base::crypto::ByteView(key), base::crypto::AsBytes(text)));
}

std::string JTIHash(std::string_view text) { return hex8(base::crypto::Sha256(text)); }

std::vector<Attr> RedactAttrs(std::span<const Attr> attrs) {
  std::vector<Attr> out;
  sanitizeAll(attrs, out);
  return out;
}

std::shared_ptr<Handler> NewRedactHandler(std::shared_ptr<Handler> next) {
  return std::make_shared<RedactHandler>(std::move(next));
}

}  // namespace ostrel::obs
