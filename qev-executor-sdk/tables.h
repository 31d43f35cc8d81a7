// The SDK's read-only tables, filled once per process on first use (one
// start-up run in a fixed order, so no table depends on the order in which
// static objects of different files are built). Immutable afterwards and
// read without locks. Later layers add their tables to StartupTables.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "qev-executor-sdk/messages.h"

namespace qevexecutor {

struct Tables {
  // Retired executor host name (lower case) -> the host that replaced it.
  std::map<std::string, std::string, std::less<>> RetiredExecutorHosts;
  // The protocol methods by name.
  std::map<std::string, MethodSpec, std::less<>> Methods;
  // Per built-in tool, the input members it requires, in the order checked.
  std::map<std::string, std::vector<std::string>, std::less<>> RequiredInput;
  // Variable names (upper case) that no tool process or MCP server receives.
  std::set<std::string, std::less<>> DeniedEnv;
};

namespace detail {
// Fillers of the executor core's tables (tools.cc, core.cc).
void fillRequiredInput(Tables& t);
void fillDeniedEnv(Tables& t);
}  // namespace detail

// Runs the start-up fill the first time it is called.
const Tables& StartupTables();

// The executor origin used when Options.BaseURL is empty (a build setting).
std::string_view DefaultExecutorBaseURL();

}  // namespace qevexecutor
