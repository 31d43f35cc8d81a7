// The computer-use helper app: its names and paths, its verified
// installation from this app bundle, and the command that starts it.
//
//   auto cmd = TRY(spawn::HelperCommand(ctx, {"status"}));
//   cmd.Spawn.Stdout = base::Stdio::Pipe();
//   auto helper = TRY(spawn::StartHelper(std::move(cmd)));
//
// The helper is never run from inside the bundle: EnsureHelper makes sure a
// copy that passes the signing requirement and has the bundle's code hash is
// installed at InstalledHelperApp(), copying it there when it is missing,
// changed or stale; the command is `ostrel --internal-helper -- <args…>`,
// which only replaces itself with the installed executable.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/process.h"

namespace ostrel::spawn {

inline const base::Error ErrHelperMissing = base::New("spawn: the computer use helper is not in this app");
inline const base::Error ErrHelperRejected = base::New("spawn: the computer use helper failed its signature check");

inline constexpr std::string_view HelperExecutable = "OstrelComputerUse";

// The brand's helper app name ("<DirName> Computer Use.app") and bundle
// identifier ("<prefix>.computer-use").
std::string HelperApp();
std::string HelperBundleID();
// ~/Library/Application Support/<DirName>/Computer Use, the installed app in
// it, and its executable; each "" when the home folder is unset or relative.
std::string HelperDir();
std::string InstalledHelperApp();
std::string HelperPath();
// The helper inside this app bundle: <parent of this executable's folder>/Helpers/<HelperApp>.
std::string SourceHelper();

// Makes sure the installed copy passes the signing requirement and has the
// code hash of this app's helper, installing it when needed.
base::Error EnsureHelper(const base::Context& ctx);

// A helper process ready to start. The caller sets the standard streams of
// Spawn, then calls StartHelper.
struct HelperCmd {
  base::SpawnOptions Spawn;  // this executable, "--internal-helper", "--", the arguments
  base::Context Ctx;         // the child is killed when it ends
};
base::Result<HelperCmd> HelperCommand(const base::Context& ctx, const std::vector<std::string>& args);

struct StartedHelper {
  std::unique_ptr<base::Process> Proc;
  base::Registration Kill;  // declared after Proc: stops before the process goes
};
base::Result<StartedHelper> StartHelper(HelperCmd cmd);

// The helper role: `ostrel --internal-helper -- <args…>`. Returns only the
// error of a failed start.
base::Error RunHelperRole(const std::vector<std::string>& args);

// What the installer needs to know about a bundle tree.
struct Fingerprint {
  std::string Path;
  std::array<uint8_t, 32> Files{};
  bool operator==(const Fingerprint&) const = default;
};
// The bundle's tree digest (path, inode, size and status-change time of
// every entry, links not followed); nullopt when any entry cannot be read.
std::optional<Fingerprint> FingerprintOf(const std::string& bundle);

// The code-signature test: "signature check failed (N)" for a non-zero ov_check.
base::Error CheckCode(const std::string& bundle, const std::string& requirement, bool full);
// The code hash as 40 lower-case hex digits, or "no code hash".
base::Result<std::string> CodeHash(const std::string& bundle);
// Copies the bundle from into to (which must not exist), keeping modes and
// copying links as links; failures read "ditto: " + the cause.
base::Error Ditto(const base::Context& ctx, const std::string& from, const std::string& to);

inline constexpr base::Duration ToolTimeout = std::chrono::seconds(60);
inline constexpr base::Duration LockPoll = std::chrono::milliseconds(100);

struct InstallerOptions {
  // This program's signing team; "" for an unsigned program.
  std::function<std::string()> Team;
  std::function<base::Error(const std::string& bundle, const std::string& requirement, bool full)> Check;
  std::function<base::Result<std::string>(const std::string& bundle)> CdHash;
  std::function<base::Error(const base::Context& ctx, const std::string& from, const std::string& to)> CopyApp;
  base::Clock* Clock = nullptr;  // for the lock's polling; the real clock when null
};

// The installer of one process. Its caches live as long as it does.
class Installer {
 public:
  // Unset functions take the platform's: platformIdentity's team,
  // CheckCode, CodeHash and Ditto.
  explicit Installer(InstallerOptions opts = {});
  base::Error Ensure(const base::Context& ctx, const std::string& src, const std::string& dst);

 private:
  base::Result<std::string> requirement();
  base::Error checkSource(const std::string& src, const std::string& req) REQUIRES(mu_);
  bool current(const std::string& dst, const std::string& req) REQUIRES(mu_);
  base::Error install(const base::Context& ctx, const std::string& src, const std::string& dst,
                      const std::string& req) REQUIRES(mu_);

  InstallerOptions opts_;
  base::Mutex mu_;
  std::optional<Fingerprint> src_ GUARDED_BY(mu_);
  std::optional<Fingerprint> dst_ GUARDED_BY(mu_);
  std::string srcHash_ GUARDED_BY(mu_);
};

namespace detail {
// The source helper for an executable path (already resolved); "" when relative.
std::string SourceHelperOf(const std::string& exe);
// The held ".lock" of an installation folder; released when destroyed.
class DirLock {
 public:
  static base::Result<DirLock> Take(const base::Context& ctx, const std::string& dir, base::Clock& clock);
  DirLock(DirLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DirLock& operator=(DirLock&&) = delete;
  ~DirLock();

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};
}  // namespace detail

}  // namespace ostrel::spawn
