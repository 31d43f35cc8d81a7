#include "internal/spawn/codesign.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/mutex.h"
#include "base/text.h"

namespace ostrel::spawn::codesign {

namespace {

namespace crypto = base::crypto;

constexpr size_t MaxManifest = 16 << 20;
constexpr size_t MaxSignature = 4096;
constexpr std::string_view SignatureDir = "Contents/_CodeSignature";

base::Mutex anchorMu;
std::optional<crypto::Ed25519PublicKey> anchorKey GUARDED_BY(anchorMu);
bool anchorLoaded GUARDED_BY(anchorMu) = false;

std::optional<crypto::Ed25519PublicKey> anchor() {
  std::lock_guard lock(anchorMu);
  if (!anchorLoaded) {
    anchorLoaded = true;
#ifdef OSTREL_CODESIGN_ANCHOR
    auto raw = base::HexDecode(OSTREL_CODESIGN_ANCHOR);
    if (raw && raw->size() == crypto::Ed25519PublicKeySize) {
      crypto::Ed25519PublicKey k{};
      std::memcpy(k.data(), raw->data(), k.size());
      anchorKey = k;
    }
#endif
  }
  return anchorKey;
}

struct Entry {
  std::string Type;
  mode_t Mode = 0;
  std::string Sha;  // hex, "-" for a folder
};

struct Manifest {
  std::string Identifier, Team, Executable;
  std::map<std::string, Entry, std::less<>> Entries;
};

struct Signature {
  std::string Team;
  std::string Key, Certification, Sig;  // raw bytes
};

struct Requirement {
  std::string Identifier;
  bool Anchored = false;
  std::string Team;
};

bool isTeam(std::string_view t) {
  if (t.size() != 10) return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return base::IsUpperASCII(c) || base::IsDigitASCII(c); });
}

bool isHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A relative path of plain names: no "", ".", ".." element, no leading "/".
bool cleanRel(std::string_view p) {
  if (p.empty()) return false;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    if (el.empty() || el == "." || el == "..") return false;
    i = j + 1;
  }
  return true;
}

// Splits text into lines; every line must end with "\n".
std::optional<std::vector<std::string_view>> lines(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty() || text.back() != '\n') return std::nullopt;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// "key value" with exactly this key; the value is the rest of the line.
std::optional<std::string_view> field(std::string_view line, std::string_view key) {
  if (line.size() <= key.size() + 1 || line.substr(0, key.size()) != key || line[key.size()] != ' ')
    return std::nullopt;
  return line.substr(key.size() + 1);
}

