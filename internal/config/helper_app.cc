#include "internal/config/helper_app.h"

#include <cstdlib>

#include "internal/brand/brand.h"

namespace ostrel::config {

std::string HelperAppIn(std::string_view home) {
  if (home.empty() || home.front() != '/') return "";
  std::string p(home);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p != "/") p.push_back('/');
  const std::string dir = brand::DirName();
  p.append("Library/Application Support/").append(dir).append("/Computer Use/").append(brand::ComputerUseApp());
  return p;
}

std::string InstalledHelperApp() {
  const char* home = std::getenv("HOME");
  return HelperAppIn(home ? home : "");
}

}  // namespace ostrel::config
