#include "qev-executor-sdk/channel/tables.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/text.h"

#ifndef QEV_RETIRED_EXECUTOR_HOSTS
#define QEV_RETIRED_EXECUTOR_HOSTS ""
#endif
#ifndef QEV_DEFAULT_EXECUTOR_URL
#define QEV_DEFAULT_EXECUTOR_URL "https://executor.ostrel.ai"
#endif
#ifndef QEV_CLAUDE_CLI_DIGESTS
#define QEV_CLAUDE_CLI_DIGESTS ""
#endif
#ifndef QEV_CODEX_DIGESTS
#define QEV_CODEX_DIGESTS ""
#endif
#ifndef QEV_CLAUDE_RELEASES_URL
#define QEV_CLAUDE_RELEASES_URL ""
#endif

namespace qevexecutor {

namespace json = base::json;

namespace {

// Start-up fails only by a build or programming mistake: say what and stop
// before the program does anything else.
[[noreturn]] void startupFailure(const std::string& what) {
  std::fprintf(stderr, "qevexecutor: start-up: %s\n", what.c_str());
  std::abort();
}

constexpr std::string_view pinPlatforms[] = {"darwin/arm64", "darwin/amd64", "linux/arm64", "linux/amd64"};

bool lowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return base::IsDigitASCII(c) || (c >= 'a' && c <= 'f');
         });
}

// "old=new,old=new" from the build settings.
void fillRetiredHosts(Tables& t) {
  std::string_view spec = QEV_RETIRED_EXECUTOR_HOSTS;
  while (!spec.empty()) {
    size_t comma = spec.find(',');
    std::string_view pair = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == pair.size()) {
      startupFailure(fmt::format("malformed retired executor host setting {}", pair));
    }
    std::string from = base::ToLowerASCII(pair.substr(0, eq));
    t.RetiredExecutorHosts.emplace(std::move(from), std::string(pair.substr(eq + 1)));
  }
}