std::optional<Manifest> parseManifest(std::string_view text) {
  auto ls = lines(text);
  if (!ls || ls->size() < 4 || (*ls)[0] != "ostrel-code-manifest 1") return std::nullopt;
  auto id = field((*ls)[1], "identifier");
  auto team = field((*ls)[2], "team");
  auto exe = field((*ls)[3], "executable");
  if (!id || !team || !exe || !isTeam(*team) || !cleanRel(*exe)) return std::nullopt;
  Manifest m{.Identifier = std::string(*id), .Team = std::string(*team), .Executable = std::string(*exe)};
  std::string_view last;
  for (size_t i = 4; i < ls->size(); ++i) {
    auto rest = field((*ls)[i], "entry");
    if (!rest) return std::nullopt;
    // <type> <mode> <sha> <path>
    std::array<std::string_view, 3> parts;
    std::string_view r = *rest;
    for (auto& p : parts) {
      size_t sp = r.find(' ');
      if (sp == std::string_view::npos) return std::nullopt;
      p = r.substr(0, sp);
      r = r.substr(sp + 1);
    }
    std::string_view path = r;
    if (!cleanRel(path) || (!last.empty() && path <= last)) return std::nullopt;
    if (path == SignatureDir || path.starts_with(std::string(SignatureDir) + "/")) return std::nullopt;
    last = path;
    Entry e{.Type = std::string(parts[0])};
    if (parts[1].empty() || parts[1].size() > 4) return std::nullopt;
    for (char c : parts[1]) {
      if (c < '0' || c > '7') return std::nullopt;
      e.Mode = e.Mode * 8 + static_cast<mode_t>(c - '0');
    }
    if (e.Type == "dir") {
      if (parts[2] != "-") return std::nullopt;
    } else if (e.Type == "file" || e.Type == "link") {
      if (!isHex(parts[2], 64)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    e.Sha = std::string(parts[2]);
    m.Entries.emplace(std::string(path), std::move(e));
  }
  auto ex = m.Entries.find(m.Executable);
  if (ex == m.Entries.end() || ex->second.Type != "file") return std::nullopt;
  return m;
}

std::optional<Signature> parseSignature(std::string_view text) {
  auto ls = lines(text);
  if (!ls || ls->size() != 5 || (*ls)[0] != "ostrel-code-signature 1") return std::nullopt;
  auto team = field((*ls)[1], "leaf-team");
  auto key = field((*ls)[2], "leaf-key");
  auto cert = field((*ls)[3], "leaf-certification");
  auto sig = field((*ls)[4], "signature");
  if (!team || !key || !cert || !sig || !isTeam(*team) || !isHex(*key, 64) || !isHex(*cert, 128) ||
      !isHex(*sig, 128))
    return std::nullopt;
  Signature s{.Team = std::string(*team)};
  s.Key = *base::HexDecode(*key);
  s.Certification = *base::HexDecode(*cert);
  s.Sig = *base::HexDecode(*sig);
  return s;
}

// A "%q" value at the front of s: the unquoted text, and s advanced past it.
std::optional<std::string> unquote(std::string_view& s) {
  if (s.empty() || s[0] != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s = s.substr(i + 1);
      return out;
    }
    if (c == '\\') {
      if (++i >= s.size()) return std::nullopt;
      c = s[i];
      if (c != '"' && c != '\\') return std::nullopt;
    }
    out.push_back(c);
  }
  return std::nullopt;
}

std::optional<Requirement> parseRequirement(std::string_view s) {
  constexpr std::string_view plain = "identifier ";
  constexpr std::string_view anchored = "anchor apple generic and identifier ";
  constexpr std::string_view leaf = " and certificate leaf[subject.OU] = ";
  Requirement r;
  if (s.starts_with(anchored)) {
    s.remove_prefix(anchored.size());
    auto id = unquote(s);
    if (!id || !s.starts_with(leaf)) return std::nullopt;
    s.remove_prefix(leaf.size());
    auto team = unquote(s);
    if (!team || !s.empty()) return std::nullopt;
    r = {.Identifier = *id, .Anchored = true, .Team = *team};
  } else if (s.starts_with(plain)) {
    s.remove_prefix(plain.size());
    auto id = unquote(s);
    if (!id || !s.empty()) return std::nullopt;
    r.Identifier = *id;
  } else {
    return std::nullopt;
  }
  if (r.Identifier.empty()) return std::nullopt;
  return r;
}

std::string leafCertificate(std::string_view team, std::string_view key) {
  return "ostrel-leaf-certificate 1\nteam " + std::string(team) + "\nkey " + base::HexEncode(key) + "\n";
}

class SigFd {
 public:
  explicit SigFd(int fd) : fd_(fd) {}
  ~SigFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SigFd(const SigFd&) = delete;
  SigFd& operator=(const SigFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads a regular file of at most max bytes from fd.
std::optional<std::string> readRegular(int fd, size_t max) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > max) return std::nullopt;
  std::string out;
  std::array<char, 64 << 10> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
    if (out.size() > max) return std::nullopt;
  }
  return out;
}

std::optional<std::string> readBeneath(int root, std::string_view rel, size_t max) {
  SigFd fd(OpenBeneath(root, rel, O_RDONLY));
  if (fd.get() < 0) return std::nullopt;
  return readRegular(fd.get(), max);
}

std::optional<std::string> hashFd(int fd) {
  crypto::Sha256Hasher h;
  std::array<uint8_t, 64 << 10> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    h.Update(crypto::ByteView(buf.data(), static_cast<size_t>(n)));
  }
  auto d = h.Final();
  return base::HexEncode(crypto::ByteView(d));
}

