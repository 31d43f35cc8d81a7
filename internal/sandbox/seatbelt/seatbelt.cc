#include "internal/sandbox/seatbelt/seatbelt.h"

#include <array>
#include <set>

#include <fmt/format.h>

#include "base/fs.h"

namespace ostrel::sandbox::seatbelt {
namespace {

struct ProtectedName {
  std::string_view Name;
  bool Subpath;
};

// The repository's own settings and hooks run outside any sandbox the next
// time the person uses git there; "commondir" and "config.worktree" are
// where git looks for more of them.
constexpr std::array<ProtectedName, 18> kProtected = {{
    {".git/hooks", true},
    {".git/config", false},
    {".git/commondir", false},
    {".git/config.worktree", false},
    {".vscode", true},
    {".idea", true},
    {".envrc", false},
    {"AGENTS.md", false},
    {"CLAUDE.md", false},
    {".bashrc", false},
    {".bash_profile", false},
    {".bash_login", false},
    {".profile", false},
    {".zshrc", false},
    {".zprofile", false},
    {".zlogin", false},
    {".zshenv", false},
    {".zlogout", false},
}};

constexpr std::array<std::string_view, 12> kMachServices = {
    "com.apple.system.logger",
    "com.apple.logd",
    "com.apple.system.opendirectoryd.libinfo",
    "com.apple.system.opendirectoryd.membership",
    "com.apple.distributed_notifications@Uv3",
    "com.apple.system.notification_center",
    "com.apple.cfprefsd.agent",
    "com.apple.cfprefsd.daemon",
    "com.apple.bsd.dirhelper",
    "com.apple.fonts",
    "com.apple.FontObjectsServer",
    "com.apple.PowerManagement.control",
};

// A head with items: each item on its own line after two spaces, the
// closing parenthesis right after the last one.
std::string rule(std::string_view head, const std::vector<std::string>& items) {
  std::string out(head);
  for (const auto& it : items) {
    out += "\n  ";
    out += it;
  }
  out += ")";
  return out;
}

std::string subpathParam(std::string_view name) { return fmt::format("(subpath (param \"{}\"))", name); }

std::string regexEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".^$*+?()[]{}|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string protectedRule(std::string_view op, const std::string& root) {
  std::vector<std::string> items;
  for (const auto& p : kProtected) {
    items.push_back(fmt::format("({} (string-append (param \"ROOT\") \"/{}\"))", p.Subpath ? "subpath" : "literal",
                                p.Name));
  }
  std::string er = regexEscape(root);
  for (const auto& p : kProtected) {
    items.push_back(fmt::format("(regex #\"^{}(/.*)?/{}(/.*)?$\")", er, regexEscape(p.Name)));
  }
  return rule(fmt::format("(deny {}", op), items);
}

std::string trustRule() {
  return rule("(allow mach-lookup",
              {"(global-name \"com.apple.trustd.agent\")", "(global-name \"com.apple.TrustEvaluationAgent\")"});
}

}  // namespace

std::vector<std::string> Profile::Argv(const std::vector<std::string>& cmd) const {
  std::vector<std::string> out;
  out.reserve(3 + 2 * Defs.size() + cmd.size());
  out.emplace_back(Launcher);
  for (const auto& d : Defs) {
    out.emplace_back("-D");
    out.push_back(d);
  }
  out.emplace_back("-p");
  out.push_back(Text);
  out.insert(out.end(), cmd.begin(), cmd.end());
  return out;
}

