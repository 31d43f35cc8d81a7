// The removal of the local app.
#include "internal/install/uninstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "base/cleanup.h"
#include "base/confined_dir.h"
#include "base/fs.h"
#include "base/rpc_codes.h"
#include "base/text.h"
#include "internal/brand/brand.h"
#include "internal/install/errors.h"
#include "internal/install/files.h"
#include "internal/ipc/protocol.h"
#include "internal/store/db.h"
#include "internal/store/lock.h"

namespace ostrel::install {

namespace fs = std::filesystem;

using detail::CodeErr;
using detail::GeneralErr;

namespace {

// The items the local clean-up deletes, in order; the identity key last.
constexpr std::string_view SecretItems[] = {"token_key", "machine_token", "model_key", "remote_screen_key"};
constexpr std::string_view IdentityItem = "device_key";

std::string uninstallPlatform(const UninstallEnv& u) {
  return u.Platform.empty() ? std::string(config::HostPlatform()) : u.Platform;
}

base::Error say(const UninstallEnv& u, std::string_view line) { return u.Host.Say ? u.Host.Say(line) : base::Error(); }



std::string removeCLILink(const UninstallEnv& u, const install::AppBundle& b) {
  auto path = u.Bundle.LinkPath ? u.Bundle.LinkPath() : base::Result<std::string>(std::unexpected(base::New("")));
  if (!path || !Present(*path)) return "none";
  if (u.Bundle.LinksTo && u.Bundle.LinksTo(*path, b.CLI)) return ::unlink(path->c_str()) == 0 ? "removed" : "kept";
  return "kept";
}

// Paths left, or the error that stopped the clean-up before any folder.
base::Result<std::vector<std::string>> clearLocal(const base::Context& ctx, const UninstallEnv& u, const config::Config& cfg,
                                                  const std::string& home, bool keepIdentity) {
  obs::Logger log = u.Host.Log;
  if (auto l = store::TryLock(ctx, cfg.DataDir, {.Log = &log}); !l) {
    if (base::Is(l.error(), store::ErrLocked))
      return std::unexpected(CodeErr(base::rpc::ipc::Conflict, detail::KindServiceBusy,
                                     "another ostrel process is using the state; try again in a moment"));
  } else {
    (void)l->Close();
  }
  if (u.Host.Secrets) {
    auto s = u.Host.Secrets(cfg);
    bool bad = !s;
    if (s) {
      std::vector<std::string_view> items(std::begin(SecretItems), std::end(SecretItems));
      if (!keepIdentity) items.push_back(IdentityItem);
      for (auto item : items)
        if (auto err = s->Delete(ctx, item); err && !base::Is(err, keychain::ErrNotFound)) bad = true;
    }
    if (bad) return std::unexpected(GeneralErr(detail::KindCredentialStoreFailed, "the credentials could not be removed"));
  }
  std::vector<std::string> left;
  if (!install::RemoveDir(cfg.DataDir, home, keepIdentity ? "credentials" : "")) left.push_back(cfg.DataDir);
  if (!cfg.SessionFilesRoot.empty() && !install::RemoveSessionFiles(cfg.SessionFilesRoot, home))
    left.push_back(cfg.SessionFilesRoot);
  const std::string support = home + "/Library/Application Support/" + brand::DirName();
  for (const std::string& d : {cfg.RunDir, support + "/local", support + "/Computer Use"})
    if (!d.empty() && !install::RemoveDir(d, home)) left.push_back(d);
  return left;
}

std::string timeOfDay(const UninstallEnv& u) {
  auto now = u.Host.WallClock().Now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{:02}.{:02}.{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The Trash's info file text (the freedesktop Trash keys), with the
// path escaped as a URI path.
std::string trashInfo(const std::string& path, const UninstallEnv& u) {
  auto now = u.Host.WallClock().Now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::string escaped;
  for (unsigned char c : path) {
    if (base::IsAlnumASCII(static_cast<char>(c)) || std::string_view("/-_.~").find(static_cast<char>(c)) != std::string_view::npos)
      escaped += static_cast<char>(c);
    else
      escaped += fmt::format("%{:02X}", c);
  }
  return fmt::format("[Trash Info]\nPath={}\nDeletionDate={:04}-{:02}-{:02}T{:02}:{:02}:{:02}\n", escaped,
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

base::json::Value ToJSON(const UninstallResult& r) {
  base::json::Value v = base::json::Value::object();
  v["server"] = r.Server;
  v["stopped"] = r.Stopped;
  v["background"] = r.Background;
  v["cli_link"] = r.CLILink;
  v["cleared"] = r.Cleared;
  v["identity_kept"] = r.IdentityKept;
  v["app"] = r.App;
  if (!r.AppPath.empty()) v["app_path"] = r.AppPath;
  return v;
}

base::Error TrashApp(const UninstallEnv& u, const std::string& root, const std::string& home) {
  const bool xdg = uninstallPlatform(u) == "linux";
  std::string trash = home + "/.Trash";
  std::string info;
  if (xdg) {
    std::string data = u.DataHome;
    if (data.empty()) {
      const char* x = std::getenv("XDG_DATA_HOME");
      data = x && *x == '/' ? x : home + "/.local/share";
    }
    info = data + "/Trash/info";
    trash = data + "/Trash/files";
    TRY(base::fs::MkdirAll(info, 0700));
  }
  TRY(base::fs::MkdirAll(trash, 0700));
  std::string name = fs::path(root).filename().string();
  std::string target = trash + "/" + name;
  // The XDG Trash reserves a name through its info file first.
  auto reserve = [&](const std::string& n) -> bool {
    if (Present(trash + "/" + n)) return false;
    if (!xdg) return true;
    auto f = base::fs::Open(info + "/" + n + ".trashinfo", O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!f) return false;
    std::string text = trashInfo(root, u);
    bool ok = ::write(f->fd(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    (void)f->Close();
    return ok;
  };
  std::string chosen = name;
  if (!reserve(chosen)) {
    std::string stem = name.ends_with(".app") ? name.substr(0, name.size() - 4) : name;
    chosen = stem + " " + timeOfDay(u) + ".app";
    if (!reserve(chosen)) return base::New("the Trash already holds " + chosen);
  }
  target = trash + "/" + chosen;
  if (::rename(root.c_str(), target.c_str()) != 0) {
    int saved = errno;
    if (xdg) (void)::unlink((info + "/" + chosen + ".trashinfo").c_str());
    return base::LinkError("rename", root, target, base::Errno(saved));
  }
  return {};
}

namespace {

// Unpairs through the running service and stops it, or unpairs offline when
// none runs; c keeps the loaded configuration for the steps after.
base::Error unpairAndStop(const base::Context& ctx, const UninstallEnv& u, config::Config& cfg,
                          UninstallResult& res) {
  std::unique_ptr<ServiceConn> conn;
  TRY(u.Host.Connect(ctx, cfg, conn));
  if (!conn) {
    if (!Present(cfg.DataDir)) {
      res.Server = "none";
    } else {
      res.Server = TRY(u.Bundle.UnpairOffline(ctx, cfg));
    }
    return {};
  }
  base::Cleanup closeLater([client = conn.get()] { (void)client->Close(); });
  if (conn->Class() != "terminal")
    return CodeErr(base::rpc::ipc::Forbidden, detail::KindTerminalRequired,
                   "the service does not treat this command as running in a terminal");
  bool noMethod = false;
  auto un = conn->Call(ctx, "service.unpair");
  if (!un) {
    const auto* x = base::As<ipc::Error>(un.error());
    if (!x || x->Code != base::rpc::MethodNotFound) return un.error();
    noMethod = true;
  } else if (auto it = un->find("server"); it != un->end() && it->is_string()) {
    res.Server = it->get<std::string>();
  }
  auto st = TRY(conn->Call(ctx, "service.status"));
  int64_t pid = 0;
  if (auto it = st.find("pid"); it != st.end() && it->is_number_integer()) pid = it->get<int64_t>();
  TRY(u.Bundle.Stop(ctx, cfg, pid));
  res.Stopped = true;
  if (noMethod) res.Server = TRY(u.Bundle.UnpairOffline(ctx, cfg));
  return {};
}

// Unregisters the background item and removes the command link of the app.
base::Error removeBackgroundAndLink(const base::Context& ctx, const UninstallEnv& u,
                                    const install::AppBundle& bundle, UninstallResult& res) {
  res.Background = u.Bundle.Background(ctx, bundle, install::FlagUnregister);
  if (res.Background == install::BackgroundNotRegistered || res.Background == install::BackgroundNotFound) {
    TRY(say(u, "The service no longer runs in the background."));
  } else {
    TRY(say(u, fmt::format("The background item could not be removed ({}). Remove {} in System Settings > General > Login Items "
            "& Extensions.",
            res.Background, base::Quote(bundle.DisplayName()))));
  }
  res.CLILink = removeCLILink(u, bundle);
  if (res.CLILink == "kept") TRY(say(u, "~/.local/bin/ostrel is not this app's link. It was left as it is."));
  if (res.CLILink == "removed") TRY(say(u, "Removed the ostrel command: ~/.local/bin/ostrel"));
  return {};
}

// Deletes the credentials and the service's folders and says what is left.
base::Error clearAndReport(const base::Context& ctx, const UninstallEnv& u, const config::Config& cfg, const std::string& home,
                           bool keepIdentity, UninstallResult& res) {
  auto left = TRY(clearLocal(ctx, u, cfg, home, keepIdentity));
  res.Cleared = left.empty();
  if (!left.empty()) {
    TRY(say(u, "Some of the service's files could not be deleted. Delete them yourself:"));
    for (const auto& p : left) TRY(say(u, fmt::format("  {}", p)));
  } else {
    TRY(say(u, "Deleted the saved credentials and the service's state. The logs were kept."));
  }
  if (keepIdentity) TRY(say(u, "This computer's identity key was kept."));
  return {};
}

}  // namespace

base::Result<UninstallResult> RunUninstall(const base::Context& ctx, bool keepIdentity, const UninstallEnv& u) {
  auto bundle = u.Bundle.Current ? u.Bundle.Current() : std::nullopt;
  const bool inApp = bundle.has_value();
  if (u.Confirm) TRY(u.Confirm(inApp, keepIdentity));
  auto home = u.Host.Home ? u.Host.Home() : base::Result<std::string>(std::unexpected(base::New("")));
  if (!home || home->empty()) return std::unexpected(GeneralErr(detail::KindInternal, "the home directory is unknown"));

  UninstallResult res;
  res.IdentityKept = keepIdentity;
  config::Config cfg;
  TRY(unpairAndStop(ctx, u, cfg, res));
  TRY(say(u, "This computer is unpaired."));
  if (res.Server == "pending")
    TRY(say(u,
            "The server could not be told (no connection?). Until it is, this computer may still be listed in your "
            "account; remove it there."));
  if (res.Stopped) TRY(say(u, "The service stopped."));
  if (inApp) TRY(removeBackgroundAndLink(ctx, u, *bundle, res));
  TRY(clearAndReport(ctx, u, cfg, *home, keepIdentity, res));
  if (inApp) {
    if (TrashApp(u, bundle->Root, *home)) {
      res.App = "left";
      res.AppPath = bundle->Root;
      TRY(say(u, fmt::format("The app could not be moved to the Trash. Delete it yourself: {}", bundle->Root)));
    } else {
      res.App = "trashed";
      TRY(say(u, "Moved the app to the Trash."));
    }
  } else {
    TRY(say(u, "This ostrel is not inside the app, so there was no background item, link or app to remove."));
  }
  return res;
}

}  // namespace ostrel::install