std::optional<std::string> hashLink(int dirFd, const char* name) {
  std::array<char, 4097> buf;
  ssize_t n = ::readlinkat(dirFd, name, buf.data(), buf.size());
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  auto d = crypto::Sha256(std::string_view(buf.data(), static_cast<size_t>(n)));
  return base::HexEncode(crypto::ByteView(d));
}

std::string typeOf(mode_t m) {
  if (S_ISREG(m)) return "file";
  if (S_ISDIR(m)) return "dir";
  if (S_ISLNK(m)) return "link";
  return "other";
}

base::Error walkDir(int dirFd, std::string& rel, const std::function<base::Error(const TreeEntry&)>& fn) {
  int dup = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return base::PathError("open", rel, base::LastErrno());
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int e = errno;
    ::close(dup);
    return base::PathError("opendir", rel, base::Errno(e));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return base::PathError("readdir", rel, base::Errno(readErr));
  std::sort(names.begin(), names.end());
  const size_t base = rel.size();
  for (const auto& name : names) {
    rel.resize(base);
    if (!rel.empty()) rel.push_back('/');
    rel.append(name);
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return base::PathError("lstat", rel, base::LastErrno());
    TRY(fn(TreeEntry{.Rel = rel, .DirFd = dirFd, .Name = name.c_str(), .St = &st}));
    if (S_ISDIR(st.st_mode)) {
      SigFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) return base::PathError("open", rel, base::LastErrno());
      TRY(walkDir(sub.get(), rel, fn));
    }
  }
  rel.resize(base);
  return {};
}

base::Error walkFd(int rootFd, const std::function<base::Error(const TreeEntry&)>& fn) {
  struct stat st {};
  if (::fstat(rootFd, &st) != 0) return base::LastErrno();
  std::string rel;
  TRY(fn(TreeEntry{.Rel = rel, .DirFd = rootFd, .Name = ".", .St = &st}));
  return walkDir(rootFd, rel, fn);
}

const base::Error errStop = base::New("codesign: stop");

int checkResources(int root, const Manifest& m) {
  int code = 0;
  size_t seen = 0;
  const std::string sigPrefix = std::string(SignatureDir) + "/";
  base::Error err = walkFd(root, [&](const TreeEntry& e) -> base::Error {
    if (e.Rel.empty()) return {};
    if (e.Rel == SignatureDir) {
      if (!S_ISDIR(e.St->st_mode)) code = OV_CS_MODIFIED;
      return code ? errStop : base::Error{};
    }
    if (e.Rel.starts_with(sigPrefix)) {
      // Both files were read as regular files already; anything else is extra.
      if (e.Rel != ManifestPath && e.Rel != SignaturePath) code = OV_CS_ADDED;
      return code ? errStop : base::Error{};
    }
    auto it = m.Entries.find(e.Rel);
    if (it == m.Entries.end()) {
      code = OV_CS_ADDED;
      return errStop;
    }
    ++seen;
    const Entry& want = it->second;
    if (typeOf(e.St->st_mode) != want.Type || (e.St->st_mode & 07777) != want.Mode) {
      code = OV_CS_MODIFIED;
      return errStop;
    }
    std::optional<std::string> sha;
    if (want.Type == "file") {
      SigFd fd(::openat(e.DirFd, e.Name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() >= 0) sha = hashFd(fd.get());
    } else if (want.Type == "link") {
      sha = hashLink(e.DirFd, e.Name);
    } else {
      return {};
    }
    if (!sha || *sha != want.Sha) {
      code = OV_CS_MODIFIED;
      return errStop;
    }
    return {};
  });
  if (code != 0) return code;
  if (err) return -1;
  return seen == m.Entries.size() ? 0 : OV_CS_MISSING;
}

int checkMain(int root, const Manifest& m) {
  const Entry& want = m.Entries.at(m.Executable);
  SigFd fd(OpenBeneath(root, m.Executable, O_RDONLY));
  if (fd.get() < 0) return OV_CS_MAIN_EXECUTABLE;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != want.Mode)
    return OV_CS_MAIN_EXECUTABLE;
  auto sha = hashFd(fd.get());
  return sha && *sha == want.Sha ? 0 : OV_CS_MAIN_EXECUTABLE;
}

