#include "testsupport/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ostrel-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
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

std::string FakeProgram(const std::string& name) {
  const char* dir = std::getenv("OSTREL_TEST_BIN_DIR");
#ifdef OSTREL_TEST_BIN_DIR_DEFAULT
  if (!dir || !*dir) dir = OSTREL_TEST_BIN_DIR_DEFAULT;
#endif
  if (!dir || !*dir) dir = "testbin";
  return std::string(dir) + "/" + name;
}

}  // namespace testsupport
