// The app bundle this program runs from: its ".app" folder, found from the
// running executable, the Info.plist read from it and its Resources folder.
//
//   bundle::MainBundle app = bundle::Main();
//   if (!app.Identifier.empty()) ...  // "" outside a bundle
//   std::string res = app.Resources;  // <app>/Contents/Resources
//
// The executable is read from /proc/self/exe, which the kernel fills, so a
// caller cannot point the program at another bundle through a link or argv[0].
#pragma once

#include <string>

#include "native/bundle/plist.h"

namespace bundle {

struct MainBundle {
  std::string Path;        // the ".app" folder; "" when the executable is in no bundle
  std::string Identifier;  // CFBundleIdentifier; "" outside a bundle or when unreadable
  std::string Resources;   // Path + "/Contents/Resources"; "" outside a bundle
  PlistValue Info;         // Contents/Info.plist; an empty dictionary when absent or unreadable

  // The string value of an Info.plist key, "" when absent or not a string.
  std::string InfoString(std::string_view key) const;
};

// The bundle holding the executable at exe (an absolute, resolved path): exe
// must be <Name>.app/Contents/MacOS/<file>. A relative path is in no bundle.
MainBundle BundleOf(const std::string& exe);
// The bundle of this process's executable (/proc/self/exe).
MainBundle Main();

}  // namespace bundle