namespace {

// Every path goes into the profile's text: one that could change the
// profile's meaning is refused.
base::Error checkParams(const Params& p) {
  for (const std::string* s : {&p.Home, &p.Root, &p.Files, &p.Out, &p.Tmp, &p.State, &p.IPC}) {
    if (!SafePath(*s)) return ErrUnsafePath;
  }
  for (const auto& k : p.Keychain) {
    if (!SafePath(k)) return ErrUnsafePath;
  }
  if (!p.WritePath.empty() && !SafePath(p.WritePath)) return ErrUnsafePath;
  if (!p.Exe.empty() && !SafePath(p.Exe)) return ErrUnsafePath;
  for (const auto& s : p.Skills) {
    if (!SafePath(s)) return ErrUnsafePath;
  }
  if (p.NetEnabled && !p.NetOpen && p.ProxyPort == 0) return ErrNoProxyPort;
  return {};
}

std::vector<std::string> profileDefs(const Params& p) {
  std::vector<std::string> defs = {"HOME=" + p.Home, "ROOT=" + p.Root,   "FILES=" + p.Files, "OUT=" + p.Out,
                                   "TMP=" + p.Tmp,   "STATE=" + p.State, "IPC=" + p.IPC};
  if (!p.Exe.empty()) defs.push_back("EXE=" + p.Exe);
  for (size_t i = 0; i < p.Skills.size(); ++i) defs.push_back(fmt::format("SKILL{}={}", i, p.Skills[i]));
  for (size_t j = 0; j < p.Keychain.size(); ++j) defs.push_back(fmt::format("KEY{}={}", j, p.Keychain[j]));
  if (!p.WritePath.empty()) defs.push_back("WRITE_PATH=" + p.WritePath);
  return defs;
}

// Everything allowed, then the broad denials the later rules open up again.
void addDenials(std::vector<std::string>& rules, const Params& p) {
  rules.emplace_back("(version 1)");
  rules.emplace_back("(allow default)");
  if (!p.ReadOutside) {
    rules.emplace_back("(deny file-read* (subpath (param \"HOME\")))");
    rules.push_back(rule("(deny file-read*", {"(subpath \"/Users\")", "(subpath \"/Volumes\")",
                                              "(subpath \"/private/tmp\")", "(subpath \"/private/var/folders\")"}));
  }
  rules.push_back(rule("(deny file-read* file-write*", {"(literal \"/dev/tty\")", "(regex #\"^/dev/ttys[0-9]+$\")",
                                                         "(regex #\"^/dev/pty[a-z0-9]+$\")"}));
  for (const char* r : {"(deny signal)", "(allow signal (target self))", "(allow signal (target pgrp))",
                        "(deny file-write*)", "(deny network-outbound)", "(deny network-inbound)",
                        "(deny network-bind)", "(deny appleevent-send)", "(deny lsopen)"}) {
    rules.emplace_back(r);
  }
  rules.push_back(rule("(deny process-exec", {"(literal \"/usr/bin/osascript\")", "(literal \"/usr/bin/osacompile\")",
                                              "(literal \"/usr/bin/osalang\")"}));
  rules.emplace_back("(deny mach-lookup)");
}

// The granted folders, and the metadata of the folders on the way to them
// (each once); the protected names inside the root stay unwritable.
void addFolderGrants(std::vector<std::string>& rules, const Params& p) {
  std::vector<std::string> ancestors;
  std::set<std::string> seen;
  for (const std::string* s : {&p.Root, &p.Files, &p.Out, &p.Tmp}) {
    for (auto& a : Ancestors(*s)) {
      if (seen.insert(a).second) ancestors.push_back(fmt::format("(literal \"{}\")", a));
    }
  }
  rules.push_back(rule("(allow file-read-metadata", ancestors));

  rules.push_back(rule("(allow file-read*", {subpathParam("ROOT"), subpathParam("FILES"), subpathParam("TMP")}));
  rules.emplace_back("(allow file-read-metadata (literal (param \"HOME\")))");
  rules.push_back(rule("(allow file-write*", {subpathParam("OUT"), subpathParam("TMP"), "(literal \"/dev/null\")",
                                              "(literal \"/dev/dtracehelper\")"}));
  if (!p.ReadOnly) rules.emplace_back("(allow file-write* (subpath (param \"ROOT\")))");
  if (!p.WritePath.empty()) rules.emplace_back("(allow file-write* (literal (param \"WRITE_PATH\")))");
  rules.push_back(rule("(deny file-write-unlink", {"(require-all (literal (param \"ROOT\")) (vnode-type DIRECTORY))"}));
  rules.push_back(protectedRule("file-write*", p.Root));
  rules.push_back(protectedRule("file-write-unlink", p.Root));
}

// The service's own state and the keychains stay out of reach even inside
// a granted folder; the skills are readable.
void addHiddenPaths(std::vector<std::string>& rules, const Params& p) {
  std::vector<std::string> hidden = {subpathParam("STATE"), subpathParam("IPC")};
  for (size_t j = 0; j < p.Keychain.size(); ++j) hidden.push_back(subpathParam(fmt::format("KEY{}", j)));
  hidden.emplace_back("(subpath \"/Library/Keychains\")");
  rules.push_back(rule("(deny file-read* file-write*", hidden));
  std::vector<std::string> skillItems;
  for (size_t i = 0; i < p.Skills.size(); ++i) skillItems.push_back(subpathParam(fmt::format("SKILL{}", i)));
  if (!skillItems.empty()) rules.push_back(rule("(allow file-read*", skillItems));
}

void addServices(std::vector<std::string>& rules, const Params& p) {
  std::vector<std::string> mach;
  for (auto name : kMachServices) mach.push_back(fmt::format("(global-name \"{}\")", name));
  rules.push_back(rule("(allow mach-lookup", mach));
  if (p.ScreenCapture) {
    rules.push_back(rule("(allow mach-lookup",
                         {"(global-name \"com.apple.windowserver.active\")", "(global-name \"com.apple.replayd\")"}));
  }
}

// Open network, or only the local proxy's port.
void addNetwork(std::vector<std::string>& rules, const Params& p) {
  if (p.NetOpen) {
    rules.emplace_back("(allow network-outbound (remote ip))");
    rules.push_back(rule("(allow network-outbound", {subpathParam("ROOT"), subpathParam("TMP"),
                                                     "(literal \"/private/var/run/mDNSResponder\")"}));
    rules.push_back(rule("(deny network-outbound", {subpathParam("STATE"), subpathParam("IPC")}));
    rules.push_back(trustRule());
  } else if (p.NetEnabled) {
    rules.push_back(fmt::format("(allow network-outbound (remote ip \"localhost:{}\"))", p.ProxyPort));
    rules.push_back(trustRule());
  }
}

}  // namespace

