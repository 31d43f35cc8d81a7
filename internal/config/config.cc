#include "internal/config/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/net/urlcheck.h"
#include "config_stamp.h"
#include "internal/brand/brand.h"
#include "internal/config/helper_app.h"
#include "internal/config/paths.h"
#include "internal/obs/redact.h"
#include "qev-executor-sdk/channel/options.h"

namespace ostrel::config {

const std::string_view APIEnv = OSTREL_STAMP_API_ENV;

namespace {

using base::json::Value;
using base::fs::CleanPath;
using detail::Expand;
using detail::Inside;
using detail::Join;

const base::Error errPlatform = base::New("config: platform must be \"darwin\" or \"linux\"");

constexpr size_t maxConfigFile = 16 << 20;
constexpr std::string_view configName = "config.json";
constexpr std::string_view configTempPrefix = ".config-";
// Beside the configuration: every change of it holds this file's exclusive
// lock from its read to its rename, so one process never writes back a copy
// that misses another's change.
constexpr std::string_view configLockName = "config.json.lock";
constexpr std::string_view keyringStore = "keyring";
constexpr std::string_view fileStore = "file";

struct EnvDefaults {
  std::string_view name;
  std::string_view productAPI;
  std::string_view qevBaseURL;
  std::string_view mediaOrigin;
};

// The endpoints each build environment starts from.
constexpr EnvDefaults envDefaults[] = {
    {"production", "https://api.ostrel.ai", "https://executor.ostrel.ai", "wss://rtc.ostrel.ai"},
    {"staging", "https://api.staging.ostrel.ai", "https://executor.staging.ostrel.ai", "wss://rtc.staging.ostrel.ai"},
};

const EnvDefaults* findEnv(std::string_view env) {
  for (const auto& e : envDefaults)
    if (e.name == env) return &e;
  return nullptr;
}

enum class KeyType { String, Path, Flag, Turns, Executables, Origins };

struct AllowedKey {
  std::string_view name;
  KeyType type;
};

// The keys config.json may hold (allowedConfigKeys).
constexpr AllowedKey allowedConfigKeys[] = {
    {"data_dir", KeyType::String},
    {"run_dir", KeyType::String},
    {"log_dir", KeyType::String},
    {"work_root", KeyType::String},
    {"session_files_root", KeyType::String},
    {"task_root", KeyType::String},
    {"product_api", KeyType::String},
    {"qev_base_url", KeyType::String},
    {"executor_ws_url", KeyType::String},
    {"trusted_desktop_executables", KeyType::Executables},
    {"local_confirmation", KeyType::Flag},
    {"machine_scoped_token", KeyType::Flag},
    {"srt_win_path", KeyType::String},
    {"local_brain", KeyType::Flag},
    {"brain_runtime_dir", KeyType::String},
    {"brain_max_turns", KeyType::Turns},
    {"credential_store", KeyType::String},
    {"media_origins", KeyType::Origins},
};

const AllowedKey* findKey(std::string_view name) {
  for (const auto& k : allowedConfigKeys)
    if (k.name == name) return &k;
  return nullptr;
}

bool forbiddenKey(std::string_view key) {
  const std::string l = base::ToLowerASCII(key);
  if (l == "machine_scoped_token") return false;
  for (std::string_view w : {"token", "secret", "password", "key"})
    if (l.find(w) != std::string::npos) return true;
  return false;
}

// True when a forbidden key name appears anywhere in v.
bool hasForbiddenKey(const Value& v) {
  if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      if (forbiddenKey(k) || hasForbiddenKey(e)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (hasForbiddenKey(e)) return true;
  }
  return false;
}

// Exactly "wss://" + host with an optional port.
bool validMediaOrigin(const std::string& s) {
  auto u = boost::urls::parse_uri(s);
  if (!u) return false;
  if (u->scheme() != "wss" || !u->has_authority() || u->encoded_host().empty()) return false;
  if (u->has_userinfo() || !u->encoded_path().empty() || u->has_query() || u->has_fragment()) return false;
  return s == "wss://" + std::string(u->encoded_host_and_port());
}

bool wholeTurns(const Value& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    return n >= 1 && n <= 256;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<int64_t>();
    return n >= 1 && n <= 256;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return std::isfinite(d) && std::floor(d) == d && d >= 1 && d <= 256;
  }
  return false;
}

base::Error checkValue(const AllowedKey& k, const Value& v) {
  switch (k.type) {
    case KeyType::Executables:
    case KeyType::Origins:
      if (!v.is_array()) return ErrNotArray;
      for (const auto& e : v) {
        if (!e.is_string()) return ErrListItem;
        const auto& s = e.get_ref<const std::string&>();
        if (k.type == KeyType::Executables) {
          if (s.empty()) return ErrPathEmpty;
          if (s.front() != '/') return ErrNotAbsolute;
        } else if (!validMediaOrigin(s)) {
          return ErrMediaOrigins;
        }
      }
      return {};
    case KeyType::Flag:
      if (!v.is_boolean()) return ErrNotBool;
      return {};
    case KeyType::Turns:
      if (!wholeTurns(v)) return ErrBrainMaxTurns;
      return {};
    case KeyType::String:
    case KeyType::Path:
      if (!v.is_string()) return ErrNotString;
      return {};
  }
  return {};
}

// The fixed error with the file and, where one is at fault, the field or the
// line, so a person knows what to mend; Is still matches the fixed error.
base::Error inConfigFile(const base::Error& err, const std::string& path, const std::string& where = {}) {
  if (where.empty()) return base::Mask(err, fmt::format("{}: {}", err.message(), path));
  return base::Mask(err, fmt::format("{}: {} ({})", err.message(), path, where));
}

std::string fieldName(std::string_view key) { return "field " + base::Quote(key); }

// Reads and checks <dir>/config.json: nullopt when absent, else its object.
base::Result<std::optional<Value>> readConfigFile(const std::string& path) {
  auto info = base::fs::Lstat(path);
  if (!info) {
    if (base::Is(info.error(), base::Errno(ENOENT))) return std::nullopt;
    return obs::KindError("read config", info.error());
  }
  if (!info->IsRegular()) return inConfigFile(ErrNotRegular, path);
  if (info->Perm() != 0600) return inConfigFile(ErrFilePermission, path, fmt::format("mode {:04o}, want 0600", info->Perm()));
  auto text = base::fs::ReadFileNoFollow(path, maxConfigFile);
  if (!text) return obs::KindError("read config", text.error());
  auto doc = base::json::Parse(*text, maxConfigFile);
  if (!doc) {
    const auto* syntax = base::As<base::json::SyntaxErrorInfo>(doc.error());
    if (!syntax) return inConfigFile(ErrInvalidFile, path, doc.error().message());
    const size_t at = std::min(syntax->Offset, text->size());
    const auto line = 1 + std::count(text->begin(), text->begin() + static_cast<std::ptrdiff_t>(at), '\n');
    return inConfigFile(ErrInvalidFile, path, fmt::format("line {}: {}", line, doc.error().message()));
  }
  if (!doc->is_object()) return inConfigFile(ErrInvalidFile, path, "not a JSON object");
  // Secret-looking names anywhere come first: they are refused even under a
  // key that would be refused as unknown.
  if (hasForbiddenKey(*doc)) return inConfigFile(ErrForbiddenKey, path);
  for (const auto& [key, v] : doc->items()) {
    const AllowedKey* k = findKey(key);
    if (!k) return inConfigFile(ErrUnknownField, path, fieldName(key));
    if (auto err = checkValue(*k, v)) return inConfigFile(err, path, fieldName(key));
  }
  return std::optional<Value>(std::move(*doc));
}

base::Result<std::string> expandChecked(std::string_view home, std::string_view p) {
  if (p.empty()) return ErrNotAbsolute;
  std::string out = Expand(home, p);
  if (out.empty() || out.front() != '/') return ErrNotAbsolute;
  return out;
}

std::vector<std::string> stringList(const Value& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.get<std::string>());
  return out;
}

