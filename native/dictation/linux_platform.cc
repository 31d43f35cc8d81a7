#include "native/dictation/linux_platform.h"

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <regex>

namespace dictation {

namespace {

bool isCaptureNode(const std::string& name) {
  // pcmC<card>D<device>c
  static const std::regex pattern("pcmC[0-9]+D[0-9]+c");
  return std::regex_match(name, pattern);
}

class LinuxAuthorization final : public Authorization {
 public:
  explicit LinuxAuthorization(std::string soundDir) : soundDir_(std::move(soundDir)) {}
  PermissionStatus Speech() override { return PermissionStatus::Restricted; }
  PermissionStatus Microphone() override { return MicrophoneFromCaptureNodes(soundDir_); }
  void RequestSpeech(std::function<void(PermissionStatus)> answer) override { answer(PermissionStatus::Restricted); }
  void RequestMicrophone(std::function<void(bool)> answer) override {
    answer(Microphone() == PermissionStatus::Granted);
  }

 private:
  std::string soundDir_;
};

}  // namespace

PermissionStatus MicrophoneFromCaptureNodes(const std::string& soundDir) {
  DIR* dir = ::opendir(soundDir.c_str());
  if (!dir) return PermissionStatus::Restricted;
  bool any = false;
  bool usable = false;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (!isCaptureNode(name)) continue;
    any = true;
    if (::access((soundDir + "/" + name).c_str(), R_OK | W_OK) == 0) {
      usable = true;
      break;
    }
  }
  ::closedir(dir);
  if (usable) return PermissionStatus::Granted;
  return any ? PermissionStatus::Denied : PermissionStatus::Restricted;
}

Platform LinuxPlatform(const LinuxOptions& opts) {
  return Platform{
      .Recognizer = [](const std::string&) { return std::shared_ptr<SpeechRecognizer>(); },
      .Audio = nullptr,
      .Auth = std::make_shared<LinuxAuthorization>(opts.SoundDir),
  };
}

}  // namespace dictation
