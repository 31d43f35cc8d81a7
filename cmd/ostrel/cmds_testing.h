// Helpers shared by the command tests: an app record writing into strings,
// and this test program run again as a child in a command's role (see
// cmds_main_test.cc).
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/ostrel/cli_interim.h"
#include "internal/ipc/protocol.h"

namespace ostrel::cli::testing {

inline constexpr const char* RoleEnv = "OSTREL_CLI_TEST_ROLE";

// An app whose output lands in two strings; nothing outside is reachable
// unless the test fills the hooks.
struct CapturedApp {
  std::ostringstream out, err;
  App app;
  CapturedApp(bool json = false) {
    app.JSON = json;
    app.Out = &out;
    app.Err = &err;
    app.Getenv = [](const char*) -> const char* { return nullptr; };
  }
};

// The kind word of an ipc error, or "" for success or another error.
inline std::string kindOf(const base::Error& err) {
  const auto* e = base::As<ipc::Error>(err);
  return e ? e->Data.Code : std::string();
}
inline std::string messageOf(const base::Error& err) {
  const auto* e = base::As<ipc::Error>(err);
  return e ? e->Message : err.message();
}

// This program's own path, for child roles.
std::string SelfPath();

}  // namespace ostrel::cli::testing
