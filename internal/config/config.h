// The one configuration record the service and the command-line program run
// with: built-in defaults, then four environment variables, then the optional
// strict config.json in the data directory (the later source wins).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::config {

// The build environment stamped into this program ("production" or "staging").
extern const std::string_view APIEnv;

inline const base::Error ErrAPIEnv =
    base::New("config: this build names an unknown environment (want \"production\" or \"staging\")");
inline const base::Error ErrHomeUnavailable = base::New("home directory is unavailable");
inline const base::Error ErrInvalidFile = base::New("config file is invalid");
inline const base::Error ErrForbiddenKey = base::New("config contains a forbidden key");
inline const base::Error ErrUnknownField = base::New("config contains an unknown field");
inline const base::Error ErrNotString = base::New("config field must be a string");
inline const base::Error ErrNotBool = base::New("config field must be true or false");
inline const base::Error ErrBrainMaxTurns = base::New("config brain_max_turns must be a whole number from 1 to 256");
inline const base::Error ErrCredentialStore =
    base::New("config credential_store must be \"keyring\", or \"file\" on Linux");
inline const base::Error ErrNotArray = base::New("config field must be an array of strings");
inline const base::Error ErrListItem = base::New("config list item must be a string");
inline const base::Error ErrPathEmpty = base::New("config path is empty");
inline const base::Error ErrNotAbsolute = base::New("config path is not absolute");
inline const base::Error ErrFilePermission = base::New("config file permission");
inline const base::Error ErrNotRegular = base::New("config file is not a regular file");
inline const base::Error ErrMediaOrigins = base::New("config media_origins must be wss:// origins without a path");
inline const base::Error ErrQEVBaseURL =
    base::New("config qev_base_url must be an address with a scheme and a host, such as https://executor.example");
inline const base::Error ErrTaskRoot = base::New(
    "config task_root must be a folder of its own, outside the service's data, run, log and session folders "
    "and outside ~/Library");
inline const base::Error ErrSymlinkDir = base::New("refusing symlink directory");
inline const base::Error ErrNotDirectory = base::New("path is not a directory");
inline const base::Error ErrDirOwner = base::New("directory owner");

inline constexpr std::string_view PlatformDarwin = "darwin";
inline constexpr std::string_view PlatformLinux = "linux";
// "darwin" or "linux": the platform this program was built for.
std::string_view HostPlatform();

struct Config {
  std::string DataDir;
  std::string RunDir;
  std::string LogDir;
  std::string WorkRoot;
  std::string SessionFilesRoot;
  std::string ProductAPI;
  std::string QEVBaseURL;
  std::string ExecutorWSURL;
  std::vector<std::string> TrustedDesktopExecutables;
  bool LocalConfirmation = false;
  bool MachineScopedToken = false;
  std::string SrtWinPath;
  bool LocalBrain = false;
  std::string BrainRuntimeDir;
  std::string CuaDriverPath;
  std::string CredentialStore;
  bool IsolatedDesktopData = false;
  int BrainMaxTurns = 0;
  std::string TaskRoot;
  std::string OrgRoot;
  std::vector<std::string> MediaOrigins;

  // RunDir + "/service.sock".
  std::string SocketPath() const;

  bool operator==(const Config&) const = default;
};

struct Options {
  // "darwin" or "linux"; empty is the host. Decides path case folding and the
  // credential stores allowed.
  std::string Platform;
  // The build environment; empty is the stamped APIEnv. For tests.
  std::string APIEnv;
};

// Loads the configuration. On failure the record is empty and the error is
// one of the fixed errors above or "read config: <kind>".
base::Result<Config> Load(const Options& opts = {});

// Creates DataDir, RunDir and LogDir (mode 0700, owned by this user, not
// links), setting the mode again on every call. Stops at the first failure.
base::Error EnsureDirs(const Config& cfg);

// Records path in <dataDir>/config.json's trusted_desktop_executables. False
// with no error when it is already listed.
base::Result<bool> AddTrustedDesktop(const std::string& dataDir, const std::string& path,
                                     const Options& opts = {});

// The parent folder of taskRoot joined with "Organizations".
std::string OrgRootFor(std::string_view taskRoot);

struct EnvEndpoints {
  std::string ProductAPI;
  std::string QEVBaseURL;
};
// The default addresses of "production" or "staging"; ErrAPIEnv otherwise.
base::Result<EnvEndpoints> Endpoints(std::string_view environment);

// ErrAPIEnv unless the stamped environment is "production" or "staging".
base::Error CheckAPIEnv();

}  // namespace ostrel::config