// The folder the program's executable lies in, as seen at first use.
std::string brainRuntimeDefault() {
  static const std::string dir = [] {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    std::string exe(buf, static_cast<size_t>(n));
    if (exe.front() != '/') {
      if (exe.starts_with("./")) exe.erase(0, 2);
      char cwd[PATH_MAX];
      if (!::getcwd(cwd, sizeof cwd)) return std::string();
      exe = Join(cwd, exe);
    }
    if (char* real = ::realpath(exe.c_str(), nullptr)) {
      exe = real;
      std::free(real);
    }
    if (exe.empty() || exe.front() != '/') return std::string();
    return Join(detail::Dir(exe), "qev-executor");
  }();
  return dir;
}

bool foldPaths(std::string_view platform) { return platform == PlatformDarwin; }

base::Result<std::string> platformOf(const Options& o) {
  if (o.Platform.empty()) return std::string(HostPlatform());
  if (o.Platform != PlatformDarwin && o.Platform != PlatformLinux) return errPlatform;
  return o.Platform;
}

bool credentialStoreAllowed(std::string_view platform, std::string_view store) {
  if (store == keyringStore) return true;
  return platform == PlatformLinux && store == fileStore;
}

// Refuses a task root (or organisations root) that is not a folder of its own.
base::Error checkTaskRoot(const std::string& p, const Config& c, const std::string& home, bool fold) {
  if (p == "/" || detail::SamePath(p, home, fold)) return ErrTaskRoot;
  for (const std::string* d : {&c.DataDir, &c.RunDir, &c.LogDir, &c.SessionFilesRoot, &c.WorkRoot}) {
    if (d->empty()) continue;
    if (Inside(p, *d, fold) || Inside(*d, p, fold)) return ErrTaskRoot;
  }
  if (Inside(p, Join(home, "Library"), fold)) return ErrTaskRoot;
  return {};
}

