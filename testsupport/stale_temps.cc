#include "testsupport/stale_temps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace testsupport {

namespace {

// Creates the file (or folder) and sets its last write the given seconds ago.
bool plant(const std::string& path, bool folder, time_t ageSeconds) {
  if (folder) {
    if (::mkdir(path.c_str(), 0700) != 0) return false;
  } else {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    (void)!::write(fd, "{\"partial\":", 11);
    ::close(fd);
  }
  const timespec when{.tv_sec = ::time(nullptr) - ageSeconds, .tv_nsec = 0};
  const timespec times[2] = {when, when};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

std::vector<PlantedTemp> PlantTemps(const std::string& dir, std::string_view prefix) {
  const std::string p(prefix);
  std::vector<PlantedTemp> out = {
      {.Name = p + "0123456789ab", .Swept = true},
      {.Name = p + "ba9876543210", .Swept = false},
      {.Name = p + "notatempname", .Swept = false},
      {.Name = p + "00000000ffff", .Swept = false},
  };
  const bool planted = plant(dir + "/" + out[0].Name, false, 120) && plant(dir + "/" + out[1].Name, false, 0) &&
                       plant(dir + "/" + out[2].Name, false, 120) && plant(dir + "/" + out[3].Name, true, 120);
  if (!planted) return {};
  return out;
}

bool Present(const std::string& dir, const std::string& name) {
  struct stat st {};
  return ::lstat((dir + "/" + name).c_str(), &st) == 0;
}

}  // namespace testsupport
