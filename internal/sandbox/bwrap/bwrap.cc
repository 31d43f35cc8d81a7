#include "internal/sandbox/bwrap/bwrap.h"

#include <algorithm>

#include "base/fs.h"

#include "internal/sandbox/seatbelt/seatbelt.h"

namespace ostrel::sandbox::bwrap {
namespace {

bool usable(std::string_view p) {
  if (p.empty() || p.front() != '/' || p == "/" || base::fs::CleanPath(p) != p) return false;
  for (unsigned char c : p) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

size_t depth(std::string_view p) { return static_cast<size_t>(std::count(p.begin(), p.end(), '/')); }

bool strictlyInside(std::string_view parent, std::string_view child) {
  return child != parent && seatbelt::Within(parent, child);
}

}  // namespace

bool IsPath(std::string_view path) { return std::find(Paths.begin(), Paths.end(), path) != Paths.end(); }

std::vector<std::string> Dedupe(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

std::vector<std::string> SortByDepth(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  std::stable_sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) { return depth(a) < depth(b); });
  return v;
}

namespace {

// Every path absolute, clean and printable; the outputs inside the files,
// the working folder and the protected and pinned ones inside the root.
base::Error checkBindPaths(const Params& p) {
  for (const std::string* s : {&p.Root, &p.Files, &p.Out, &p.Tmp}) {
    if (!usable(*s)) return ErrUnusablePath;
  }
  for (const auto* list : {&p.Hide, &p.Protect, &p.Pin, &p.Show, &p.Skills}) {
    for (const auto& s : *list) {
      if (!usable(s)) return ErrUnusablePath;
    }
  }
  if (!seatbelt::Within(p.Files, p.Out)) return ErrOutputs;
  if (!p.Chdir.empty() && (!usable(p.Chdir) || !seatbelt::Within(p.Root, p.Chdir))) return ErrChdir;
  for (const auto* list : {&p.Protect, &p.Pin}) {
    for (const auto& s : *list) {
      if (!strictlyInside(p.Root, s)) return ErrProtected;
    }
  }
  return {};
}

// Hidden folders: the shallowest of nested ones only, split into those
// outside every bound folder and those inside a bound session folder, which
// must be mounted after that bind.
std::pair<std::vector<std::string>, std::vector<std::string>> hiddenFolders(const Params& p) {
  std::vector<std::string> kept, outer, inner;
  for (auto& h : SortByDepth(Dedupe(p.Hide))) {
    bool covered = std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return seatbelt::Within(k, h); });
    if (covered) continue;
    kept.push_back(h);
    if (seatbelt::Within(p.Root, h) || seatbelt::Within(p.Files, h) || seatbelt::Within(p.Tmp, h)) {
      inner.push_back(h);
    } else {
      outer.push_back(h);
    }
  }
  return {std::move(outer), std::move(inner)};
}

}  // namespace

base::Result<std::vector<std::string>> Argv(const std::vector<std::string>& cmd, const Params& p) {
  if (!IsPath(p.Bwrap)) return ErrLauncher;
  if (cmd.empty() || cmd.front().empty()) return ErrEmptyCommand;
  if (base::Error err = checkBindPaths(p)) return err;
  auto [outer, inner] = hiddenFolders(p);

  std::vector<std::string> a = {p.Bwrap, "--unshare-all"};
  if (p.Net) a.emplace_back("--share-net");
  for (const char* s : {"--die-with-parent", "--new-session", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"}) {
    a.emplace_back(s);
  }
  for (const auto& h : outer) {
    a.emplace_back("--tmpfs");
    a.push_back(h);
  }
  auto bind = [&](const char* how, const std::string& path) {
    a.emplace_back(how);
    a.push_back(path);
    a.push_back(path);
  };
  bind(p.ReadOnly ? "--ro-bind" : "--bind", p.Root);
  bind("--ro-bind", p.Files);
  bind("--bind", p.Out);
  bind("--bind", p.Tmp);
  for (const auto& h : inner) {
    a.emplace_back("--tmpfs");
    a.push_back(h);
  }
  std::vector<std::string> shown = p.Show;
  shown.insert(shown.end(), p.Skills.begin(), p.Skills.end());
  for (const auto& s : Dedupe(std::move(shown))) bind("--ro-bind", s);
  if (!p.ReadOnly) {
    // Pinned folders first: the read-only binds inside them must sit on the
    // pinned mount, not under it.
    for (const auto& s : SortByDepth(Dedupe(p.Pin))) bind("--bind", s);
    for (const auto& s : SortByDepth(Dedupe(p.Protect))) bind("--ro-bind", s);
  }
  a.emplace_back("--chdir");
  a.push_back(p.Chdir.empty() ? p.Root : p.Chdir);
  a.emplace_back("--seccomp");
  a.emplace_back(p.Net ? FilterWordNet : FilterWord);
  a.emplace_back("--");
  a.insert(a.end(), cmd.begin(), cmd.end());
  return a;
}

}  // namespace ostrel::sandbox::bwrap
