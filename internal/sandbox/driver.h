// The sandbox driver: turns one command of an agent session into a confined
// command line with its environment, and keeps the temporary folders it made
// for each session until they are cleaned up.
//
//   sandbox::Seatbelt drv({.Log = &log, .Goos = "linux"});
//   auto p = TRY(drv.Prepare(ctx, session, {"/bin/ls", "-l"}, environ));
//   // start p.Argv with p.Env in p.Dir through the task launcher
//   drv.Cleanup(ctx, session.ID);   // when the session is idle
//
// On macOS ("darwin") modes "ro" and "rw" run under sandbox-exec with a
// generated profile; on Linux under bubblewrap, or for "ro" under Landlock
// through the companion "ostrel-landlock". Mode "full" runs unconfined.
// Refusals about the session's folders and programs are RPCErrors (see
// refusal.h); malformed requests are plain "sandbox: " errors.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "internal/obs/log.h"
#include "internal/sandbox/env.h"
#include "internal/sandbox/session.h"

namespace ostrel::sandbox {

inline const base::Error ErrUnsupportedOS = base::New("sandbox: only macOS and Linux are supported");
inline const base::Error ErrEmptyArgv = base::New("sandbox: empty argv");
inline const base::Error ErrInvalidSession = base::New("sandbox: invalid session id");
inline const base::Error ErrUnknownMode = base::New("sandbox: unknown mode");
inline const base::Error ErrNoProxyPort = base::New("sandbox: network enabled without a proxy port");
inline const base::Error ErrProxyOnLinux = base::New("sandbox: network through a proxy is not available on Linux");
inline const base::Error ErrNoBackend = base::New("sandbox: neither bubblewrap nor Landlock can run here");
inline const base::Error ErrWritableNeedsBwrap = base::New("sandbox: a writable session needs bubblewrap on Linux");
inline const base::Error ErrCleanup = base::New("sandbox: temp cleanup failed");

inline constexpr std::string_view BackendSeatbelt = "seatbelt";
inline constexpr std::string_view BackendNone = "none";
inline constexpr std::string_view BackendBwrap = "bwrap";
inline constexpr std::string_view BackendLandlock = "landlock";

struct Prepared {
  std::string Dir;  // the root, links evaluated
  sandbox::Mode Mode;
  std::string Backend;
  std::vector<std::string> Argv;
  sandbox::Env Env;
  // Removes every temporary folder recorded for the session.
  std::function<base::Error()> Cleanup;
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual base::Error Cleanup(const base::Context& ctx, std::string_view sessionID) = 0;
  virtual base::Result<Prepared> Prepare(const base::Context& ctx, const Session& s,
                                         const std::vector<std::string>& argv, const Env& env) = 0;
};

// What the Linux probe found.
struct LinuxSupport {
  std::string Bwrap;    // one of bwrap::Paths, or "" for none
  int LandlockABI = 0;  // 0 or less: none
};

// The Linux probe, run once for the life of the object.
class LinuxProbe {
 public:
  using Fn = std::function<LinuxSupport(const base::Context&)>;
  // fn empty: the real probe (bubblewrap at one of its paths that starts a
  // trial command in new namespaces, and the kernel's Landlock version).
  explicit LinuxProbe(Fn fn = {});
  // The first caller runs the probe without its cancellation; the others
  // wait and reuse the result.
  LinuxSupport Get(const base::Context& ctx);
  // The process-wide probe the driver uses by default.
  static LinuxProbe& Default();

 private:
  Fn fn_;
  std::once_flag once_;
  LinuxSupport got_;
};

// "bwrap", "landlock" or "" for what the probe found.
std::string LinuxBackend(const base::Context& ctx, LinuxProbe& probe = LinuxProbe::Default());

struct Options {
  obs::Logger* Log = nullptr;  // nullptr discards
  // "darwin" or "linux"; empty is the host's. Any other value refuses every
  // Prepare.
  std::string Goos;
  LinuxProbe* Linux = nullptr;         // nullptr: LinuxProbe::Default()
  DeveloperDir* Developer = nullptr;   // nullptr: DeveloperDir::Default()
  // The Landlock companion; empty: "ostrel-landlock" beside this executable.
  std::string LandlockLauncher;
};

// The one Driver.
class Seatbelt final : public Driver {
 public:
  explicit Seatbelt(Options opts);

  base::Error Cleanup(const base::Context& ctx, std::string_view sessionID) override;
  base::Result<Prepared> Prepare(const base::Context& ctx, const Session& s, const std::vector<std::string>& argv,
                                 const Env& env) override;

  // The folders recorded for a session (for tests and diagnostics).
  std::set<std::string> Temps(std::string_view sessionID) const EXCLUDES(mu_);

 private:
  base::Result<Prepared> prepare(const base::Context& ctx, const Session& s, const std::vector<std::string>& argv,
                                 const Env& env, int& ruleCount, std::string& backend);
  const obs::Logger& log() const;

  Options opts_;
  obs::Logger discard_;
  mutable base::Mutex mu_;
  std::map<std::string, std::set<std::string>, std::less<>> temps_ GUARDED_BY(mu_);
};

// Removes the folder at path and everything below it through descriptors,
// never following a link (a link is removed as a link). A missing path is no
// error.
base::Error RemoveTree(const std::string& path);

}  // namespace ostrel::sandbox
