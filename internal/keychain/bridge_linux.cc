// The keychain emulation of this platform. Items are files in one private
// folder: the name of each is the SHA-256 of its service and account, and its
// content holds those two texts, its attributes and its data, so that a file
// that was renamed or tampered with is not taken for another item.
//
// The emulation keeps an item's access object (the requirement text) but does
// not evaluate it: any process of the user can read the files anyway, so the
// folder's owner-only mode is the real protection here.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "internal/brand/brand.h"
#include "internal/keychain/bridge.h"
#include "internal/keychain/keychain.h"

namespace ostrel::keychain {

namespace {

namespace crypto = base::crypto;

// The only accessibility this system asks for.
constexpr std::string_view AccessibleWhenUnlocked = "when_unlocked";
constexpr std::string_view ItemMagic = "ovkc\x01";

struct EmulationState {
  base::Mutex mu;
  std::optional<KeychainEmulation> cfg GUARDED_BY(mu);
  // Folders whose stale temporary files this process removed.
  std::set<std::string> swept GUARDED_BY(mu);
  std::atomic<bool> interactionAllowed{true};
};

EmulationState& emulation() {
  static EmulationState s;
  return s;
}

KeychainEmulation currentEmulation() {
  auto& s = emulation();
  std::lock_guard lock(s.mu);
  if (!s.cfg) s.cfg = KeychainEmulation{};
  KeychainEmulation e = *s.cfg;
  if (e.Dir.empty()) e.Dir = DefaultKeychainDir();
  return e;
}

int32_t statusOfErrno(int e) {
  if (e == EACCES || e == EPERM) return status::AuthFailed;
  return status::IO;
}

bool bridgeOwnerOnly(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

int32_t statusOf(const base::Error& err) { return statusOfErrno(base::ErrnoOf(err)); }

// ".tmp-" + 12 hex digits: the name writeItem gives its temporary file.
bool itemTempName(std::string_view s) {
  if (s.size() != 17 || s.substr(0, 5) != ".tmp-") return false;
  return std::all_of(s.begin() + 5, s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Opens the keychain folder. A missing folder holds no items; one that is a
// link, not a folder, another user's or open to others is a damaged keychain.
int32_t openKeychain(const KeychainEmulation& e, bool create, base::fs::File& out) {
  if (e.Dir.empty() || e.Dir.front() != '/') return status::NoDefaultKeychain;
  if (create) {
    // Synced into their parents: an item must not vanish with its folder.
    if (auto err = base::fs::MkdirAllSynced(e.Dir, 0700)) return statusOf(err);
  }
  int fd = ::open(e.Dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return status::ItemNotFound;
    if (errno == ELOOP || errno == ENOTDIR) return status::InvalidKeychain;
    return statusOfErrno(errno);
  }
  base::fs::File dir(fd, e.Dir);
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0) return statusOfErrno(errno);
  if (!S_ISDIR(st.st_mode) || !bridgeOwnerOnly(st)) return status::InvalidKeychain;
  bool sweep = false;
  {
    std::lock_guard lock(emulation().mu);
    sweep = emulation().swept.insert(e.Dir).second;
  }
  if (sweep) base::fs::RemoveStaleTemps(dir.fd(), itemTempName);
  struct stat lockSt {};
  if (::fstatat(dir.fd(), LockMarker, &lockSt, AT_SYMLINK_NOFOLLOW) == 0) {
    return emulation().interactionAllowed.load() ? status::AuthFailed : status::InteractionNotAllowed;
  }
  out = std::move(dir);
  return status::Success;
}

std::string itemFileName(std::string_view service, std::string_view account) {
  crypto::Sha256Hasher h;
  h.Update(service);
  h.Update(std::string_view("\0", 1));
  h.Update(account);
  auto d = h.Final();
  std::string name;
  name.reserve(d.size() * 2 + 5);
  for (uint8_t b : d) name += fmt::format("{:02x}", b);
  name += ".item";
  return name;
}

struct Item {
  std::string Service;
  std::string Account;
  std::string Accessible;
  std::string Requirement;  // the access object; empty when none
  std::string Description;
  crypto::SecretBytes Data;
};

void putField(crypto::SecretBytes& out, size_t& at, std::string_view f) {
  uint32_t n = static_cast<uint32_t>(f.size());
  for (int i = 0; i < 4; ++i) out.data()[at++] = static_cast<uint8_t>(n >> (8 * i));
  if (!f.empty()) std::memcpy(out.data() + at, f.data(), f.size());
  at += f.size();
}

// The file content; it holds the secret, so it lives in a wiping buffer.
crypto::SecretBytes encodeItem(const Item& it) {
  std::string_view fields[] = {it.Service, it.Account, it.Accessible, it.Requirement, it.Description,
                               it.Data.Reveal()};
  size_t total = ItemMagic.size();
  for (auto f : fields) total += 4 + f.size();
  crypto::SecretBytes out(total);
  std::memcpy(out.data(), ItemMagic.data(), ItemMagic.size());
  size_t at = ItemMagic.size();
  for (auto f : fields) putField(out, at, f);
  return out;
}

bool decodeItem(crypto::ByteView in, Item& it) {
  if (in.size() < ItemMagic.size() || std::memcmp(in.data(), ItemMagic.data(), ItemMagic.size()) != 0) return false;
  size_t at = ItemMagic.size();
  auto next = [&](std::string_view& f) {
    if (in.size() - at < 4) return false;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(in[at++]) << (8 * i);
    if (in.size() - at < n) return false;
    f = std::string_view(reinterpret_cast<const char*>(in.data() + at), n);
    at += n;
    return true;
  };
  std::string_view f[6];
  for (auto& x : f) {
    if (!next(x)) return false;
  }
  if (at != in.size()) return false;
  it.Service = f[0];
  it.Account = f[1];
  it.Accessible = f[2];
  it.Requirement = f[3];
  it.Description = f[4];
  it.Data = crypto::SecretBytes(crypto::AsBytes(f[5]));
  return true;
}

int32_t readItem(int dir, std::string_view service, std::string_view account, Item& out) {
  std::string name = itemFileName(service, account);
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return status::ItemNotFound;
    if (errno == ELOOP) return status::InvalidKeychain;
    return statusOfErrno(errno);
  }
  base::fs::File file(fd, name);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return statusOfErrno(errno);
  if (!S_ISREG(st.st_mode) || !bridgeOwnerOnly(st)) return status::InvalidKeychain;
  crypto::SecretBytes raw(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < raw.size()) {
    auto n = file.Read({raw.data() + got, raw.size() - got});
    if (!n) return statusOf(n.error());
    if (*n == 0) return status::Decode;  // shorter than it said
    got += *n;
  }
  if (!decodeItem(raw.bytes(), out) || out.Service != service || out.Account != account) return status::Decode;
  return status::Success;
}

// Writes the item's file: a private temporary file, synced, then moved into
// place. Without replace an existing item is left alone (DuplicateItem);
// anything but a regular file at its name (a planted link, a FIFO) is no
// item and is replaced.
int32_t writeItem(int dir, const Item& it, bool replace) {
  auto suffix = crypto::RandomHex(6);
  if (!suffix) return status::IO;
  std::string tmp = ".tmp-" + *suffix;
  std::string name = itemFileName(it.Service, it.Account);
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return statusOfErrno(errno);
  base::fs::File file(fd, tmp);
  auto fail = [&](int32_t st) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return st;
  };
  crypto::SecretBytes content = encodeItem(it);
  if (auto err = file.Chmod(0600)) return fail(statusOf(err));
  if (auto err = file.WriteAll(content.bytes())) return fail(statusOf(err));
  if (auto err = file.Sync()) return fail(statusOf(err));
  if (auto err = file.Close()) return fail(statusOf(err));
  if (replace) {
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return fail(statusOfErrno(errno));
  } else {
    // A hard link never replaces: the add fails as a duplicate when the
    // item is already there.
    if (::linkat(dir, tmp.c_str(), dir, name.c_str(), 0) != 0) {
      const int e = errno;
      struct stat there {};
      if (e != EEXIST) return fail(statusOfErrno(e));
      if (::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(there.st_mode))
        return fail(status::DuplicateItem);
      if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return fail(statusOfErrno(errno));
    } else {
      ::unlinkat(dir, tmp.c_str(), 0);
    }
  }
  // The item is in place; it counts as written once that is durable.
  if (auto err = base::fs::SyncDirFd(dir)) return statusOf(err);
  return status::Success;
}

// The emulated add: refuses an access object when the keychain does not
// support them, and never replaces an existing item.
int32_t itemAdd(const KeychainEmulation& e, const Item& it) {
  if (!it.Requirement.empty() && e.RefuseAccessObjects) return status::Param;
  base::fs::File dir;
  if (int32_t st = openKeychain(e, true, dir); st != status::Success) return st;
  return writeItem(dir.fd(), it, false);
}

// The emulated update: changes only the data; accessibility and access stay.
int32_t itemUpdate(const KeychainEmulation& e, std::string_view service, std::string_view account,
                   crypto::ByteView data) {
  base::fs::File dir;
  if (int32_t st = openKeychain(e, false, dir); st != status::Success) return st;
  Item it;
  if (int32_t st = readItem(dir.fd(), service, account, it); st != status::Success) return st;
  it.Data = crypto::SecretBytes(data);
  return writeItem(dir.fd(), it, true);
}

void copyText(std::string_view text, char* buf, size_t cap) {
  if (buf == nullptr || cap == 0) return;
  size_t n = std::min(text.size(), cap - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
}

}  // namespace

std::string DefaultKeychainDir() {
  std::string base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && x[0] == '/') {
    base = x;
  } else {
    std::string home;
    if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
      home = h;
    } else if (const struct passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr &&
                                                                   pw->pw_dir[0] == '/') {
      home = pw->pw_dir;
    }
    if (home.empty()) return "";
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    base = (home == "/" ? "" : home) + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + brand::DirName() + "/keychain";
}

void ConfigureKeychainEmulation(KeychainEmulation e) {
  auto& s = emulation();
  std::lock_guard lock(s.mu);
  s.cfg = std::move(e);
}

extern "C" {

}  // extern "C"

namespace {

// The add of ov_put and ov_add: with an access object when one is asked for
// and the keychain takes it, else without.
int32_t addItem(const char* service, const char* account, const uint8_t* data, size_t length,
                const char* requirement, const char* label, int* bound, bool update) {
  if (bound != nullptr) *bound = 0;
  if (service == nullptr || account == nullptr || (data == nullptr && length > 0)) return status::Param;
  KeychainEmulation e = currentEmulation();
  crypto::ByteView value(data, length);
  Item it{.Service = service,
          .Account = account,
          .Accessible = std::string(AccessibleWhenUnlocked),
          .Data = crypto::SecretBytes(value)};
  bool withAccess = requirement != nullptr && requirement[0] != '\0';
  if (withAccess) {
    it.Requirement = requirement;
    it.Description = label != nullptr ? label : "";
  }
  int32_t st = itemAdd(e, it);
  if (st == status::Param && withAccess) {
    it.Requirement.clear();
    it.Description.clear();
    withAccess = false;
    st = itemAdd(e, it);
  } else if (st == status::Success && withAccess && bound != nullptr) {
    *bound = 1;
  }
  if (st == status::DuplicateItem && update) st = itemUpdate(e, service, account, value);
  return st;
}

}  // namespace

extern "C" {

int32_t ov_put(const char* service, const char* account, const uint8_t* data, size_t length,
               const char* requirement, const char* label, int* bound) {
  return addItem(service, account, data, length, requirement, label, bound, /*update=*/true);
}

int32_t ov_add(const char* service, const char* account, const uint8_t* data, size_t length,
               const char* requirement, const char* label, int* bound) {
  return addItem(service, account, data, length, requirement, label, bound, /*update=*/false);
}

int32_t ov_get(const char* service, const char* account, uint8_t** out, size_t* length) {
  if (out == nullptr || length == nullptr || service == nullptr || account == nullptr) return status::Param;
  *out = nullptr;
  *length = 0;
  KeychainEmulation e = currentEmulation();
  base::fs::File dir;
  if (int32_t st = openKeychain(e, false, dir); st != status::Success) return st;
  Item it;
  if (int32_t st = readItem(dir.fd(), service, account, it); st != status::Success) return st;
  auto* buf = static_cast<uint8_t*>(std::malloc(std::max<size_t>(it.Data.size(), 1)));
  if (buf == nullptr) return status::Allocate;
  if (!it.Data.empty()) std::memcpy(buf, it.Data.data(), it.Data.size());
  *out = buf;
  *length = it.Data.size();
  return status::Success;
}

int32_t ov_delete(const char* service, const char* account) {
  if (service == nullptr || account == nullptr) return status::Param;
  KeychainEmulation e = currentEmulation();
  base::fs::File dir;
  if (int32_t st = openKeychain(e, false, dir); st != status::Success) return st;
  std::string name = itemFileName(service, account);
  if (::unlinkat(dir.fd(), name.c_str(), 0) != 0) {
    return errno == ENOENT ? status::ItemNotFound : statusOfErrno(errno);
  }
  ::fsync(dir.fd());
  return status::Success;
}

void ov_identity(char* team, size_t teamCap, char* identifier, size_t identifierCap) {
  // Programs on this platform carry no code signature: both texts are empty.
  copyText("", team, teamCap);
  copyText("", identifier, identifierCap);
}

int32_t ov_set_interaction(int allowed) {
  emulation().interactionAllowed.store(allowed != 0);
  return status::Success;
}

void ov_free(void* buffer) { std::free(buffer); }

}  // extern "C"

}  // namespace ostrel::keychain