void fillMethods(Tables& t) {
  // One row per method: the table reads best whole.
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

void fillSchemas(Tables& t, const TableFillers& f) {
  t.AskUserQuestionSchema = detail::mustParseSchema("ask_user_question", detail::askUserQuestionSchemaText());
  t.ComputerStepDescription = detail::mustParseSchema("computer step description", detail::computerStepDescriptionText());
  auto complete = [&](std::string_view name, std::string_view text, bool browser) {
    json::Value schema = detail::mustParseSchema(name, text);
    if (f.ComputerSchema) schema = f.ComputerSchema(std::move(schema), t.ComputerStepDescription);
    if (browser && f.BrowserExtension) schema = f.BrowserExtension(std::move(schema));
    return schema;
  };
  t.ComputerObserveSchema = complete("computer_observe", detail::computerObserveSchemaText(), false);
  t.ComputerActionSchema = complete("computer_action", detail::computerActionSchemaText(), true);
  t.NativeComputerActionSchema = complete("native computer_action", detail::nativeComputerActionSchemaText(), true);
}

// The start-up run, in its fixed order.
void initTables(Tables& t, const TableFillers& f) {
  fillSchemas(t, f);                                                              // 1-5
  t.ImageTypes = {"image/png", "image/jpeg", "image/gif", "image/webp"};          // 6
  t.ContextIdentityPattern = detail::mustCompile("contextIdentityPattern", "^[a-zA-Z0-9_:-]{1,160}$");  // 7
  t.ContextOperationPattern = detail::mustCompile("contextOperationPattern", "^[a-zA-Z0-9_-]{1,128}$");
  t.InputSkillIDPattern = detail::mustCompile("inputSkillIDPattern", "^skl_[a-zA-Z0-9_-]{1,124}$");  // 8
  t.InputSkillRevisionPattern = detail::mustCompile("inputSkillRevisionPattern", "^skr_[a-zA-Z0-9_-]{1,124}$");
  t.InputSkillHashPattern = detail::mustCompile("inputSkillHashPattern", "^[0-9a-f]{64}$");
  t.ClaudeCLIPins = detail::parsePins({"2.1.318", "2.1.322"}, QEV_CLAUDE_CLI_DIGESTS);  // 9
  t.CodexPins = detail::parsePins({"0.168.0", "0.169.0"}, QEV_CODEX_DIGESTS);         // 10
  t.CodexModelTools = json::Value::object();                                          // 11
  t.CodexModelTools["tool_mode"] = nullptr;
  t.CodexModelTools["apply_patch_tool_type"] = nullptr;
  t.CodexModelTools["multi_agent_version"] = nullptr;
  t.CodexModelTools["experimental_supported_tools"] = json::Value::array();
  fillRetiredHosts(t);  // 12
  if (f.CUAToolActions) f.CUAToolActions(t.CUAToolActions);  // 13
  t.CUAToolName = detail::mustCompile("cuaToolName", detail::toolNamePattern(t.CUAToolActions));
  t.CUARejectedCodes = {"invalid_arguments", "desktop_scope_disabled", "stale_element_token",  // 14
                        "screenshot_context_missing", "zoom_context_missing"};
  t.CUARefusedBeforeInput = {"background_unavailable", "off_space_or_ax_unresolved", "window_not_key"};
  t.CUAInputTools = {"click", "type_text", "press_key", "hotkey"};
  t.CUAKeyboardTools = {"type_text", "press_key", "hotkey"};
  if (f.PlainTextTypes) f.PlainTextTypes(t.PlainTextTypes);  // 15
  t.EditableRoles = {"AXTextField", "AXTextArea", "AXComboBox", "AXSearchField", "Edit", "Document"};  // 16
  t.SafeName = detail::mustCompile("safeName", "^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$");           // 17
  if (f.DeniedEnv) f.DeniedEnv(t.DeniedEnv); else detail::fillDeniedEnv(t);                                                     // 18
  t.BaseEnv = {"PATH", "HOME", "USER", "LANG", "TMPDIR"};                                        // 19
  t.CoreTools = StringSet(coreTools().begin(), coreTools().end());                               // 20
  fillMethods(t);                                                                                // 21
  t.Harnesses = {detail::claudeCodeHarness(t.ClaudeCLIPins, QEV_CLAUDE_RELEASES_URL)};          // 22
  t.MemorySlugPattern = detail::mustCompile("memorySlugPattern", "^[a-z0-9][a-z0-9-]{0,127}$");  // 23
  t.PackageNamePattern = detail::mustCompile("packageNamePattern", "^[A-Za-z0-9][A-Za-z0-9.+-]{0,127}$");  // 24
  t.SessionIDPattern = detail::mustCompile("sessionIDPattern", "^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$");      // 25
  if (f.RequiredInput) f.RequiredInput(t.RequiredInput); else detail::fillRequiredInput(t);                                                   // 26
}

base::Mutex fillersMu;
TableFillers* installedFillers GUARDED_BY(fillersMu) = nullptr;
bool tablesBuilt GUARDED_BY(fillersMu) = false;

}  // namespace

namespace detail {

std::unique_ptr<RE2> mustCompile(std::string_view name, std::string_view expr) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(expr.data(), expr.size()), opts);
  if (!re->ok()) startupFailure(fmt::format("pattern {} does not compile: {}", name, re->error()));
  return re;
}

json::Value mustParseSchema(std::string_view name, std::string_view text) {
  auto v = json::Parse(text, text.size());
  if (!v) startupFailure(fmt::format("schema {} does not parse: {}", name, v.error().message()));
  return std::move(*v);
}

