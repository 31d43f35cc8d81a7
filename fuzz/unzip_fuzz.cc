// An update's zip: the user supplies it, and without a digest it is unpacked
// before anything about it is known. Whatever it holds, nothing lands beside
// the unpack folder and no more than the limits inside it.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/install/unzip.h"

namespace {

namespace fs = std::filesystem;

constexpr ostrel::install::UnzipLimits limits{
    .MaxBytes = 4 << 20, .MaxEntries = 2000, .MaxRatio = 100, .RatioFloor = 1 << 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ostrel-unzip-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 0;
  const std::string zip = tmpl + "/in.zip";
  const std::string dir = tmpl + "/app";
  if (FILE* f = std::fopen(zip.c_str(), "wb")) {
    FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    std::fclose(f);
  }
  FUZZ_CHECK(::mkdir(dir.c_str(), 0700) == 0);
  (void)ostrel::install::Unzip(zip, dir, limits);

  uint64_t bytes = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmpl, ec)) {
    const std::string name = e.path().filename().string();
    FUZZ_CHECK(name == "in.zip" || name == "app");
  }
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec)) {
      const fs::path target = fs::read_symlink(it->path(), ec);
      FUZZ_CHECK(!target.is_absolute());
      for (const auto& el : target) FUZZ_CHECK(el != "..");
    } else if (it->is_regular_file(ec)) {
      bytes += it->file_size(ec);
    }
  }
  FUZZ_CHECK(bytes <= limits.MaxBytes);
  fs::remove_all(tmpl, ec);
  return 0;
}
