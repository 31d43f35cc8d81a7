// OstrelLocal [--register-service | --unregister-service | --service-status]:
// the app bundle's main executable; registers the service's background item
// through /usr/bin/systemctl. Tests run registrar_scripted instead, the same
// program with the systemctl it runs chosen by the test.
#include <csignal>
#include <string>
#include <vector>

#include "native/registrar/registrar.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  registrar::Platform platform = registrar::LinuxPlatform(registrar::LinuxOptions{});
  std::vector<std::string> args(argv + 1, argv + argc);
  return registrar::RunEntry(args, platform);
}
