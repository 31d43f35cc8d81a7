// Test helpers for programs that start the fake ACP agent: file reads, the
// messages the agent recorded, counting the agent children still alive, and
// waiting on a condition.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace qevexecutor::acptest {

using namespace std::chrono_literals;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Children of this test program named acp_agent that still run.
inline int liveAgents() {
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string stat = readFile(e.path().string() + "/stat");
    if (stat.find("(acp_agent)") == std::string::npos) continue;
    size_t close = stat.rfind(')');
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state != 'Z') ++count;
  }
  return count;
}

// The params of every message with this method in the fake agent's record
// file (one JSON message per line).
inline std::vector<base::json::Value> recordedParams(const std::string& recordPath, const std::string& method) {
  std::vector<base::json::Value> out;
  std::istringstream in(readFile(recordPath));
  for (std::string line; std::getline(in, line);) {
    auto v = base::json::Parse(line, 1 << 26);
    if (v && v->is_object() && v->value("method", "") == method) out.push_back((*v)["params"]);
  }
  return out;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds within = 30s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

}  // namespace qevexecutor::acptest
