#include "qev-executor-sdk/tables.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#ifndef QEV_RETIRED_EXECUTOR_HOSTS
#define QEV_RETIRED_EXECUTOR_HOSTS ""
#endif
#ifndef QEV_DEFAULT_EXECUTOR_URL
#define QEV_DEFAULT_EXECUTOR_URL "https://executor.ostrel.ai"
#endif

namespace qevexecutor {

namespace {

// "old=new,old=new" from the build settings. A malformed setting is a build
// mistake and stops the program at start.
void fillRetiredHosts(Tables& t) {
  std::string_view spec = QEV_RETIRED_EXECUTOR_HOSTS;
  while (!spec.empty()) {
    size_t comma = spec.find(',');
    std::string_view pair = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == pair.size()) {
      std::fprintf(stderr, "qevexecutor: malformed retired executor host setting %.*s\n", static_cast<int>(pair.size()),
                   pair.data());
      std::abort();
    }
    std::string from(pair.substr(0, eq));
    for (char& c : from) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    t.RetiredExecutorHosts.emplace(std::move(from), std::string(pair.substr(eq + 1)));
  }
}

void fillMethods(Tables& t) {
  struct Row {
    const char* name;
    std::string_view dir;
    bool notif;
    std::string_view since;
    const char* cap;
    const char* idem;
  };
  constexpr auto H2E = HarnessToExecutor, E2H = ExecutorToHarness, BI = Bidirectional;
  constexpr auto V1 = ProtocolV1, V11 = ProtocolV1_1;
  static constexpr Row rows[] = {
      {"screen.start", H2E, false, V11, "display.native_webrtc", "session_id"},
      {"screen.stop", H2E, false, V11, "display.native_webrtc", "session_id"},
      {"screen.live", H2E, false, V11, "display.screen_live", "session_id"},
      {"screen.control", H2E, false, V11, "display.screen_control", "lease_id"},
      {"executor.register", E2H, false, V1, "", ""},
      {"executor.heartbeat", E2H, false, V1, "", ""},
      {"executor.token.refresh", E2H, false, V11, "", ""},
      {"executor.capabilities.update", E2H, true, V1, "", ""},
      {"executor.drain", H2E, false, V1, "", ""},
      {"executor.close", BI, true, V1, "", ""},
      {"session.assign", H2E, false, V1, "", ""},
      {"session.ready", E2H, false, V1, "", ""},
      {"session.event", E2H, false, V1, "", "jsonrpc_id"},
      {"session.status", E2H, true, V1, "", ""},
      {"session.stop", H2E, false, V1, "", ""},
      {"session.ended", E2H, false, V1, "", ""},
      {"tool.call", H2E, false, V1, "", ""},
      {"tool.result", E2H, false, V1, "", "tool_call_id"},
      {"tool.cancel", H2E, false, V1, "", ""},
      {"tool.progress", E2H, true, V1, "", ""},
      {"process.start", H2E, false, V11, "process.enabled", "session_id+process_id"},
      {"process.read", H2E, false, V11, "process.enabled", ""},
      {"process.write", H2E, false, V11, "process.enabled", ""},
      {"process.interrupt", H2E, false, V11, "process.enabled", ""},
      {"process.terminate", H2E, false, V11, "process.enabled", ""},
      {"process.list", H2E, false, V11, "process.enabled", ""},
      {"process.status", E2H, true, V11, "process.enabled", ""},
      {"terminal.open", H2E, false, V11, "terminal.enabled", "terminal_id"},
      {"terminal.attach", H2E, false, V11, "terminal.enabled", ""},
      {"terminal.close", H2E, false, V11, "terminal.enabled", "terminal_id"},
      {"desktop.attach", H2E, false, V11, "display.desktop", "session_id"},
      {"desktop.wallpaper", H2E, false, V11, "display.desktop", ""},
      {"skill.install", H2E, false, V11, "skills.install", "skill_id+revision_id+digest"},
      {"workspace.backup", H2E, false, V11, "workspace.backup", "backup_id"},
      {"session_files.flush", H2E, false, V11, "session_files", ""},
      {"session_files.sync", H2E, false, V11, "session_files.memory", "agent_session_id"},
      {"turn.start", H2E, false, V11, "agent", "turn_id"},
      {"turn.input", H2E, false, V11, "agent", "input_id"},
      {"turn.cancel", H2E, false, V11, "agent", ""},
      {"session.compact", H2E, false, V11, "agent.context_maintenance", "operation_id"},
      {"session.compact_cancel", H2E, false, V11, "agent.context_maintenance", ""},
      {"session.close", H2E, false, V11, "agent", ""},
      {"session.event_delta", E2H, true, V11, "agent", ""},
      {"session.history", E2H, false, V11, "agent", ""},
      {"interaction.request", E2H, false, V11, "agent", "interaction_id"},
      {"interaction.response", H2E, false, V11, "agent", "interaction_id"},
      {"agent.custom_tool_result", H2E, false, V11, "agent", "tool_use_id"},
      {"interaction.cancel", E2H, false, V11, "agent", "interaction_id"},
      {"model_token.refresh", E2H, false, V11, "agent", ""},
      {"tools_token.refresh", E2H, false, V11, "agent", ""},
      {"working_log.read", E2H, false, V11, "agent", ""},
      {"working_log.append", E2H, false, V11, "agent", ""},
  };
  for (const Row& r : rows) {
    t.Methods.emplace(r.name, MethodSpec{.Name = r.name,
                                         .Direction = std::string(r.dir),
                                         .Notification = r.notif,
                                         .Since = std::string(r.since),
                                         .Capability = r.cap,
                                         .IdempotentBy = r.idem});
  }
}

// The start-up run, in its fixed order.
void initTables(Tables& t) {
  fillRetiredHosts(t);
  fillMethods(t);
  detail::fillRequiredInput(t);
  detail::fillDeniedEnv(t);
}

}  // namespace

const Tables& StartupTables() {
  static const Tables* tables = [] {
    auto* t = new Tables();  // never destroyed: read by tasks that may outlive static destruction
    initTables(*t);
    return t;
  }();
  return *tables;
}

std::string_view DefaultExecutorBaseURL() { return QEV_DEFAULT_EXECUTOR_URL; }

}  // namespace qevexecutor
