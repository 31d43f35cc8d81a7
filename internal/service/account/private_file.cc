#include "internal/service/account/private_file.h"

#include "base/fs.h"

namespace ostrel::service {

base::Error writePrivateFile(const std::string& directory, const std::string& name, std::string_view data) {
  auto err = base::fs::WriteFileAtomic(directory + "/" + name, data,
                                       {.TempPrefix = "." + name + "-", .Mode = 0600, .Sync = true});
  if (err) return base::Wrap(err, "service: write " + name);
  return {};
}

}  // namespace ostrel::service
