#include "native/registrar/registrar.h"

#include <sys/stat.h>

#include "native/bundle/languages.h"
#include "native/registrar/systemd_agent.h"

namespace registrar {

namespace {

void writeLine(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

class SystemdService final : public AgentService {
 public:
  SystemdService(base::Result<std::string> unit, SystemdOptions opts) : unit_(std::move(unit)) {
    if (unit_) {
      opts.UnitName = *unit_;
      agent_ = std::make_unique<SystemdAgent>(std::move(opts));
    }
  }
  base::Error Register() override { return agent_ ? agent_->Register() : unit_.error(); }
  base::Error Unregister() override { return agent_ ? agent_->Unregister() : unit_.error(); }
  int Status() override { return agent_ ? agent_->Status() : 3; }

 private:
  base::Result<std::string> unit_;
  std::unique_ptr<SystemdAgent> agent_;
};

}  // namespace

bool TextAlerts::Show(const WindowText& text, bool warning) {
  (void)warning;
  writeLine(err_, "OstrelLocal: " + text.Title);
  writeLine(err_, "OstrelLocal: " + text.Body);
  writeLine(err_, "OstrelLocal: [" + text.CloseButton + "]");
  return false;
}

int RunEntry(const std::vector<std::string>& args, Platform& p) {
  // The command.
  auto command = ParseArguments(args);
  if (!command) {
    writeLine(p.Err, UsageText);
    return ExitCode::Usage;
  }
  // The bundle, its identifier and names.
  bundle::MainBundle app = p.MainBundle();
  AppNames names{.Zh = app.InfoString("CFBundleDisplayName"), .En = app.InfoString("CFBundleName")};
  // Inside the app?
  if (!IsInsideApp(app.Path, app.Identifier, p.FileExists)) {
    writeLine(p.Err, NotInAppMessage);
    return ExitCode::NotInApp;
  }
  // The language.
  Language language = PickLanguage(p.PreferredLanguages());
  // A read-only volume.
  if (MustBeInstalledFirst(*command, p.IsReadOnlyVolume(app.Path))) {
    writeLine(p.Err, ReadOnlyMessage);
    if (*command == Command::Interactive) p.Alerts->Show(InstallFirstText(language, names), true);
    return ExitCode::NotInstalled;
  }
  // The service.
  auto service = p.Agent(LaunchAgentPlistName(app.Identifier), app);
  // Register or unregister; a failure is reported and the state decides.
  if (*command == Command::Interactive || *command == Command::Register) {
    if (auto err = service->Register()) writeLine(p.Err, "OstrelLocal: register: " + err.message());
  } else if (*command == Command::Unregister) {
    if (auto err = service->Unregister()) writeLine(p.Err, "OstrelLocal: unregister: " + err.message());
  }
  // The state after it.
  ServiceStatus status = ServiceStatusOf(service->Status());
  writeLine(p.Out, Line(status));
  // The exit code, from the state alone.
  int32_t code = ExitCodeFor(*command, status);
  // The alert.
  if (*command == Command::Interactive) {
    WindowText text = WindowTextFor(status, language, p.Alerts->OSMajorVersion(), names);
    if (p.Alerts->Show(text, code != ExitCode::Ok)) p.Alerts->OpenLoginItemsSettings();
  }
  return code;
}

Platform LinuxPlatform(const LinuxOptions& opts) {
  return Platform{
      .MainBundle = [] { return bundle::Main(); },
      .FileExists =
          [](const std::string& path) {
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0;
          },
      .IsReadOnlyVolume = [](const std::string& folder) { return registrar::IsReadOnlyVolume(folder); },
      .PreferredLanguages = [] { return bundle::PreferredLanguages(); },
      .Agent =
          [opts](const std::string& plistName, const bundle::MainBundle& app) -> std::unique_ptr<AgentService> {
        // The unit carries the agent's label: the property list's name
        // without ".plist".
        std::string label = plistName.substr(0, plistName.size() - std::string_view(".plist").size());
        SystemdOptions so{.Program = app.Path + "/Contents/MacOS/ostrel",
                          .Description = app.InfoString("CFBundleName"),
                          .Systemctl = opts.Systemctl,
                          .UnitDir = opts.UnitDir};
        return std::make_unique<SystemdService>(UnitNameFor(label), std::move(so));
      },
      .Alerts = std::make_shared<TextAlerts>(stderr),
  };
}

}  // namespace registrar
