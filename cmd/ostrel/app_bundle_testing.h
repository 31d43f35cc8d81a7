// Test pieces of the update and uninstall commands: app folders on disk, a
// bundle reader and swap over them, a scripted service connection and a log
// of the outside effects in the order they happened.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/rpc_codes.h"
#include "cmd/ostrel/install_cmds.h"
#include "cmd/ostrel/cli.h"
#include "internal/brand/brand.h"
#include "internal/ipc/protocol.h"

namespace ostrel::cmd::bundletest {

// The outside effects, in order ("unpair", "stop 42", "background --register-service <root>"...).
struct EffectLog {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard l(mu);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard l(mu);
    return lines;
  }
};

inline void putFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  ASSERT_FALSE(base::fs::MkdirAll(std::filesystem::path(path).parent_path().string(), 0755));
  ASSERT_FALSE(base::fs::WriteFileAtomic(path, data, {.Mode = mode, .Sync = false}));
}

inline std::string fileText(const std::string& path) {
  auto r = base::fs::ReadFile(path, 1 << 26);
  return r ? *r : std::string("<missing>");
}

struct AppOptions {
  std::string Version = "1.0.0";
  std::string Identifier = brand::BundleID();
  std::string Env;  // empty: the build's
};

// An app folder: Info.plist, the launcher and an `ostrel` whose content
// names its version (the scripted tools read it).
inline void makeAppFolder(const std::string& root, const AppOptions& o = {}) {
  const std::string env = o.Env.empty() ? std::string(config::APIEnv) : o.Env;
  putFile(root + "/Contents/Info.plist",
            "<plist><dict><key>CFBundleIdentifier</key><string>" + o.Identifier +
                "</string><key>CFBundleExecutable</key><string>OstrelLocal</string>"
                "<key>OstrelAPIEnvironment</key><string>" + env + "</string></dict></plist>\n");
  putFile(root + "/Contents/MacOS/OstrelLocal", "launcher\n", 0755);
  putFile(root + "/Contents/MacOS/ostrel", "version " + o.Version + "\n", 0755);
  putFile(root + "/Contents/Resources/data.bin", std::string(3000, 'x') + o.Version);
}

