// config.json as a user (or anything that can write the file) left it:
// loaded through the real Load from a private temporary home.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/config/config.h"

namespace {

const std::string& configFile() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/ostrel-fuzz-config-XXXXXX";
    FUZZ_CHECK(::mkdtemp(tmpl) != nullptr);
    const std::string home = tmpl;
    ::setenv("HOME", home.c_str(), 1);
    const std::string data = home + "/data";
    FUZZ_CHECK(::mkdir(data.c_str(), 0700) == 0);
    ::setenv("OSTREL_DATA_DIR", data.c_str(), 1);
    for (const char* v : {"OSTREL_API_URL", "OSTREL_QEV_BASE_URL", "OSTREL_EXECUTOR_WS_URL"}) ::unsetenv(v);
    return data + "/config.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = configFile();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  for (const char* platform : {"linux", "darwin"}) {
    auto cfg = ostrel::config::Load({.Platform = platform, .APIEnv = "production"});
    if (cfg) FUZZ_CHECK(!cfg->DataDir.empty() && cfg->DataDir.front() == '/');
  }
  return 0;
}
