#include "native/bundle/bundle.h"

#include <climits>
#include <unistd.h>

namespace bundle {

std::string MainBundle::InfoString(std::string_view key) const { return Info.StringAt(key).value_or(""); }

namespace {

// The folder part and the last name of a path without a trailing slash.
std::pair<std::string, std::string> splitLast(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

MainBundle BundleOf(const std::string& exe) {
  MainBundle b;
  b.Info.Type = PlistValue::Kind::Dict;
  if (!exe.starts_with("/")) return b;
  auto [macos, file] = splitLast(exe);
  auto [contents, macosName] = splitLast(macos);
  auto [app, contentsName] = splitLast(contents);
  auto [parent, appName] = splitLast(app);
  (void)parent;
  if (file.empty() || macosName != "MacOS" || contentsName != "Contents" || appName.size() <= 4 ||
      !appName.ends_with(".app")) {
    return b;
  }
  b.Path = app;
  b.Resources = app + "/Contents/Resources";
  if (auto info = ReadPlistFile(app + "/Contents/Info.plist"); info && info->Type == PlistValue::Kind::Dict) {
    b.Info = std::move(*info);
  }
  b.Identifier = b.InfoString("CFBundleIdentifier");
  return b;
}

MainBundle Main() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return BundleOf("");
  return BundleOf(std::string(buf, size_t(n)));
}

}  // namespace bundle