int check(const char* path, const char* requirement, bool full, SignedManifest* out = nullptr) {
  if (path == nullptr || requirement == nullptr) return -1;
  auto req = parseRequirement(requirement);
  if (!req) return -1;
  SigFd root(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return -1;
  auto manifestText = readBeneath(root.get(), ManifestPath, MaxManifest);
  auto sigText = readBeneath(root.get(), SignaturePath, MaxSignature);
  if (!manifestText || !sigText) return OV_CS_UNSIGNED;
  auto m = parseManifest(*manifestText);
  auto sig = parseSignature(*sigText);
  if (!m || !sig) return OV_CS_MALFORMED;
  if (crypto::Ed25519Verify(crypto::AsBytes(sig->Key), crypto::AsBytes(*manifestText), crypto::AsBytes(sig->Sig)))
    return OV_CS_BAD_SIGNATURE;
  if (m->Team != sig->Team) return OV_CS_TEAM;
  if (m->Identifier != req->Identifier) return OV_CS_IDENTIFIER;
  if (req->Anchored) {
    auto a = anchor();
    if (!a) return OV_CS_ANCHOR;
    if (crypto::Ed25519Verify(*a, crypto::AsBytes(leafCertificate(sig->Team, sig->Key)),
                              crypto::AsBytes(sig->Certification)))
      return OV_CS_ANCHOR;
    if (sig->Team != req->Team) return OV_CS_TEAM;
  }
  if (int rc = checkMain(root.get(), *m); rc != 0) return rc;
  if (full) {
    if (int rc = checkResources(root.get(), *m); rc != 0) return rc;
  }
  if (out != nullptr) {
    *out = {.Identifier = m->Identifier, .Team = m->Team, .Executable = m->Executable};
    for (const auto& [rel, e] : m->Entries) {
      if (e.Type == "file") out->FileDigests.emplace(rel, e.Sha);
    }
  }
  return 0;
}

}  // namespace

