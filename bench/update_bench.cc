// `ostrel service update` of a 50 MB app (copies of the built ostrel and
// OstrelLocal, filled up with a resource file) with its service stopped,
// from a zip of the same app carrying the higher-stamped program, given with
// its SHA-256; against what the update cannot do without: two `cp -a` of the
// app (the saved copy and the staged one) plus one start of the service
// through the fake user service manager until `service status` answers.
// One run of each, in the same run; prints each step's milliseconds and the
// ratio.
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/process.h"
#include "internal/brand/brand.h"
#include "internal/config/config.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uintmax_t BundleBytes = 50u << 20;

struct World {
  testsupport::TempDir Dir;
  std::string Home = Dir.Join("home");
  std::string State = Dir.Join("systemd");

  std::vector<std::string> env() const {
    return {"HOME=" + Home, "XDG_CONFIG_HOME=" + Home + "/.config", "FAKE_SYSTEMCTL_DIR=" + State,
            "OSTREL_SYSTEMCTL=" + testsupport::FakeProgram("systemctl"), "PATH=/usr/bin:/bin",
            "TMPDIR=" + Dir.path()};
  }

  int run(std::vector<std::string> args) const {
    auto r = base::RunCapture(base::Context::Background(), {.Path = args[0], .Args = args, .Env = env(), .Dir = Dir.path()});
    if (!r) return -1;
    if (!r->Status.Exited() || r->Status.Code != 0) std::fprintf(stderr, "%s", r->Stderr.Data.c_str());
    return r->Status.Exited() ? r->Status.Code : -1;
  }

  // <at>/Ostrel Local.app of 50 MB around program.
  std::string makeBundle(const std::string& at, const std::string& program) const {
    std::string root = at + "/Ostrel Local.app";
    fs::create_directories(root + "/Contents/MacOS");
    fs::create_directories(root + "/Contents/Library/LaunchAgents");
    fs::create_directories(root + "/Contents/Resources");
    std::ofstream(root + "/Contents/Info.plist")
        << "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>OstrelLocal"
           "</string><key>CFBundleIdentifier</key><string>"
        << ostrel::brand::BundleID()
        << "</string><key>CFBundleName</key><string>Ostrel Local</string><key>OstrelAPIEnvironment</key><string>"
        << ostrel::config::APIEnv << "</string></dict></plist>\n";
    std::ofstream(root + "/Contents/Library/LaunchAgents/" + ostrel::brand::BundleID() + ".plist") << "<plist/>\n";
    fs::copy_file(OSTREL_LOCAL_PROGRAM, root + "/Contents/MacOS/OstrelLocal");
    fs::copy_file(program, root + "/Contents/MacOS/ostrel");
    uintmax_t have = fs::file_size(OSTREL_LOCAL_PROGRAM) + fs::file_size(program);
    std::string fill(have < BundleBytes ? BundleBytes - have : 0, '\0');
    for (size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(root + "/Contents/Resources/data.bin", std::ios::binary) << fill;
    return fs::canonical(root).string();
  }
};

// Stores the tree under its folder name in a zip.
bool zipTree(const std::string& zip, const std::string& dir) {
  const std::string prefix = fs::path(dir).filename().string();
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_format_option(a, "zip", "compression", "store");
  bool ok = archive_write_open_filename(a, zip.c_str()) == ARCHIVE_OK;
  for (auto it = fs::recursive_directory_iterator(dir); ok && it != fs::recursive_directory_iterator(); ++it) {
    std::string name = prefix + "/" + fs::relative(it->path(), dir).string();
    struct archive_entry* e = archive_entry_new();
    std::string data;
    if (it->is_directory()) {
      archive_entry_set_pathname(e, (name + "/").c_str());
      archive_entry_set_filetype(e, AE_IFDIR);
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      data.assign(std::istreambuf_iterator<char>(in), {});
      archive_entry_set_pathname(e, name.c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    }
    archive_entry_set_perm(e, 0755);
    ok = archive_write_header(a, e) == ARCHIVE_OK &&
         (data.empty() || archive_write_data(a, data.data(), data.size()) == static_cast<la_ssize_t>(data.size()));
    archive_entry_free(e);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

std::string sha256Of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data(std::istreambuf_iterator<char>(in), {});
  auto d = base::crypto::Sha256(data);
  return base::HexEncode(base::crypto::ByteView(d.data(), d.size()));
}

double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main() {
  World w;
  fs::create_directories(w.Home);
  fs::create_directories(w.State);
  const std::string app = w.makeBundle(w.Dir.Join("Applications"), OSTREL_BIN);
  const std::string cli = app + "/Contents/MacOS/ostrel";
  const std::string candidate = w.makeBundle(w.Dir.Join("new"), OSTREL_NEXT_BIN);
  const std::string zip = w.Dir.Join("new.zip");
  if (!zipTree(zip, candidate)) {
    std::fprintf(stderr, "cannot write the zip\n");
    return 1;
  }
  fs::remove_all(w.Dir.Join("new"));
  const std::string sha = sha256Of(zip);
  // Registered and running, then stopped: the update's starting point.
  if (w.run({cli, "service", "enable"}) != 0) return 1;
  for (int i = 0; i < 1000 && w.run({cli, "service", "status"}) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (w.run({cli, "service", "stop", "--yes"}) != 0) return 1;

  // The reference: two copies and one start until the status answers.
  auto t = Clock::now();
  if (w.run({"/bin/cp", "-a", app, w.Dir.Join("copy1.app")}) != 0) return 1;
  const double copy1 = since(t);
  t = Clock::now();
  if (w.run({"/bin/cp", "-a", app, w.Dir.Join("copy2.app")}) != 0) return 1;
  const double copy2 = since(t);
  t = Clock::now();
  if (w.run({testsupport::FakeProgram("systemctl"), "--user", "start", ostrel::brand::LaunchdLabel() + ".service"}) != 0)
    return 1;
  int answered = -1;
  for (int i = 0; i < 3000 && answered != 0; ++i) {
    answered = w.run({cli, "service", "status"});
    if (answered != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double start = since(t);
  if (answered != 0 || w.run({cli, "service", "stop", "--yes"}) != 0) return 1;
  fs::remove_all(w.Dir.Join("copy1.app"));
  fs::remove_all(w.Dir.Join("copy2.app"));

  // The update, the service stopped; it ends once the new version answers.
  t = Clock::now();
  if (w.run({cli, "service", "update", "--from", zip, "--sha256", sha}) != 0) return 1;
  const double update = since(t);
  (void)w.run({cli, "service", "stop", "--yes"});

  const double reference = copy1 + copy2 + start;
  std::printf("app bundle: %.1f MB\n", static_cast<double>(BundleBytes) / (1 << 20));
  std::printf("reference: cp -a %.1f ms + cp -a %.1f ms + service start to status %.1f ms = %.1f ms\n", copy1, copy2,
              start, reference);
  std::printf("service update (stopped service): %.1f ms\n", update);
  std::printf("ratio update / reference: %.2fx\n", update / reference);
  return 0;
}
