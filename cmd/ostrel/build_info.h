// The processor this program was built for, in the words the system uses
// ("amd64", "arm64"); config::HostPlatform gives the operating system.
#pragma once

#include <string_view>

namespace ostrel::cmd {

constexpr std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace ostrel::cmd
