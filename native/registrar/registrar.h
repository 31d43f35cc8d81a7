// The program entry of OstrelLocal, the app bundle's main executable: it
// registers, unregisters or reports the service's background item and
// prints one "status=" line, or, opened with no argument, registers it and
// shows the outcome in an alert. The platform calls come through Platform,
// so tests run the entry in-process; LinuxPlatform gives the real ones.
//
//   registrar::Platform p = registrar::LinuxPlatform({});
//   return registrar::RunEntry(args, p);
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "native/bundle/bundle.h"
#include "native/registrar/registrar_core.h"

namespace registrar {

// The background item of one bundle.
class AgentService {
 public:
  virtual ~AgentService() = default;
  // An error carries the text of the error line.
  virtual base::Error Register() = 0;
  virtual base::Error Unregister() = 0;
  // The platform's value (0 not registered, 1 enabled, 2 requires approval,
  // 3 not found).
  virtual int Status() = 0;
};

// The alerts of the interactive form.
class Alerts {
 public:
  virtual ~Alerts() = default;
  // Shows text; true only when it has a settings button and that was chosen.
  virtual bool Show(const WindowText& text, bool warning) = 0;
  virtual void OpenLoginItemsSettings() = 0;
  // The running system's major version; 0 when unknown.
  virtual int OSMajorVersion() = 0;
};

struct Platform {
  std::function<bundle::MainBundle()> MainBundle;
  std::function<bool(const std::string& path)> FileExists;
  std::function<bool(const std::string& folder)> IsReadOnlyVolume;
  std::function<std::vector<std::string>()> PreferredLanguages;
  // The service for the agent's property-list name, in this bundle.
  std::function<std::unique_ptr<AgentService>(const std::string& plistName, const bundle::MainBundle& app)> Agent;
  std::shared_ptr<registrar::Alerts> Alerts;
  std::FILE* Out = stdout;
  std::FILE* Err = stderr;
};

// Runs the program for args (the arguments after the program path) and
// gives its exit code.
int RunEntry(const std::vector<std::string>& args, Platform& p);

struct LinuxOptions {
  std::string Systemctl = "/usr/bin/systemctl";
  std::string UnitDir;  // empty: the user's systemd folder
};

// Linux: the bundle from /proc/self/exe, the background item a systemd user
// unit (systemd_agent.h), alerts as text on standard error.
Platform LinuxPlatform(const LinuxOptions& opts);

// Alerts without a window: the title and body go to err, the close button
// counts as chosen, opening the settings does nothing, the system's version
// is unknown.
class TextAlerts final : public Alerts {
 public:
  explicit TextAlerts(std::FILE* err) : err_(err) {}
  bool Show(const WindowText& text, bool warning) override;
  void OpenLoginItemsSettings() override {}
  int OSMajorVersion() override { return 0; }

 private:
  std::FILE* err_;
};

}  // namespace registrar
