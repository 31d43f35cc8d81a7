// The request of one sandboxed command and its network policy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::sandbox {

// "ro" (folder read-only), "rw" (folder writable) or "full" (no sandbox);
// compared exactly.
using Mode = std::string;
inline constexpr std::string_view ModeRO = "ro";
inline constexpr std::string_view ModeRW = "rw";
inline constexpr std::string_view ModeFull = "full";

// The network of one command. Open wins over Enabled; Enabled without Open
// goes through a loopback proxy and needs ProxyPort.
struct Network {
  bool Enabled = false;
  uint16_t ProxyPort = 0;
  bool Open = false;
  std::string RequestDir;  // the approvals request folder; may be empty

  // The proxy situation: Enabled without Open.
  bool ViaProxy() const { return Enabled && !Open; }
};

struct Session {
  std::string ID;
  std::string Home;
  std::string Root;
  // The folder the command starts in, inside Root; empty: Root.
  std::string Dir;
  std::string SessionFiles;
  std::string Outputs;
  std::string Temp;
  sandbox::Mode Mode;
  sandbox::Network Network;
  std::string StateDir;
  std::string IPCDir;
  std::vector<std::string> KeychainDirs;
  bool ReadOutside = false;
  std::string WritePath;
  std::string Exe;
  bool ScreenCapture = false;
};

}  // namespace ostrel::sandbox