base::Result<Profile> Generate(const Params& p) {
  if (base::Error err = checkParams(p)) return err;
  Profile prof;
  prof.Defs = profileDefs(p);
  std::vector<std::string> rules;
  addDenials(rules, p);
  addFolderGrants(rules, p);
  addHiddenPaths(rules, p);
  addServices(rules, p);
  addNetwork(rules, p);
  if (!p.Exe.empty()) rules.emplace_back("(allow file-read* (literal (param \"EXE\")))");

  for (const auto& r : rules) {
    prof.Text += r;
    prof.Text += '\n';
  }
  prof.RuleCount = static_cast<int>(rules.size());
  return prof;
}

std::vector<std::string> ProtectedNames() {
  std::vector<std::string> out;
  for (const auto& p : kProtected) out.emplace_back(p.Name);
  return out;
}

bool ProtectedIsSubpath(std::string_view name) {
  for (const auto& p : kProtected) {
    if (p.Name == name) return p.Subpath;
  }
  return false;
}

namespace {
bool cleanAbs(std::string_view p) { return !p.empty() && p.front() == '/' && base::fs::CleanPath(p) == p; }
}  // namespace

bool SafePath(std::string_view p) {
  if (!cleanAbs(p)) return false;
  for (unsigned char c : p) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

bool Within(std::string_view parent, std::string_view child) {
  if (!cleanAbs(parent) || !cleanAbs(child)) return false;
  if (parent == "/" || parent == child) return true;
  return child.size() > parent.size() && child.starts_with(parent) && child[parent.size()] == '/';
}

bool Overlap(std::string_view a, std::string_view b) { return Within(a, b) || Within(b, a); }

std::vector<std::string> Ancestors(std::string_view p) {
  std::vector<std::string> out;
  if (!cleanAbs(p) || p == "/") return out;
  out.emplace_back("/");
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] == '/') out.emplace_back(p.substr(0, i));
  }
  return out;
}

}  // namespace ostrel::sandbox::seatbelt
