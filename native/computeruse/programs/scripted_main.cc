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
//    "anchor": "<hex>",                                  the code-signing anchor key
//    "parent_tick_ms": n, "force_stop_ms": n,            the driver roles' shortened times
//    "status_hang": bool,                                the status role never ends
//    "status_output": "text",                            the status role prints this instead
//    "request_timeout_ms": n, "status_limit_ms": n,      shortened limits
//    "display": {"x","y","w","h"},                       the main display of input (default 1440x900)
//    "posts_file": "path",                               every post appended as a JSON line
//    "fail_posts": [n…],                                 the n-th posts (from 1) cannot be created
//    "tree": {"hit": id | {"error": code},               the hit test's answer (none: nothing there)
//             "elements": {"<id>": {"pid": n,            the owning process
//                                   "delay_ms": n,       answers later than that
//                                   "attrs": {"AXRole": "AXButton", "AXValue": 1,
//                                             "AXParent": {"element": id},
//                                             "AXPosition": {"point": [x, y]},
//                                             "AXSize": {"size": [w, h]},
//                                             "AXHelp": {"error": code}, …}}}},
//    "ax_log": "path"}                                   every tree request appended as a line
//
// The poster and the tree read the file once, when the role starts.
// Attribute values: texts, numbers, bools, lists and null as they are.
// Elements ask for a messaging timeout: one asked for with a timeout below
// its delay fails with -25204; one asked without any answers (late) as
// if it had none, and the log shows it.
//
// With OSTREL_PERMISSION_GUIDE_STDIN exactly "1" the request roles also
// read "reopen" lines and the end of input from standard input.
//
// Every opened address is also written to standard error as
// "computeruse_scripted: opened <address>", for the test to wait on.
// The real program has none of this.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <map>
#include <set>

#include "base/fs.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/signals.h"
#include "internal/spawn/codesign.h"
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

// Appends every post to the file named by posts_file.
class RecordingPoster final : public cuhelper::InputPoster {
 public:
  explicit RecordingPoster(const base::json::Value& f) {
    file_ = member(f, "posts_file", std::string());
    auto fails = member(f, "fail_posts", std::vector<int64_t>{});
    failing_.insert(fails.begin(), fails.end());
    auto d = f.find("display");
    if (d != f.end() && d->is_object()) {
      display_ = {member(*d, "x", 0.0), member(*d, "y", 0.0), member(*d, "w", 0.0), member(*d, "h", 0.0)};
    }
    if (!file_.empty()) fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  ~RecordingPoster() override {
    if (fd_ >= 0) ::close(fd_);
  }
  cucore::Rect MainDisplayBounds() override { return display_; }
  bool Post(const cucore::Post& p) override {
    if (failing_.contains(++count_)) return false;
    if (fd_ >= 0) cuhelper::WriteAll(fd_, cucore::JsonLine(cucore::ToJSON(p)));
    return true;
  }

 private:
  std::string file_;
  int fd_ = -1;
  std::set<int64_t> failing_;
  int64_t count_ = 0;
  cucore::Rect display_{0, 0, 1440, 900};
};

// An accessibility tree read from the fixture's "tree".
class FixtureTree final : public cuhelper::AccessibilityTree {
 public:
  static constexpr uint64_t SystemWideID = 1ull << 40, AppBase = 1ull << 41;

