// A temporary folder for one test that removes itself, a listing of a
// folder, the paths of the small fake programs built beside the tests, and a
// line reader for what they print.
//
// Fake programs: every testsupport/fakes/<name>.cc is built into its own
// executable <build>/testbin/<name> (linked against base only), and every
// test executable depends on all of them, so they are always current when a
// test runs. A test finds one with FakeProgram("<name>"), which reads
// OSTREL_TEST_BIN_DIR (CTest sets it) and falls back to the build tree.
// To add one, drop a new .cc with a main into testsupport/fakes/ (no build
// edit needed); give it a name that says whose it is (proc_sleeper,
// store_...), a usage comment at the top, and a bounded life (fakes that
// wait end by themselves after a while, so a broken test leaves nothing
// running for long).
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

// Header-only like FakeProgram: tests of base use it without linking
// testsupport.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ostrel-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The names in folder dir (no "." or ".."), in the order the folder gives
// them; empty when it cannot be read.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

// The path of a fake program built from testsupport/fakes/<name>.cc.
// Header-only, so tests of base (which cannot link testsupport) use it too.
inline std::string FakeProgram(const std::string& name) {
  const char* dir = std::getenv("OSTREL_TEST_BIN_DIR");
#ifdef OSTREL_TEST_BIN_DIR_DEFAULT
  if (!dir || !*dir) dir = OSTREL_TEST_BIN_DIR_DEFAULT;
#endif
  if (!dir || !*dir) dir = "testbin";
  return std::string(dir) + "/" + name;
}

// One line (without its newline) read from fd, as a fake program prints it;
// nullopt when fd ends or timeout passes before the line is complete. The
// default is generous: a fake program starts slowly on a loaded machine.
inline std::optional<std::string> ReadLine(int fd,
                                           std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

}  // namespace testsupport