std::string toolNamePattern(const ValueTable& tools) {
  std::vector<std::string> quoted;
  for (const auto& [name, _] : tools) quoted.push_back(RE2::QuoteMeta(name));
  // Longest first, so a name that contains a shorter one wins over it.
  std::stable_sort(quoted.begin(), quoted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string alt;
  for (const auto& q : quoted) {
    if (!alt.empty()) alt += '|';
    alt += q;
  }
  // Without any tool the group can match nothing: an empty class.
  if (alt.empty()) alt = "[^\\x00-\\x{10FFFF}]";
  return "`?\\b(" + alt + ")\\b`?";
}

std::vector<Pin> parsePins(std::initializer_list<std::string_view> versions, std::string_view digests) {
  std::vector<Pin> pins;
  for (std::string_view v : versions) {
    Pin p{.Version = std::string(v)};
    for (std::string_view platform : pinPlatforms) p.SHA256.emplace(std::string(platform), UnknownPinDigest);
    pins.push_back(std::move(p));
  }
  while (!digests.empty()) {
    size_t semi = digests.find(';');
    std::string_view entry = digests.substr(0, semi);
    digests = semi == std::string_view::npos ? std::string_view() : digests.substr(semi + 1);
    if (entry.empty()) continue;
    size_t slash = entry.find('/');
    size_t eq = entry.find('=');
    if (slash == std::string_view::npos || eq == std::string_view::npos || eq < slash) {
      startupFailure(fmt::format("malformed pin setting {}", entry));
    }
    std::string_view version = entry.substr(0, slash);
    std::string_view platform = entry.substr(slash + 1, eq - slash - 1);
    std::string_view digest = entry.substr(eq + 1);
    auto pin = std::find_if(pins.begin(), pins.end(), [&](const Pin& p) { return p.Version == version; });
    if (pin == pins.end() || !pin->SHA256.contains(platform) || !lowerHex64(digest)) {
      startupFailure(fmt::format("malformed pin setting {}", entry));
    }
    pin->SHA256.find(platform)->second = std::string(digest);
  }
  return pins;
}

HarnessKind claudeCodeHarness(const std::vector<Pin>& pins, std::string_view releasesURL) {
  static constexpr std::pair<std::string_view, std::string_view> folders[] = {
      {"darwin/arm64", "darwin-arm64"}, {"darwin/amd64", "darwin-x64"},
      {"linux/arm64", "linux-arm64"},   {"linux/amd64", "linux-x64"}};
  HarnessKind k{.ID = "claude-code",
                .DisplayName = "Claude Code",
                .Adapter = "claude-cli",
                .AuthStatus = {"auth", "status", "--json"},
                .Login = {"auth", "login"},
                .OwnerEnv = {"ANTHROPIC_", "CLAUDE_CODE_", "AWS_", "GOOGLE_", "CLOUD_ML_"}};
  for (const Pin& p : pins) {
    HarnessRelease r{.Version = p.Version, .Binary = "claude"};
    for (const auto& [platform, digest] : p.SHA256) {
      auto folder = std::find_if(std::begin(folders), std::end(folders),
                                 [&](const auto& f) { return f.first == platform; });
      if (folder == std::end(folders)) continue;
      r.Platforms.emplace(platform, HarnessArtifact{.URL = fmt::format("{}/claude-code-releases/{}/{}/claude",
                                                                        releasesURL, p.Version, folder->second),
                                                    .SHA256 = digest});
    }
    k.Releases.push_back(std::move(r));
  }
  return k;
}

std::unique_ptr<Tables> buildTables(const TableFillers& fillers) {
  auto t = std::make_unique<Tables>();
  initTables(*t, fillers);
  return t;
}

}  // namespace detail

base::Error SetTableFillers(TableFillers fillers) {
  std::lock_guard lock(fillersMu);
  if (tablesBuilt) return ErrTablesFilled;
  delete installedFillers;
  installedFillers = new TableFillers(std::move(fillers));
  return {};
}

const Tables& StartupTables() {
  static const Tables* tables = [] {
    TableFillers f;
    {
      std::lock_guard lock(fillersMu);
      tablesBuilt = true;
      if (installedFillers) f = *installedFillers;
    }
    return detail::buildTables(f).release();  // never destroyed: read by tasks that may outlive static destruction
  }();
  return *tables;
}

std::string_view DefaultExecutorBaseURL() { return QEV_DEFAULT_EXECUTOR_URL; }

}  // namespace qevexecutor