  explicit FixtureTree(const base::json::Value& f) {
    auto t = f.find("tree");
    if (t != f.end() && t->is_object()) tree_ = *t;
    if (auto log = member(f, "ax_log", std::string()); !log.empty()) {
      log_ = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
  }
  ~FixtureTree() override {
    if (log_ >= 0) ::close(log_);
  }

  cuhelper::ax::Element SystemWide() override { return {SystemWideID}; }
  cuhelper::ax::Element Application(int32_t pid) override { return {AppBase + uint64_t(uint32_t(pid))}; }
  int32_t SetMessagingTimeout(cuhelper::ax::Element e, float seconds) override {
    note("timeout " + std::to_string(e.ID));
    timeouts_[e.ID] = seconds;
    return 0;
  }
  std::expected<std::optional<cuhelper::ax::Element>, int32_t> ElementAtPosition(cuhelper::ax::Element root, float x,
                                                                                  float y) override {
    std::string who = root.ID == SystemWideID ? "system" : "app " + std::to_string(root.ID - AppBase);
    note("hit " + who + " " + fmtNum(x) + " " + fmtNum(y) + askedBefore(root.ID));
    auto hit = tree_.find("hit");
    if (hit == tree_.end() || hit->is_null()) return std::optional<cuhelper::ax::Element>();
    if (hit->is_object()) return std::unexpected(int32_t(member(*hit, "error", int64_t(-25200))));
    return std::optional<cuhelper::ax::Element>(cuhelper::ax::Element{member(tree_, "hit", uint64_t(0))});
  }
  std::expected<cuhelper::ax::Value, int32_t> Attribute(cuhelper::ax::Element e, std::string_view name) override {
    note("attr " + std::to_string(e.ID) + " " + std::string(name) + askedBefore(e.ID));
    const base::json::Value* el = element(e.ID);
    if (el == nullptr) return std::unexpected(cuhelper::ax::ErrFailure);
    if (late(e.ID, *el)) return std::unexpected(cuhelper::ax::ErrCannotComplete);
    auto attrs = el->find("attrs");
    if (attrs == el->end() || !attrs->is_object()) return std::unexpected(cuhelper::ax::ErrAttributeUnsupported);
    auto a = attrs->find(std::string(name));
    if (a == attrs->end()) return std::unexpected(cuhelper::ax::ErrAttributeUnsupported);
    if (a->is_object() && a->contains("error")) return std::unexpected(int32_t(member(*a, "error", int64_t(-25200))));
    return valueOf(*a);
  }
  std::optional<int32_t> Pid(cuhelper::ax::Element e) override {
    const base::json::Value* el = element(e.ID);
    if (el == nullptr || !el->contains("pid")) return std::nullopt;
    return int32_t(member(*el, "pid", int64_t(0)));
  }

 private:
  static std::string fmtNum(float v) {
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  }
  static cuhelper::ax::Value valueOf(const base::json::Value& v) {
    if (v.is_string()) return {v.get<std::string>()};
    if (v.is_boolean()) return {v.get<bool>()};
    if (v.is_number()) return {v.get<double>()};
    if (v.is_array()) {
      cuhelper::ax::List l;
      for (const auto& x : v) l.push_back(valueOf(x));
      return {std::move(l)};
    }
    if (v.is_object()) {
      if (auto e = v.find("element"); e != v.end()) return {cuhelper::ax::Element{member(v, "element", uint64_t(0))}};
      auto pair = [](const base::json::Value& a) {
        auto xs = a.is_array() ? a.get<std::vector<double>>() : std::vector<double>{};
        xs.resize(2);
        return xs;
      };
      if (auto p = v.find("point"); p != v.end()) return {cucore::Point{pair(*p)[0], pair(*p)[1]}};
      if (auto s = v.find("size"); s != v.end()) return {cucore::Size{pair(*s)[0], pair(*s)[1]}};
    }
    return {};
  }
  const base::json::Value* element(uint64_t id) {
    auto els = tree_.find("elements");
    if (els == tree_.end() || !els->is_object()) return nullptr;
    auto it = els->find(std::to_string(id));
    return it == els->end() ? nullptr : &*it;
  }
  // Past the element's messaging timeout (none set: the 6 s default).
  bool late(uint64_t id, const base::json::Value& el) {
    double delay = member(el, "delay_ms", 0.0) / 1000;
    auto t = timeouts_.find(id);
    return delay > (t == timeouts_.end() ? 6.0 : double(t->second));
  }
  std::string askedBefore(uint64_t id) { return timeouts_.contains(id) ? "" : " untimed"; }
  void note(const std::string& line) {
    if (log_ >= 0) cuhelper::WriteAll(log_, line + "\n");
  }

  base::json::Value tree_ = base::json::Value::object();
  std::map<uint64_t, float> timeouts_;
  int log_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  (void)base::InitSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto f = fixture();
  if (std::string hex = member(f, "anchor", std::string()); !hex.empty()) {
    if (auto key = base::HexDecode(hex)) ov_set_anchor(reinterpret_cast<const unsigned char*>(key->data()), key->size());
  }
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
  bundle::MainBundle app = bundle::Main();
  cuhelper::Env env{.P = {.Probe = std::make_shared<Probe>(),
                          .Opener = std::make_shared<Opener>(),
                          .Windows = std::make_shared<Desk>(),
                          .Languages = [] { return member(fixture(), "languages", std::vector<std::string>{"en-US"}); },
                          .Poster = std::make_shared<RecordingPoster>(f),
                          .Tree = std::make_shared<FixtureTree>(f)},
                    .HostBundleID = app.Identifier,
                    .BundlePath = app.Path,
                    .LocalCLIIdentifier = app.InfoString("OstrelLocalCLIIdentifier"),
                    .SelfExe = n > 0 ? std::string(exe, size_t(n)) : std::string()};
  if (int64_t ms = member(f, "request_timeout_ms", int64_t(0)); ms > 0) env.RequestTimeout = std::chrono::milliseconds(ms);
  if (int64_t ms = member(f, "status_limit_ms", int64_t(0)); ms > 0) env.FreshStatusLimit = std::chrono::milliseconds(ms);
  if (int64_t ms = member(f, "parent_tick_ms", int64_t(0)); ms > 0) env.Driver.ParentTick = std::chrono::milliseconds(ms);
  if (int64_t ms = member(f, "force_stop_ms", int64_t(0)); ms > 0) env.Driver.ForceStopAfter = std::chrono::milliseconds(ms);
  const char* guideStdin = std::getenv("OSTREL_PERMISSION_GUIDE_STDIN");
  env.GuideReadsStdin = guideStdin != nullptr && std::string_view(guideStdin) == "1";
  return cuhelper::Run(args, env);
}