// The version an app's `ostrel` stands for.
inline std::string versionOf(const std::string& program) {
  std::string t = fileText(program);
  if (!t.starts_with("version ")) return "";
  t = t.substr(8);
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

// Reads an app folder the way the bundle module does, enough for these
// commands: Info.plist strings, both programs present.
inline base::Result<install::AppBundle> readTestBundle(const std::string& root) {
  std::error_code ec;
  auto canon = std::filesystem::canonical(root, ec);
  if (ec) return std::unexpected(base::New("not a bundle"));
  install::AppBundle b;
  b.Root = canon.string();
  std::string plist = fileText(b.Root + "/Contents/Info.plist");
  std::regex kv("<key>([^<]*)</key><string>([^<]*)</string>");
  for (std::sregex_iterator it(plist.begin(), plist.end(), kv), end; it != end; ++it) b.Info[(*it)[1]] = (*it)[2];
  b.Main = b.Root + "/Contents/MacOS/OstrelLocal";
  b.CLI = b.Root + "/Contents/MacOS/ostrel";
  struct stat st{};
  if (b.Info.empty() || ::stat(b.CLI.c_str(), &st) != 0 || ::stat(b.Main.c_str(), &st) != 0)
    return std::unexpected(base::New("not a bundle"));
  return b;
}

// A connection to a scripted service.
class FakeClient final : public RPCClient {
 public:
  using Handler = std::function<base::Result<base::json::Value>(const base::Context&, std::string_view method,
                                                                const std::optional<base::json::Value>& params)>;
  FakeClient(Handler h, std::shared_ptr<EffectLog> log, std::string cls = "terminal")
      : h_(std::move(h)), log_(std::move(log)), cls_(std::move(cls)) {}
  base::Result<base::json::Value> Call(const base::Context& ctx, std::string_view method,
                                       const std::optional<base::json::Value>& params) override {
    std::string line = "call " + std::string(method);
    if (params) line += " " + params->dump();
    log_->Add(line);
    return h_(ctx, method, params);
  }
  const std::string& Class() const override { return cls_; }
  base::Error Close() override { return {}; }

 private:
  Handler h_;
  std::shared_ptr<EffectLog> log_;
  std::string cls_;
};

inline base::Error serviceDown() {
  return ipc::NewError(base::rpc::ipc::Unavailable, kind::ServiceNotRunning, "the service is not running", false);
}

// Bundle operations over real folders whose launcher answers come from a
// table; every effect goes to the log.
struct ScriptedBundle {
  std::shared_ptr<EffectLog> log = std::make_shared<EffectLog>();
  std::optional<std::string> current;  // root of the running program's app
  // Launcher answers by flag; a queue per flag is taken from the front.
  std::shared_ptr<std::map<std::string, std::vector<std::string>>> answers =
      std::make_shared<std::map<std::string, std::vector<std::string>>>();
  // The swap; empty: renameat2's exchange.
  std::function<install::SwapResult(const std::string&, const std::string&)> swap;
  std::string linkPath;

  BundleOps Ops() const {
    BundleOps o;
    auto cur = current;
    o.Current = [cur]() -> std::optional<install::AppBundle> {
      if (!cur) return std::nullopt;
      auto b = readTestBundle(*cur);
      if (!b) return std::nullopt;
      return *b;
    };
    o.Read = [](const std::string& root) { return readTestBundle(root); };
    auto lg = log;
    auto ans = answers;
    o.Background = [lg, ans](const base::Context&, const install::AppBundle& b, std::string_view flag) {
      lg->Add("background " + std::string(flag) + " " + versionOf(b.CLI));
      auto& q = (*ans)[std::string(flag)];
      if (q.empty()) return std::string(flag == install::FlagRegister ? install::BackgroundEnabled : install::BackgroundNotRegistered);
      std::string w = q.front();
      if (q.size() > 1) q.erase(q.begin());
      return w;
    };
    o.StartJob = [lg](const base::Context&) {
      lg->Add("start");
      return true;
    };
    auto sw = swap;
    o.Swap = [lg, sw](const std::string& a, const std::string& b) {
      lg->Add("swap");
      if (sw) return sw(a, b);
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
        return install::SwapResult{.State = install::SwapState::Exchanged};
      return install::SwapResult{.State = install::SwapState::Unchanged, .Err = base::Errno(errno)};
    };
    o.Stop = [lg](const base::Context&, const config::Config&, int64_t pid) -> base::Error {
      lg->Add("stop " + std::to_string(pid));
      return {};
    };
    o.UnpairOffline = [lg](const base::Context&, const config::Config&) -> base::Result<std::string> {
      lg->Add("unpair offline");
      return std::string("pending");
    };
    auto lp = linkPath;
    o.LinkPath = [lp]() -> base::Result<std::string> {
      if (lp.empty()) return std::unexpected(base::New("no home directory"));
      return lp;
    };
    o.LinksTo = [](const std::string& path, const std::string& target) {
      std::error_code ec;
      auto t = std::filesystem::read_symlink(path, ec);
      return !ec && t.string() == target;
    };
    return o;
  }
};

// A file's bytes, however large (programs of the sanitized build).
inline std::string wholeFile(const std::string& path) {
  auto r = base::fs::ReadFile(path, size_t(1) << 32);
  return r ? *r : std::string("<missing>");
}

struct ZipEntry {
  std::string Name;
  std::string Data;
  mode_t Type = AE_IFREG;
  std::string Link;
};

// Writes a zip with libarchive, entries as given (names unchecked);
// stored rather than deflated when asked (large programs).
inline void writeZip(const std::string& path, const std::vector<ZipEntry>& entries, bool stored = false) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (stored) archive_write_set_format_option(a, "zip", "compression", "store");
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.Name.c_str());
    archive_entry_set_filetype(ae, e.Type);
    archive_entry_set_perm(ae, e.Type == AE_IFDIR ? 0755 : 0755);
    if (e.Type == AE_IFLNK) archive_entry_set_symlink(ae, e.Link.c_str());
    archive_entry_set_size(ae, e.Type == AE_IFREG ? static_cast<la_int64_t>(e.Data.size()) : 0);
    ASSERT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << archive_error_string(a);
    if (e.Type == AE_IFREG && !e.Data.empty()) archive_write_data(a, e.Data.data(), e.Data.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Zips a folder tree under the name prefix.
inline void zipTree(const std::string& zip, const std::string& dir, const std::string& prefix, bool stored = false) {
  std::vector<ZipEntry> es;
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    std::string rel = prefix + "/" + std::filesystem::relative(it->path(), dir).string();
    if (it->is_symlink())
      es.push_back({.Name = rel, .Type = AE_IFLNK, .Link = std::filesystem::read_symlink(it->path()).string()});
    else if (it->is_directory())
      es.push_back({.Name = rel + "/", .Type = AE_IFDIR});
    else
      es.push_back({.Name = rel, .Data = wholeFile(it->path().string())});
  }
  writeZip(zip, es, stored);
}

inline std::string sha256Of(const std::string& path) {
  auto d = base::crypto::Sha256(wholeFile(path));
  return base::HexEncode(base::crypto::ByteView(d.data(), d.size()));
}

}  // namespace ostrel::cmd::bundletest