int OpenBeneath(int rootFd, std::string_view rel, int flags) {
  if (!cleanRel(rel)) {
    errno = EINVAL;
    return -1;
  }
  int dir = rootFd;
  bool owned = false;
  size_t i = 0;
  for (;;) {
    size_t j = rel.find('/', i);
    std::string name(rel.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    const bool last = j == std::string_view::npos;
    int fd = ::openat(dir, name.c_str(), (last ? flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    if (owned) ::close(dir);
    if (fd < 0) {
      errno = e;
      return -1;
    }
    if (last) return fd;
    dir = fd;
    owned = true;
    i = j + 1;
  }
}

int CheckManifest(const std::string& path, std::string_view requirement, bool full, SignedManifest& out) {
  return check(path.c_str(), std::string(requirement).c_str(), full, &out);
}

base::Error WalkTree(const std::string& root, const std::function<base::Error(const TreeEntry&)>& fn) {
  SigFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return base::PathError("open", root, base::LastErrno());
  return walkFd(fd.get(), fn);
}

base::Result<Leaf> MakeLeaf(std::string team, base::crypto::ByteView anchorSeed) {
  if (!isTeam(team)) return std::unexpected(base::New("code signer: " + team + " is not a team identifier"));
  if (anchorSeed.size() != crypto::Ed25519SeedSize) return std::unexpected(base::New("code signer: bad anchor seed"));
  Leaf leaf{.Team = std::move(team), .Key = TRY(crypto::Ed25519Generate())};
  leaf.Certification = Certify(anchorSeed, leaf.Team, leaf.Key.PublicKey);
  return leaf;
}

crypto::Ed25519Signature Certify(base::crypto::ByteView anchorSeed, std::string_view team, const crypto::Ed25519PublicKey& key) {
  std::string cert = leafCertificate(team, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  return crypto::Ed25519Sign(anchorSeed, crypto::AsBytes(cert)).value_or(crypto::Ed25519Signature{});
}

namespace {

base::Error writeSigFile(int dirFd, const std::string& dir, const char* name, std::string_view data) {
  SigFd fd(::openat(dirFd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return base::PathError("open", dir + "/" + name, base::LastErrno());
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("write", dir + "/" + name, base::LastErrno());
    off += size_t(n);
  }
  if (::fchmod(fd.get(), 0644) != 0) return base::PathError("chmod", dir + "/" + name, base::LastErrno());
  return {};
}

}  // namespace

base::Error Sign(const std::string& bundle, const Leaf& leaf, const std::string& identifier,
                 const std::string& executable) {
  std::vector<std::pair<std::string, std::string>> entries;  // path, line
  TRY(WalkTree(bundle, [&](const TreeEntry& e) -> base::Error {
    if (e.Rel.empty()) return {};
    if (e.Rel == SignatureDir || e.Rel.starts_with(std::string(SignatureDir) + "/")) return {};
    const mode_t mode = e.St->st_mode;
    std::string type = typeOf(mode);
    std::optional<std::string> sha = "-";
    if (type == "file") {
      SigFd fd(::openat(e.DirFd, e.Name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      sha = fd.get() >= 0 ? hashFd(fd.get()) : std::nullopt;
    } else if (type == "link") {
      sha = hashLink(e.DirFd, e.Name);
    } else if (type != "dir") {
      return base::New("code signer: unsupported file type at " + std::string(e.Rel));
    }
    if (!sha) return base::New("code signer: cannot read " + std::string(e.Rel));
    entries.emplace_back(std::string(e.Rel),
                         fmt::format("entry {} {:o} {} {}\n", type, mode & 07777, *sha, e.Rel));
    return {};
  }));
  std::sort(entries.begin(), entries.end());  // by path bytes
  std::string manifest = "ostrel-code-manifest 1\nidentifier " + identifier + "\nteam " + leaf.Team +
                         "\nexecutable " + executable + "\n";
  for (const auto& [rel, line] : entries) manifest += line;
  auto sig = TRY(crypto::Ed25519Sign(leaf.Key.Seed.bytes(), crypto::AsBytes(manifest)));
  std::string signature = "ostrel-code-signature 1\nleaf-team " + leaf.Team + "\nleaf-key " +
                          base::HexEncode(base::ByteSpan(leaf.Key.PublicKey)) + "\nleaf-certification " +
                          base::HexEncode(base::ByteSpan(leaf.Certification)) + "\nsignature " +
                          base::HexEncode(base::ByteSpan(sig)) + "\n";
  const std::string dir = bundle + "/" + std::string(SignatureDir);
  if (::mkdir((bundle + "/Contents").c_str(), 0755) != 0 && errno != EEXIST) {
    return base::PathError("mkdir", bundle + "/Contents", base::LastErrno());
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::PathError("mkdir", dir, base::LastErrno());
  SigFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dirFd.get() < 0) return base::PathError("open", dir, base::LastErrno());
  TRY(writeSigFile(dirFd.get(), dir, "manifest", manifest));
  TRY(writeSigFile(dirFd.get(), dir, "signature", signature));
  return {};
}

}  // namespace ostrel::spawn::codesign

extern "C" {

int ov_check(const char* path, const char* requirement, int full) {
  return ostrel::spawn::codesign::check(path, requirement, full != 0);
}

int ov_cdhash(const char* path, unsigned char out[20]) {
  using namespace ostrel::spawn::codesign;
  if (path == nullptr || out == nullptr) return -1;
  SigFd root(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return -1;
  auto manifest = readBeneath(root.get(), ManifestPath, MaxManifest);
  auto sig = readBeneath(root.get(), SignaturePath, MaxSignature);
  if (!manifest || !sig) return -1;
  auto d = base::crypto::Sha256(*manifest);
  std::memcpy(out, d.data(), 20);
  return 0;
}

void ov_set_anchor(const unsigned char* key, size_t len) {
  using namespace ostrel::spawn::codesign;
  std::lock_guard lock(anchorMu);
  anchorLoaded = true;
  anchorKey.reset();
  if (key != nullptr && len == base::crypto::Ed25519PublicKeySize) {
    base::crypto::Ed25519PublicKey k{};
    std::memcpy(k.data(), key, k.size());
    anchorKey = k;
  }
}

}  // extern "C"
