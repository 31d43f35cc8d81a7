// `service uninstall`.
#include "cmd/ostrel/uninstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include <CLI/CLI.hpp>

#include "base/cleanup.h"
#include "base/confined_dir.h"
#include "base/fs.h"
#include "base/rpc_codes.h"
#include "base/signals.h"
#include "base/text.h"
#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/tree.h"
#include "cmd/ostrel/tty.h"
#include "internal/brand/brand.h"
#include "internal/install/files.h"
#include "internal/ipc/protocol.h"
#include "internal/store/db.h"
#include "internal/store/lock.h"

namespace ostrel::cmd {

namespace fs = std::filesystem;

namespace {

// The items the local clean-up deletes, in order; the identity key last.
constexpr std::string_view SecretItems[] = {"token_key", "machine_token", "model_key", "remote_screen_key"};
constexpr std::string_view IdentityItem = "device_key";

std::string uninstallPlatform(const UninstallEnv& u) {
  return u.Platform.empty() ? std::string(config::HostPlatform()) : u.Platform;
}

bool present(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}


std::string removeCLILink(const UninstallEnv& u, const install::AppBundle& b) {
  auto path = u.Bundle.LinkPath ? u.Bundle.LinkPath() : base::Result<std::string>(std::unexpected(base::New("")));
  if (!path || !present(*path)) return "none";
  if (u.Bundle.LinksTo && u.Bundle.LinksTo(*path, b.CLI)) return ::unlink(path->c_str()) == 0 ? "removed" : "kept";
  return "kept";
}

// Paths left, or the error that stopped the clean-up before any folder.
base::Result<std::vector<std::string>> clearLocal(const base::Context& ctx, Env& e, const config::Config& cfg,
                                                  const std::string& home, bool keepIdentity) {
  if (auto l = store::TryLock(ctx, cfg.DataDir, {.Log = &e.App.Log}); !l) {
    if (base::Is(l.error(), store::ErrLocked))
      return std::unexpected(CodeErr(base::rpc::ipc::Conflict, kind::ServiceBusy,
                                     "another ostrel process is using the state; try again in a moment"));
  } else {
    (void)l->Close();
  }
  if (e.App.Secrets) {
    auto s = e.App.Secrets(cfg);
    bool bad = !s;
    if (s) {
      std::vector<std::string_view> items(std::begin(SecretItems), std::end(SecretItems));
      if (!keepIdentity) items.push_back(IdentityItem);
      for (auto item : items)
        if (auto err = s->Delete(ctx, item); err && !base::Is(err, keychain::ErrNotFound)) bad = true;
    }
    if (bad) return std::unexpected(GeneralErr(kind::CredentialStoreFailed, "the credentials could not be removed"));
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

std::string timeOfDay(Env& e) {
  auto now = e.App.WallClock().Now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{:02}.{:02}.{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The Trash's info file text (the freedesktop Trash keys), with the
// path escaped as a URI path.
std::string trashInfo(const std::string& path, Env& e) {
  auto now = e.App.WallClock().Now();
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

std::string UninstallPrompt(bool inApp, bool keepIdentity) {
  std::string s = "\nUninstall " + brand::LocalName() + " from this computer?\n\n";
  s += "This computer leaves the account and its tasks stop. The saved credentials, the folders added\n";
  s += "here and the service's state are deleted.";
  if (inApp) s += " The app is moved to the Trash.";
  if (keepIdentity) s += "\nThis computer's identity key is kept.";
  s += "\n\nType yes to continue: ";
  return s;
}

base::Error TrashApp(Env& e, const UninstallEnv& u, const std::string& root, const std::string& home) {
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
    if (present(trash + "/" + n)) return false;
    if (!xdg) return true;
    auto f = base::fs::Open(info + "/" + n + ".trashinfo", O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!f) return false;
    std::string text = trashInfo(root, e);
    bool ok = ::write(f->fd(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    (void)f->Close();
    return ok;
  };
  std::string chosen = name;
  if (!reserve(chosen)) {
    std::string stem = name.ends_with(".app") ? name.substr(0, name.size() - 4) : name;
    chosen = stem + " " + timeOfDay(e) + ".app";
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

UninstallEnv DefaultUninstallEnv(Env& e) {
  UninstallEnv u;
  u.Bundle = DefaultBundleOps(e);
  return u;
}

namespace {

// Asks on the terminal; an error unless the answer is "yes".
base::Error confirmUninstall(Env& e, bool inApp, bool keepIdentity) {
  auto tty = e.App.OpenTTY();
  if (!tty) return CodeErr(base::rpc::ipc::Forbidden, kind::TerminalRequired, "uninstalling needs a terminal to confirm in");
  auto answer = AskOnTTY(tty->fd(), UninstallPrompt(inApp, keepIdentity));
  if (!answer) return CodeErr(base::rpc::ipc::Forbidden, kind::TerminalRequired, "the terminal cannot be used to confirm");
  if (*answer != "yes") return GeneralErr(kind::Cancelled, "cancelled; nothing was removed");
  return {};
}

// Unpairs through the running service and stops it, or unpairs offline when
// none runs; c keeps the loaded configuration for the steps after.
base::Error unpairAndStop(const base::Context& ctx, Env& e, const UninstallEnv& u, Connected& c, UninstallResult& res) {
  if (auto err = Connect(ctx, e, c)) {
    if (!ServiceNotRunning(err)) return err;
    if (!present(c.Cfg.DataDir)) {
      res.Server = "none";
    } else {
      res.Server = TRY(u.Bundle.UnpairOffline(ctx, e, c.Cfg));
    }
    return {};
  }
  base::Cleanup closeLater([client = c.Client.get()] { (void)client->Close(); });
  if (c.Client->Class() != "terminal")
    return CodeErr(base::rpc::ipc::Forbidden, kind::TerminalRequired,
                   "the service does not treat this command as running in a terminal");
  bool noMethod = false;
  auto un = c.Client->Call(ctx, "service.unpair");
  if (!un) {
    const auto* x = base::As<ipc::Error>(un.error());
    if (!x || x->Code != base::rpc::MethodNotFound) return un.error();
    noMethod = true;
  } else if (auto it = un->find("server"); it != un->end() && it->is_string()) {
    res.Server = it->get<std::string>();
  }
  auto st = TRY(c.Client->Call(ctx, "service.status"));
  int64_t pid = 0;
  if (auto it = st.find("pid"); it != st.end() && it->is_number_integer()) pid = it->get<int64_t>();
  TRY(u.Bundle.Stop(ctx, e, c.Cfg, pid));
  res.Stopped = true;
  if (noMethod) res.Server = TRY(u.Bundle.UnpairOffline(ctx, e, c.Cfg));
  return {};
}

// Unregisters the background item and removes the command link of the app.
base::Error removeBackgroundAndLink(const base::Context& ctx, Env& e, const UninstallEnv& u,
                                    const install::AppBundle& bundle, UninstallResult& res) {
  res.Background = u.Bundle.Background(ctx, bundle, install::FlagUnregister);
  if (res.Background == install::BackgroundNotRegistered || res.Background == install::BackgroundNotFound) {
    TRY(Say(e, "The service no longer runs in the background."));
  } else {
    TRY(Say(e,
            "The background item could not be removed ({}). Remove {} in System Settings > General > Login Items "
            "& Extensions.",
            res.Background, base::Quote(bundle.DisplayName())));
  }
  res.CLILink = removeCLILink(u, bundle);
  if (res.CLILink == "kept") TRY(Say(e, "~/.local/bin/ostrel is not this app's link. It was left as it is."));
  if (res.CLILink == "removed") TRY(Say(e, "Removed the ostrel command: ~/.local/bin/ostrel"));
  return {};
}

// Deletes the credentials and the service's folders and says what is left.
base::Error clearAndReport(const base::Context& ctx, Env& e, const config::Config& cfg, const std::string& home,
                           bool keepIdentity, UninstallResult& res) {
  auto left = TRY(clearLocal(ctx, e, cfg, home, keepIdentity));
  res.Cleared = left.empty();
  if (!left.empty()) {
    TRY(Say(e, "Some of the service's files could not be deleted. Delete them yourself:"));
    for (const auto& p : left) TRY(Say(e, "  {}", p));
  } else {
    TRY(Say(e, "Deleted the saved credentials and the service's state. The logs were kept."));
  }
  if (keepIdentity) TRY(Say(e, "This computer's identity key was kept."));
  return {};
}

}  // namespace

base::Error RunUninstall(const base::Context& ctx, Env& e, bool keepIdentity, const UninstallEnv& u) {
  auto bundle = u.Bundle.Current ? u.Bundle.Current() : std::nullopt;
  const bool inApp = bundle.has_value();
  TRY(confirmUninstall(e, inApp, keepIdentity));
  auto home = e.App.Home ? e.App.Home() : base::Result<std::string>(std::unexpected(base::New("")));
  if (!home || home->empty()) return GeneralErr(kind::Internal, "the home directory is unknown");

  UninstallResult res;
  res.IdentityKept = keepIdentity;
  Connected c;
  TRY(unpairAndStop(ctx, e, u, c, res));
  TRY(Say(e, "This computer is unpaired."));
  if (res.Server == "pending")
    TRY(Say(e,
            "The server could not be told (no connection?). Until it is, this computer may still be listed in your "
            "account; remove it there."));
  if (res.Stopped) TRY(Say(e, "The service stopped."));
  if (inApp) TRY(removeBackgroundAndLink(ctx, e, u, *bundle, res));
  TRY(clearAndReport(ctx, e, c.Cfg, *home, keepIdentity, res));
  if (inApp) {
    if (TrashApp(e, u, bundle->Root, *home)) {
      res.App = "left";
      res.AppPath = bundle->Root;
      TRY(Say(e, "The app could not be moved to the Trash. Delete it yourself: {}", bundle->Root));
    } else {
      res.App = "trashed";
      TRY(Say(e, "Moved the app to the Trash."));
    }
  } else {
    TRY(Say(e, "This ostrel is not inside the app, so there was no background item, link or app to remove."));
  }
  if (e.JSON) TRY(PrintJSON(*e.Out, ToJSON(res)));
  if (!res.Cleared) return ExitOnly(ExitGeneral);
  return {};
}

void AddUninstallCommand(Tree& t, CLI::App& service) {
  auto keep = std::make_shared<bool>(false);
  CLI::App* c = t.Command(service, "uninstall", "Unpair this computer and remove " + brand::LocalName() + " from it",
                          0, [keep](const base::Context& ctx, Env& e, const Args&) {
                            // The question is answered "" on Ctrl+C through the
                            // signal task; no other thread runs yet.
                            (void)base::InitSignals();
                            UninstallEnv u = DefaultUninstallEnv(e);
                            return RunUninstall(ctx, e, *keep, u);
                          });
  c->add_flag("--keep-identity", *keep, "keep this computer's identity key");
  c->footer(
      "Unpair this computer, stop the service, and remove what it left here: the background item, the\n"
      "~/.local/bin/ostrel link (only when it points at this app), the saved credentials, the\n"
      "service's state (its data, run and session-file folders) and, on macOS, the installed " +
      brand::ComputerUseName() +
      ".app. The app is then moved to the Trash.\n"
      "The logs are kept. --keep-identity keeps this computer's identity key, so pairing again later\n"
      "gives the account the same computer.\n"
      "\n"
      "The command asks for confirmation in the terminal. Type yes to continue.");
}

}  // namespace ostrel::cmd
