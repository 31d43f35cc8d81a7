// computeruse_scripted: the helper's roles with a platform layer read from
// a fixture file, for tests that run the roles as real processes. The
// file, named by OSTREL_CU_FIXTURE, is read again at every use, so a test
// may rewrite it (atomically) while a role runs. Members, all optional:
//
//   {"accessibility": bool, "screen_recording": bool,   the grants
//    "open_settings": bool,                              the opener's answer (default true)
//    "settings_pids": [pid…], "windows": [{"pid","layer","x","y","w","h"}…],
//    "screens": [{"x","y","w","h"}…], "main_screen": n,  (default one 1440x900 screen)
//    "languages": ["en-US"…],
//    "status_hang": bool,                                the status role never ends
//    "status_output": "text",                            the status role prints this instead
//    "request_timeout_ms": n, "status_limit_ms": n}      shortened limits
//
// Every opened address is also written to standard error as
// "computeruse_scripted: opened <address>", for the test to wait on.
// The real program has none of this.
#include <climits>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "base/fs.h"
#include "base/json.h"
#include "native/bundle/bundle.h"
#include "native/computeruse/roles.h"

namespace {

using cuhelper::ScreenInfo;
using cuhelper::WindowEntry;

base::json::Value fixture() {
  const char* path = std::getenv("OSTREL_CU_FIXTURE");
  if (path == nullptr) return base::json::Value::object();
  auto text = base::fs::ReadFile(path, 1 << 20);
  if (!text) return base::json::Value::object();
  auto v = base::json::Parse(*text, 1 << 20);
  return v && v->is_object() ? *v : base::json::Value::object();
}

template <class T>
T member(const base::json::Value& v, const char* key, T def) {
  auto it = v.find(key);
  if (it == v.end()) return def;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return def;
  }
}

class Probe final : public cuhelper::PermissionProbe {
 public:
  bool AccessibilityTrusted() override { return member(fixture(), "accessibility", false); }
  bool ScreenCapturePreflight() override { return member(fixture(), "screen_recording", false); }
};

class Opener final : public cuhelper::SettingsOpener {
 public:
  bool Open(std::string_view url) override {
    cuhelper::WriteAll(2, "computeruse_scripted: opened " + std::string(url) + "\n");
    return member(fixture(), "open_settings", true);
  }
};

class Desk final : public cuhelper::Desktop {
 public:
  std::vector<int64_t> SettingsPIDs() override { return member(fixture(), "settings_pids", std::vector<int64_t>{}); }
  std::optional<std::vector<WindowEntry>> Windows() override {
    std::vector<WindowEntry> out;
    auto f = fixture();
    auto it = f.find("windows");
    if (it == f.end() || !it->is_array()) return out;
    for (const auto& w : *it) {
      out.push_back({member(w, "pid", int64_t(0)), member(w, "layer", int64_t(0)),
                     {member(w, "x", 0.0), member(w, "y", 0.0), member(w, "w", 0.0), member(w, "h", 0.0)}});
    }
    return out;
  }
  std::vector<ScreenInfo> Screens() override {
    auto f = fixture();
    auto it = f.find("screens");
    if (it == f.end() || !it->is_array()) return {{{0, 0, 1440, 900}, {0, 0, 1440, 875}}};
    std::vector<ScreenInfo> out;
    for (const auto& s : *it) {
      cucore::Rect r{member(s, "x", 0.0), member(s, "y", 0.0), member(s, "w", 0.0), member(s, "h", 0.0)};
      out.push_back({r, r});
    }
    return out;
  }
  std::optional<size_t> MainScreen() override {
    int64_t m = member(fixture(), "main_screen", int64_t(0));
    if (m < 0) return std::nullopt;
    return size_t(m);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto f = fixture();
  if (args == std::vector<std::string>{"status"}) {
    if (member(f, "status_hang", false)) {
      for (;;) ::pause();
    }
    if (auto out = f.find("status_output"); out != f.end() && out->is_string()) {
      cuhelper::WriteAll(1, out->get<std::string>());
      return 0;
    }
  }
  char exe[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", exe, PATH_MAX);
  cuhelper::Env env{.P = {.Probe = std::make_shared<Probe>(),
                          .Opener = std::make_shared<Opener>(),
                          .Windows = std::make_shared<Desk>(),
                          .Languages = [] { return member(fixture(), "languages", std::vector<std::string>{"en-US"}); }},
                    .HostBundleID = bundle::Main().Identifier,
                    .SelfExe = n > 0 ? std::string(exe, size_t(n)) : std::string()};
  if (int64_t ms = member(f, "request_timeout_ms", int64_t(0)); ms > 0) env.RequestTimeout = std::chrono::milliseconds(ms);
  if (int64_t ms = member(f, "status_limit_ms", int64_t(0)); ms > 0) env.FreshStatusLimit = std::chrono::milliseconds(ms);
  return cuhelper::Run(args, env);
}
