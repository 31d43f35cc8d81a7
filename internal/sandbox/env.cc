#include "internal/sandbox/env.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "internal/sandbox/seatbelt/seatbelt.h"

namespace ostrel::sandbox {
namespace {

constexpr size_t kMaxListFile = 1 << 20;

std::string join(std::string_view a, std::string_view b) { return base::fs::CleanPath(fmt::format("{}/{}", a, b)); }

void readListFile(const std::string& path, std::vector<std::string>& out) {
  auto data = base::fs::ReadFile(path, kMaxListFile);
  if (!data) return;
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = base::TrimSpaceASCII(line);
    if (line.starts_with('/')) out.emplace_back(line);
  }
}

std::vector<std::string> splitColon(std::string_view v) {
  std::vector<std::string> out;
  if (v.empty()) return out;
  size_t i = 0;
  while (true) {
    size_t j = v.find(':', i);
    out.emplace_back(v.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

std::string joinColon(const std::vector<std::string>& els) {
  std::string out;
  for (size_t i = 0; i < els.size(); ++i) {
    if (i) out += ':';
    out += els[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> LastPath(const Env& env) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->starts_with("PATH=")) return it->substr(5);
  }
  return std::nullopt;
}

Env SystemPath(const Env& env, std::string_view root) {
  std::vector<std::string> listed;
  readListFile(join(root, "etc/paths"), listed);
  std::string dir = join(root, "etc/paths.d");
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string p = dir + "/" + n;
    auto st = base::fs::Stat(p);
    if (!st || st->IsDir()) continue;
    readListFile(p, listed);
  }

  Env out = env;
  ptrdiff_t last = -1;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].starts_with("PATH=")) last = static_cast<ptrdiff_t>(i);
  }
  std::vector<std::string> els = last >= 0 ? splitColon(std::string_view(out[last]).substr(5)) : std::vector<std::string>{};
  for (const auto& f : listed) {
    if (std::find(els.begin(), els.end(), f) == els.end()) els.push_back(f);
  }
  std::string entry = "PATH=" + joinColon(els);
  if (last >= 0) {
    out[last] = std::move(entry);
  } else {
    out.push_back(std::move(entry));
  }
  return out;
}

std::string SafeExe(std::string_view path) {
  if (path.empty()) return "";
  std::string abs;
  if (path.front() == '/') {
    abs = base::fs::CleanPath(path);
  } else {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return "";
    abs = join(buf, path);
  }
  return seatbelt::SafePath(abs) ? abs : "";
}

std::string NetHintFor(std::string_view exe) {
  std::string path = SafeExe(exe);
  std::string cmd;
  if (path.empty()) {
    cmd = "ostrel";
  } else {
    cmd = "'";
    for (char c : path) {
      if (c == '\'') {
        cmd += "'\\''";
      } else {
        cmd += c;
      }
    }
    cmd += "'";
  }
  return "Network is off in this folder. The command that asks the person at this computer for it, and waits for the "
         "answer, is: " +
         cmd + " net request --reason \"why you need the network\"";
}

Env OverlayEnv(const Env& env, std::string_view t, const Session& s, std::string_view dev) {
  std::vector<std::pair<std::string, std::string>> ov;
  std::string T(t);
  ov.emplace_back("TMPDIR", T);
  ov.emplace_back("XDG_CACHE_HOME", T + "/cache");
  ov.emplace_back("npm_config_cache", T + "/cache/npm");
  ov.emplace_back("PIP_CACHE_DIR", T + "/cache/pip");
  ov.emplace_back("GOCACHE", T + "/cache/go");
  ov.emplace_back("CLANG_MODULE_CACHE_PATH", T + "/cache/clang-modules");
  ov.emplace_back("SWIFTPM_MODULECACHE_OVERRIDE", T + "/cache/swiftpm-modules");
  ov.emplace_back("OSTREL_SESSION", s.ID);
  ov.emplace_back("GIT_CONFIG_GLOBAL", T + "/gitconfig");
  ov.emplace_back("GIT_TEMPLATE_DIR", T + "/git-template");
  ov.emplace_back("XDG_CONFIG_HOME", T + "/config");
  ov.emplace_back("NPM_CONFIG_USERCONFIG", T + "/npmrc");
  if (!dev.empty()) {
    std::string b = join(dev, "usr/bin");
    auto old = LastPath(env);
    std::string value;
    if (!old) {
      value = b + ":/usr/bin:/bin:/usr/sbin:/sbin";
    } else {
      std::vector<std::string> els{b};
      for (auto& e : splitColon(*old)) {
        if (e != b) els.push_back(std::move(e));
      }
      value = joinColon(els);
    }
    ov.emplace_back("PATH", value);
  }
  ov.emplace_back("QEV_HOME", s.StateDir);
  bool on = s.Mode == ModeFull || s.Network.Open || s.Network.Enabled;
  ov.emplace_back("OSTREL_NETWORK", on ? "on" : "off");
  if (!on) ov.emplace_back("OSTREL_NET_HINT", NetHintFor(s.Exe));
  if (!s.Network.RequestDir.empty()) ov.emplace_back("OSTREL_NET_DIR", s.Network.RequestDir);
  if (s.Network.ViaProxy()) {
    std::string url = fmt::format("http://127.0.0.1:{}", s.Network.ProxyPort);
    for (const char* k : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
      ov.emplace_back(k, url);
    }
  }

  std::set<std::string, std::less<>> drop = {"OSTREL_NETWORK", "OSTREL_NET_HINT", "OSTREL_NET_DIR"};
  for (const auto& [k, v] : ov) drop.insert(k);
  Env out;
  out.reserve(env.size() + ov.size());
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view key(e.data(), eq);
    if (drop.contains(key)) continue;
    std::string up = base::ToUpperASCII(key);
    if (up == "ALL_PROXY" || up == "HTTP_PROXY" || up == "HTTPS_PROXY") continue;
    out.push_back(e);
  }
  for (auto& [k, v] : ov) out.push_back(k + "=" + v);
  return out;
}

DeveloperDir::DeveloperDir(Runner runner) : runner_(std::move(runner)) {
  if (!runner_) {
    runner_ = [](const base::Context& ctx) -> base::Result<std::string> {
      auto [tctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(2));
      auto r = base::RunCapture(tctx, {.Path = "/usr/bin/xcode-select", .Args = {"/usr/bin/xcode-select", "-p"}},
                                {.MaxStdout = 64 << 10, .MaxStderr = 64 << 10});
      cancel();
      if (!r) return r.error();
      if (!r->Status.Success()) return base::New("sandbox: xcode-select failed");
      return r->Stdout.Data;
    };
  }
}

std::string DeveloperDir::Get(const base::Context& ctx) {
  std::call_once(once_, [&] {
    auto out = runner_(base::WithoutCancel(ctx));
    if (!out) return;
    std::string p(base::TrimSpaceASCII(*out));
    if (p.empty() || p.front() != '/') return;
    auto st = base::fs::Stat(join(p, "usr/bin/git"));
    if (!st || st->IsDir()) return;
    dir_ = p;
  });
  return dir_;
}

DeveloperDir& DeveloperDir::Default() {
  static DeveloperDir d;
  return d;
}

}  // namespace ostrel::sandbox
