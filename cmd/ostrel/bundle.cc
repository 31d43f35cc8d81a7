#include "cmd/ostrel/bundle.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "base/process.h"
#include "internal/brand/brand.h"
#include "internal/config/config.h"
#include "native/bundle/plist.h"

extern char** environ;

namespace ostrel::cmd {

namespace fs = std::filesystem;

const base::Error& ErrNotBundle() {
  static const base::Error err = base::New("not a " + brand::LocalName() + " app");
  return err;
}

namespace {

constexpr size_t maxInfoPlist = 1 << 20;
constexpr size_t maxToolOutput = 1 << 20;

std::string_view trimWhite(std::string_view s) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && white(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    out.push_back(trimWhite(s.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::string baseName(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string dirName(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : s.substr(0, slash);
}

bool isDarwin(const BundleEnv& env) {
  std::string_view p = env.Platform.empty() ? config::HostPlatform() : std::string_view(env.Platform);
  return p == config::PlatformDarwin;
}

base::Result<ToolOutput> runWith(const base::Context& ctx, const BundleEnv& env, base::Duration limit,
                                 const std::string& program, const std::vector<std::string>& args) {
  auto [tctx, cancel] = base::WithTimeout(ctx, limit);
  auto r = env.Run ? env.Run(tctx, program, args) : RunTool(tctx, program, args);
  cancel();
  return r;
}

uid_t userID(const BundleEnv& env) { return env.UID == static_cast<uid_t>(-1) ? ::getuid() : env.UID; }

std::string launchdTarget(const BundleEnv& env) {
  return "gui/" + std::to_string(userID(env)) + "/" + brand::LaunchdLabel();
}

std::string unitName() { return brand::LaunchdLabel() + ".service"; }

bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// --- A small XML reader: just enough of XML for property lists. ---

struct XMLToken {
  enum class Kind { Start, End, Text } Type = Kind::Text;
  std::string Name;  // Start and End
  std::string Text;  // Text, entities decoded
};

const base::Error ErrXMLSyntax = base::New("XML syntax error");

class XMLReader {
 public:
  explicit XMLReader(std::string_view in) : in_(in) {}

  // The next token; nullopt at the end of the input.
  base::Result<std::optional<XMLToken>> Next() {
    if (pendingEnd_) {
      XMLToken t{.Type = XMLToken::Kind::End, .Name = std::move(*pendingEnd_)};
      pendingEnd_.reset();
      return std::optional<XMLToken>(std::move(t));
    }
    while (pos_ < in_.size()) {
      if (in_[pos_] != '<') return text();
      if (in_.substr(pos_).starts_with("<?")) {
        TRY(skipPast("?>"));
      } else if (in_.substr(pos_).starts_with("<!--")) {
        TRY(skipPast("-->"));
      } else if (in_.substr(pos_).starts_with("<![CDATA[")) {
        size_t end = in_.find("]]>", pos_ + 9);
        if (end == std::string_view::npos) return syntax("unclosed CDATA");
        XMLToken t{.Text = std::string(in_.substr(pos_ + 9, end - pos_ - 9))};
        pos_ = end + 3;
        return std::optional<XMLToken>(std::move(t));
      } else if (in_.substr(pos_).starts_with("<!")) {
        TRY(skipDeclaration());
      } else if (in_.substr(pos_).starts_with("</")) {
        return endTag();
      } else {
        return startTag();
      }
    }
    if (!stack_.empty()) return syntax("unexpected end of input");
    return std::optional<XMLToken>();
  }

 private:
  base::Result<std::optional<XMLToken>> syntax(std::string_view what) {
    return std::unexpected(base::Wrap(ErrXMLSyntax, what));
  }

  base::Error skipPast(std::string_view end) {
    size_t at = in_.find(end, pos_);
    if (at == std::string_view::npos) return base::Wrap(ErrXMLSyntax, "unclosed markup");
    pos_ = at + end.size();
    return {};
  }

  // <!DOCTYPE ...> with an optional [ ... ] subset.
  base::Error skipDeclaration() {
    int brackets = 0;
    for (size_t i = pos_ + 2; i < in_.size(); ++i) {
      char c = in_[i];
      if (c == '[') ++brackets;
      if (c == ']') --brackets;
      if (c == '>' && brackets <= 0) {
        pos_ = i + 1;
        return {};
      }
    }
    return base::Wrap(ErrXMLSyntax, "unclosed declaration");
  }

  static bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
  }

  base::Result<std::string> name(size_t& i) {
    size_t start = i;
    while (i < in_.size() && nameChar(in_[i])) ++i;
    if (i == start) return std::unexpected(base::Wrap(ErrXMLSyntax, "expected a name"));
    return std::string(in_.substr(start, i - start));
  }

  base::Result<std::optional<XMLToken>> startTag() {
    size_t i = pos_ + 1;
    std::string n = TRY(name(i));
    // Attributes are read past, quotes respected.
    char quote = 0;
    for (; i < in_.size(); ++i) {
      char c = in_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        return syntax("unexpected < in a tag");
      } else if (c == '>') {
        break;
      }
    }
    if (i >= in_.size()) return syntax("unclosed tag");
    bool selfClosing = in_[i - 1] == '/';
    pos_ = i + 1;
    if (selfClosing) {
      pendingEnd_ = n;
    } else {
      stack_.push_back(n);
    }
    return std::optional<XMLToken>(XMLToken{.Type = XMLToken::Kind::Start, .Name = std::move(n)});
  }

  base::Result<std::optional<XMLToken>> endTag() {
    size_t i = pos_ + 2;
    std::string n = TRY(name(i));
    while (i < in_.size() && (in_[i] == ' ' || in_[i] == '\t' || in_[i] == '\r' || in_[i] == '\n')) ++i;
    if (i >= in_.size() || in_[i] != '>') return syntax("unclosed end tag");
    if (stack_.empty() || stack_.back() != n) return syntax("element <" + n + "> closed without opening");
    stack_.pop_back();
    pos_ = i + 1;
    return std::optional<XMLToken>(XMLToken{.Type = XMLToken::Kind::End, .Name = std::move(n)});
  }

  static void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  base::Result<std::optional<XMLToken>> text() {
    XMLToken t;
    while (pos_ < in_.size() && in_[pos_] != '<') {
      char c = in_[pos_];
      if (c != '&') {
        t.Text += c;
        ++pos_;
        continue;
      }
      size_t semi = in_.find(';', pos_);
      if (semi == std::string_view::npos || semi - pos_ > 12) return syntax("unterminated entity");
      std::string_view ent = in_.substr(pos_ + 1, semi - pos_ - 1);
      pos_ = semi + 1;
      if (ent == "lt") t.Text += '<';
      else if (ent == "gt") t.Text += '>';
      else if (ent == "amp") t.Text += '&';
      else if (ent == "apos") t.Text += '\'';
      else if (ent == "quot") t.Text += '"';
      else if (ent.size() > 1 && ent[0] == '#') {
        bool hex = ent[1] == 'x';
        std::string digits(ent.substr(hex ? 2 : 1));
        char* end = nullptr;
        errno = 0;
        unsigned long cp = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
        if (digits.empty() || *end != '\0' || errno != 0 || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))
          return syntax("invalid character reference");
        appendUTF8(t.Text, static_cast<uint32_t>(cp));
      } else {
        return syntax("unknown entity");
      }
    }
    return std::optional<XMLToken>(std::move(t));
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::vector<std::string> stack_;
  std::optional<std::string> pendingEnd_;
};

// The text inside the element just opened, up to its end; nested elements
// are read through.
base::Result<std::string> elementText(XMLReader& r) {
  std::string out;
  int depth = 1;
  while (depth > 0) {
    auto t = TRY(r.Next());
    if (!t) return std::unexpected(base::Wrap(ErrXMLSyntax, "unexpected end of input"));
    if (t->Type == XMLToken::Kind::Start) ++depth;
    else if (t->Type == XMLToken::Kind::End) --depth;
    else if (depth == 1) out += t->Text;
  }
  return out;
}

base::Error skipElement(XMLReader& r) {
  int depth = 1;
  while (depth > 0) {
    auto t = TRY(r.Next());
    if (!t) return base::Wrap(ErrXMLSyntax, "unexpected end of input");
    if (t->Type == XMLToken::Kind::Start) ++depth;
    else if (t->Type == XMLToken::Kind::End) --depth;
  }
  return {};
}

}  // namespace

bool AppBundle::Embedded() const {
  std::string holder = dirName(Root);
  return baseName(holder) == "Helpers" && baseName(dirName(holder)) == "Contents";
}

std::string AppBundle::DisplayName() const {
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
    auto it = Info.find(key);
    if (it != Info.end() && !it->second.empty()) return it->second;
  }
  std::string name = baseName(Root);
  if (name.ends_with(".app")) name.resize(name.size() - 4);
  return name;
}

BundleEnv BundleEnvOf(Env& e) {
  BundleEnv env = DefaultBundleEnv();
  env.Run = e.App.RunTool;
  if (e.App.Home) {
    if (auto h = e.App.Home()) env.Home = *h;
  }
  env.Platform = e.App.Platform;
  env.Executable = e.App.Executable;
  return env;
}

BundleEnv DefaultBundleEnv() {
  BundleEnv env;
  // The launcher takes its systemctl from the same variable.
  if (const char* s = std::getenv("OSTREL_SYSTEMCTL"); s && s[0] == '/') env.Systemctl = s;
  return env;
}

base::Result<ToolOutput> RunTool(const base::Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args) {
  base::SpawnOptions opts{.Path = program};
  opts.Args.push_back(program);
  opts.Args.insert(opts.Args.end(), args.begin(), args.end());
  for (char** e = environ; e && *e; ++e) opts.Env.emplace_back(*e);
  auto r = base::RunCapture(ctx, std::move(opts), {.MaxStdout = maxToolOutput, .MaxStderr = maxToolOutput});
  if (!r) {
    // Ended by its limit or the caller: the group was killed.
    if (ctx.Done()) return ToolOutput{.Code = -1};
    return std::unexpected(r.error());
  }
  return ToolOutput{.Out = std::move(r->Stdout.Data),
                    .Err = std::move(r->Stderr.Data),
                    .Code = r->Status.Exited() ? r->Status.Code : -1};
}

base::Result<std::map<std::string, std::string>> PlistStrings(std::string_view xml) {
  std::map<std::string, std::string> out;
  XMLReader r(xml);
  int depth = 0;
  std::string key;
  for (;;) {
    auto t = TRY(r.Next());
    if (!t) return out;
    if (t->Type == XMLToken::Kind::End) {
      --depth;
      continue;
    }
    if (t->Type == XMLToken::Kind::Text) continue;
    if (depth == 0) {
      depth = 1;
    } else if (depth == 1) {
      if (t->Name != "dict") return std::unexpected(ErrNotBundle());
      depth = 2;
    } else if (t->Name == "key") {
      key = TRY(elementText(r));
    } else if (t->Name == "string") {
      std::string value = TRY(elementText(r));
      if (!key.empty()) out[key] = std::move(value);
      key.clear();
    } else {
      if (auto err = skipElement(r)) return std::unexpected(err);
      key.clear();
    }
  }
}

base::Result<std::map<std::string, std::string>> ReadInfoPlist(const std::string& path, const BundleEnv& env) {
  std::string bytes = TRY(base::fs::ReadFile(path, maxInfoPlist));
  if (!bytes.starts_with("bplist")) return PlistStrings(bytes);
  if (isDarwin(env)) {
    auto r = runWith(base::Context::Background(), env, env.PlutilLimit, env.Plutil,
                     {"-convert", "xml1", "-o", "-", path});
    if (!r || r->Code != 0) return std::unexpected(ErrNotBundle());
    return PlistStrings(r->Out);
  }
  // Here the binary form is read in-process.
  auto v = bundle::ParsePlist(bytes);
  if (!v || v->Type != bundle::PlistValue::Kind::Dict) return std::unexpected(ErrNotBundle());
  std::map<std::string, std::string> out;
  for (const auto& m : v->Members) {
    if (m.Value.Type == bundle::PlistValue::Kind::String && !m.Key.empty()) out[m.Key] = m.Value.Text;
  }
  return out;
}

base::Result<AppBundle> ReadBundle(const std::string& root, const BundleEnv& env) {
  auto info = TRY(ReadInfoPlist(root + "/Contents/Info.plist", env));
  std::string exe = info.count("CFBundleExecutable") ? info["CFBundleExecutable"] : "";
  if (exe.empty() || exe == "ostrel" || exe == "." || exe == ".." || exe.find('/') != std::string::npos)
    return std::unexpected(ErrNotBundle());
  AppBundle b{.Root = root,
              .Main = root + "/Contents/MacOS/" + exe,
              .CLI = root + "/Contents/MacOS/ostrel",
              .Info = std::move(info)};
  if (!executableFile(b.Main) || !executableFile(b.CLI)) return std::unexpected(ErrNotBundle());
  return b;
}

std::optional<AppBundle> BundleOf(const std::string& executable, const BundleEnv& env) {
  if (executable.empty()) return std::nullopt;
  std::string path = executable;
  if (!path.starts_with("/")) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    std::string_view rel = path;
    if (rel.starts_with("./")) rel.remove_prefix(2);
    path = (cwd / rel).string();
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  fs::path macos = resolved.parent_path(), contents = macos.parent_path(), root = contents.parent_path();
  if (resolved.filename() != "ostrel" || macos.filename() != "MacOS" || contents.filename() != "Contents" ||
      !root.filename().string().ends_with(".app"))
    return std::nullopt;
  auto b = ReadBundle(root.string(), env);
  if (!b) return std::nullopt;
  return std::move(*b);
}

std::optional<AppBundle> CurrentBundle(const BundleEnv& env) {
  std::string exe = env.Executable;
  if (exe.empty()) {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return std::nullopt;
    exe.assign(buf, static_cast<size_t>(n));
  }
  return BundleOf(exe, env);
}

std::string BackgroundItem(const base::Context& ctx, const AppBundle& b, std::string_view flag,
                           const BundleEnv& env) {
  static const std::map<std::string_view, std::string_view> states = {
      {"enabled", BackgroundEnabled},
      {"requiresApproval", BackgroundRequiresApproval},
      {"notRegistered", BackgroundNotRegistered},
      {"notFound", BackgroundNotFound},
  };
  auto r = runWith(ctx, env, env.ToolLimit, b.Main, {std::string(flag)});
  if (!r) return std::string(BackgroundFailed);
  for (std::string_view line : lines(r->Out)) {
    if (!line.starts_with("status=")) continue;
    auto it = states.find(line.substr(7));
    if (it != states.end()) return std::string(it->second);
  }
  return std::string(r->Code == 3 ? BackgroundNotInstalled : BackgroundFailed);
}

bool StartBackground(const base::Context& ctx, const BundleEnv& env) {
  auto r = isDarwin(env) ? runWith(ctx, env, env.ToolLimit, env.Launchctl, {"kickstart", launchdTarget(env)})
                         : runWith(ctx, env, env.ToolLimit, env.Systemctl, {"--user", "start", unitName()});
  return r && r->Code == 0;
}

bool LaunchdRunning(const ToolOutput& r) {
  if (r.Code != 0) return false;
  for (std::string_view line : lines(r.Out)) {
    if (line == "state = running") return true;
  }
  return false;
}

bool StandaloneManaged(const base::Context& ctx, const BundleEnv& env) {
  if (isDarwin(env)) {
    auto r = runWith(ctx, env, env.ToolLimit, env.Launchctl, {"print", launchdTarget(env)});
    return r && LaunchdRunning(*r);
  }
  auto r = runWith(ctx, env, env.ToolLimit, env.Systemctl, {"--user", "is-active", unitName()});
  if (!r || r->Code != 0) return false;
  for (std::string_view line : lines(r->Out)) {
    if (line == "active") return true;
  }
  return false;
}

base::Result<std::string> CLILinkPath(const BundleEnv& env) {
  std::string home = env.Home;
  if (home.empty()) {
    const char* h = std::getenv("HOME");
    if (h) home = h;
  }
  if (home.empty()) return std::unexpected(base::New("no home directory"));
  return (fs::path(home) / ".local/bin/ostrel").string();
}

bool LinksTo(const std::string& path, const std::string& target) {
  std::error_code ec;
  fs::path text = fs::read_symlink(path, ec);
  if (ec) return false;
  fs::path joined = text.is_absolute() ? text : fs::path(dirName(path)) / text;
  fs::path clean = joined.lexically_normal();
  if (clean.string() == target) return true;
  fs::path resolved = fs::canonical(clean, ec);
  return !ec && resolved.string() == target;
}

std::string EnsureCLILink(const AppBundle& b, const BundleEnv& env) {
  auto path = CLILinkPath(env);
  if (!path) return std::string(LinkFailed);
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0) return std::string(LinksTo(*path, b.CLI) ? LinkExists : LinkConflict);
  if (errno != ENOENT) return std::string(LinkFailed);
  if (auto err = base::fs::MkdirAll(dirName(*path), 0755)) return std::string(LinkFailed);
  int rc;
  do {
    rc = ::symlink(b.CLI.c_str(), path->c_str());
  } while (rc != 0 && errno == EINTR);
  return std::string(rc == 0 ? LinkCreated : LinkFailed);
}

SwapResult SwapDirs(const std::string& a, const std::string& b, const SwapOptions& opts) {
  if (!opts.NoExchange && ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
    return {.State = SwapState::Exchanged};
  auto rename = [&](const std::string& from, const std::string& to) -> base::Error {
    if (opts.Rename) return opts.Rename(from, to);
    if (::rename(from.c_str(), to.c_str()) != 0) return base::LinkError("rename", from, to, base::Errno(errno));
    return {};
  };
  const std::string swap = b + ".swap";
  std::error_code ec;
  fs::remove_all(swap, ec);
  if (ec) return {.State = SwapState::Unchanged, .Err = base::PathError("remove", swap, base::Errno(ec.value()))};
  if (auto err = rename(b, swap)) return {.State = SwapState::Unchanged, .Err = err};
  if (auto err = rename(a, b)) {
    if (rename(swap, b)) return {.State = SwapState::Stranded, .Err = err};
    return {.State = SwapState::Unchanged, .Err = err};
  }
  if (auto err = rename(swap, a)) return {.State = SwapState::NewAtB, .Err = err};
  return {.State = SwapState::Exchanged};
}

}  // namespace ostrel::cmd