bool sameDirectory(const std::string& a, const std::string& b) {
  if (CleanPath(a) == CleanPath(b)) return true;
  auto ia = base::fs::Stat(a);
  auto ib = base::fs::Stat(b);
  return ia && ib && ia->SameFile(*ib);
}

const Value* member(const Value& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// The defaults: beneath the home folder, and the build environment's
// addresses.
Config defaultConfig(const std::string& home, const EnvDefaults& env) {
  const std::string dirName = brand::DirName();
  const std::string support = Join(home, "Library/Application Support/" + dirName);
  Config c;
  c.DataDir = Join(support, "service");
  c.RunDir = Join(support, "run");
  c.LogDir = Join(home, "Library/Logs/" + dirName + "/service");
  c.SessionFilesRoot = Join(support, "sessions");
  c.ProductAPI = env.productAPI;
  c.QEVBaseURL = env.qevBaseURL;
  c.LocalConfirmation = true;
  c.LocalBrain = true;
  c.CredentialStore = keyringStore;
  c.BrainMaxTurns = 100;
  c.TaskRoot = Join(home, dirName + "/Tasks");
  c.MediaOrigins = {std::string(env.mediaOrigin)};
  return c;
}

void applyEnvironment(Config& c) {
  auto fromEnv = [](const char* name, std::string& field) {
    const char* v = std::getenv(name);
    if (v && *v) field = v;
  };
  fromEnv("OSTREL_DATA_DIR", c.DataDir);
  fromEnv("OSTREL_API_URL", c.ProductAPI);
  fromEnv("OSTREL_QEV_BASE_URL", c.QEVBaseURL);
  fromEnv("OSTREL_EXECUTOR_WS_URL", c.ExecutorWSURL);
}

// config.json over the defaults and the environment.
base::Error applyConfigFile(Config& c, const Value& f, const std::string& home, const std::string& platform) {
  auto str = [&](std::string_view key) -> const std::string* {
    const Value* v = member(f, key);
    return v ? &v->get_ref<const std::string&>() : nullptr;
  };
  auto fieldPath = [&](std::string_view key, const std::string& p) -> base::Result<std::string> {
    auto out = expandChecked(home, p);
    if (!out) return std::unexpected(base::Mask(out.error(), out.error().message() + " (" + fieldName(key) + ")"));
    return out;
  };
  if (const Value* v = member(f, "local_confirmation")) c.LocalConfirmation = v->get<bool>();
  if (const Value* v = member(f, "machine_scoped_token")) c.MachineScopedToken = v->get<bool>();
  if (const Value* v = member(f, "local_brain")) c.LocalBrain = v->get<bool>();
  if (const Value* v = member(f, "brain_max_turns")) c.BrainMaxTurns = static_cast<int>(v->get<double>());
  if (const Value* v = member(f, "trusted_desktop_executables")) c.TrustedDesktopExecutables = stringList(*v);
  if (const Value* v = member(f, "media_origins")) c.MediaOrigins = stringList(*v);
  if (const std::string* s = str("data_dir")) {
    c.DataDir = TRY(fieldPath("data_dir", *s));
    if (!member(f, "work_root")) c.WorkRoot = Join(c.DataDir, "work");
  }
  if (const std::string* s = str("work_root")) c.WorkRoot = *s;
  if (const std::string* s = str("run_dir")) c.RunDir = *s;
  if (const std::string* s = str("log_dir")) c.LogDir = *s;
  if (const std::string* s = str("session_files_root")) c.SessionFilesRoot = *s;
  if (const std::string* s = str("task_root")) c.TaskRoot = *s;
  if (const std::string* s = str("product_api")) c.ProductAPI = *s;
  if (const std::string* s = str("qev_base_url")) c.QEVBaseURL = *s;
  if (const std::string* s = str("executor_ws_url")) c.ExecutorWSURL = *s;
  if (const std::string* s = str("srt_win_path")) c.SrtWinPath = TRY(fieldPath("srt_win_path", *s));
  if (const std::string* s = str("credential_store")) {
    if (!credentialStoreAllowed(platform, *s)) return ErrCredentialStore;
    c.CredentialStore = *s;
  }
  if (const std::string* s = str("brain_runtime_dir")) c.BrainRuntimeDir = TRY(fieldPath("brain_runtime_dir", *s));
  return {};
}

// The remaining paths expanded, and the task root rules.
base::Error finishPaths(Config& c, const std::string& home, bool fold) {
  for (std::string* p : {&c.RunDir, &c.LogDir, &c.WorkRoot, &c.SessionFilesRoot, &c.TaskRoot})
    *p = TRY(expandChecked(home, *p));
  c.OrgRoot = OrgRootFor(c.TaskRoot);
  c.DataDir = TRY(expandChecked(home, c.DataDir));
  TRY(checkTaskRoot(c.TaskRoot, c, home, fold));
  if (Inside(c.TaskRoot, c.OrgRoot, fold) || Inside(c.OrgRoot, c.TaskRoot, fold)) return ErrTaskRoot;
  TRY(checkTaskRoot(c.OrgRoot, c, home, fold));
  return {};
}

base::Result<Config> load(const Options& opts) {
  const std::string platform = TRY(platformOf(opts));
  const bool fold = foldPaths(platform);
  const EnvDefaults* env = findEnv(opts.APIEnv.empty() ? APIEnv : std::string_view(opts.APIEnv));
  if (!env) return ErrAPIEnv;
  const char* homeEnv = std::getenv("HOME");
  if (!homeEnv || !*homeEnv || homeEnv[0] != '/') return ErrHomeUnavailable;
  const std::string home = CleanPath(homeEnv);

  Config c = defaultConfig(home, *env);
  const std::string defaultDataDir = c.DataDir;
  applyEnvironment(c);
  // The data directory first: config.json lives there.
  c.DataDir = TRY(expandChecked(home, c.DataDir));
  c.WorkRoot = Join(c.DataDir, "work");
  c.BrainRuntimeDir = brainRuntimeDefault();
  if (std::string app = InstalledHelperApp(); !app.empty())
    c.CuaDriverPath = Join(app, "Contents/Resources/cua-driver");
  // Temporary copies a killed writer left behind go on the way in.
  base::fs::RemoveStaleAtomicTemps(c.DataDir, configTempPrefix);
  const std::string path = Join(c.DataDir, configName);
  auto file = TRY(readConfigFile(path));
  if (file) {
    if (auto err = applyConfigFile(c, *file, home, platform)) return inConfigFile(err, path);
  }
  if (auto [origin, changed] = qevexecutor::MigrateExecutorURL(c.QEVBaseURL); changed) c.QEVBaseURL = origin;
  // Without "https://" the address would be read as a plain-http host and port.
  if (!c.QEVBaseURL.empty() && !base::urlcheck::ReadURL(c.QEVBaseURL)) return ErrQEVBaseURL;
  TRY(finishPaths(c, home, fold));
  // A data directory of its own isolates the desktop's data.
  c.IsolatedDesktopData = !sameDirectory(c.DataDir, defaultDataDir);
  return c;
}

// mkdir -p with mode 0700 for every folder it creates, each synced into its
// parent (the configuration written into a new folder must not vanish with
// it).
base::Error mkdirAll(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::PathError("mkdir", p, base::Errno(ENOTDIR));
  }
  const std::string parent = detail::Dir(p);
  if (parent != p) TRY(mkdirAll(parent));
  if (::mkdir(p.c_str(), 0700) != 0) {
    const int e = errno;
    if (e == EEXIST && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::PathError("mkdir", p, base::Errno(e));
  }
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::PathError("sync dir", parent, base::LastErrno());
  base::fs::File dir(fd, parent);
  if (base::Error err = base::fs::SyncDirFd(dir.fd())) return base::PathError("sync dir", parent, err);
  return {};
}

// One managed directory: created 0700 when missing, a real folder owned by
// this user, its mode set to 0700.
base::Error ensureDir(const std::string& p) {
  if (p.empty() || p.front() != '/') return ErrNotAbsolute;
  auto info = base::fs::Lstat(p);
  if (!info) {
    if (!base::Is(info.error(), base::Errno(ENOENT))) return obs::KindError("ensure directory", info.error());
    if (base::Error err = mkdirAll(p)) return obs::KindError("ensure directory", err);
    info = base::fs::Lstat(p);
    if (!info) return obs::KindError("ensure directory", info.error());
  }
  if (info->IsSymlink()) return ErrSymlinkDir;
  if (!info->IsDir()) return ErrNotDirectory;
  if (info->Uid != ::getuid()) return ErrDirOwner;
  if (::chmod(p.c_str(), 0700) != 0) return obs::KindError("ensure directory", base::LastErrno());
  return {};
}

// Takes the configuration's lock (waiting for another process's change to
// end); the lock goes with the returned file.
base::Result<base::fs::File> lockConfig(const std::string& dataDir) {
  const std::string path = Join(dataDir, configLockName);
  // Non-blocking open: a FIFO planted at the path must not hold the caller.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return obs::KindError("lock config", base::LastErrno());
  base::fs::File f(fd, path);
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return obs::KindError("lock config", base::LastErrno());
  if (!S_ISREG(st.st_mode)) return ErrNotRegular;
  int rc;
  do {
    rc = ::flock(f.fd(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return obs::KindError("lock config", base::LastErrno());
  return f;
}

}  // namespace

std::string_view HostPlatform() {
#ifdef __APPLE__
  return PlatformDarwin;
#else
  return PlatformLinux;
#endif
}

std::string Config::SocketPath() const { return Join(RunDir, "service.sock"); }

std::string OrgRootFor(std::string_view taskRoot) { return Join(detail::Dir(CleanPath(taskRoot)), "Organizations"); }

base::Result<EnvEndpoints> Endpoints(std::string_view environment) {
  const EnvDefaults* e = findEnv(environment);
  if (!e) return ErrAPIEnv;
  return EnvEndpoints{.ProductAPI = std::string(e->productAPI), .QEVBaseURL = std::string(e->qevBaseURL)};
}

base::Error CheckAPIEnv() {
  if (!findEnv(APIEnv)) return ErrAPIEnv;
  return {};
}

base::Result<Config> Load(const Options& opts) { return load(opts); }

base::Error EnsureDirs(const Config& cfg) {
  for (const std::string* d : {&cfg.DataDir, &cfg.RunDir, &cfg.LogDir}) TRY(ensureDir(*d));
  return {};
}

base::Result<bool> AddTrustedDesktop(const std::string& dataDir, const std::string& path, const Options& opts) {
  const std::string platform = TRY(platformOf(opts));
  const bool fold = foldPaths(platform);
  if (path.empty()) return ErrPathEmpty;
  if (path.front() != '/' || CleanPath(path) != path) return ErrNotAbsolute;
  TRY(ensureDir(dataDir));
  const base::fs::File lock = TRY(lockConfig(dataDir));
  const std::string file = Join(dataDir, configName);
  auto doc = TRY(readConfigFile(file));
  Value obj = doc ? std::move(*doc) : Value::object();
  std::vector<std::string> list;
  if (const Value* v = member(obj, "trusted_desktop_executables")) list = stringList(*v);
  for (const auto& p : list)
    if (fold ? base::ToLowerASCII(p) == base::ToLowerASCII(path) : p == path) return false;
  list.push_back(path);
  obj["trusted_desktop_executables"] = list;
  auto text = base::json::Encode(obj, {.SortKeys = true, .Indent = "  "});
  if (!text) return ErrInvalidFile;
  text->push_back('\n');
  if (base::Error err = base::fs::WriteFileAtomic(file, *text, {.TempPrefix = std::string(configTempPrefix), .Mode = 0600, .Sync = true}))
    return obs::KindError("write config", err);
  return true;
}

}  // namespace ostrel::config
