#include "native/bundle/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "native/bundle/languages.h"
#include "testsupport/temp_dir.h"

namespace bundle {
namespace {

TEST(Bundle, FindsTheAppFolderOfAnExecutable) {
  testsupport::TempDir dir;
  std::string app = dir.Join("Helper Name.app");
  ASSERT_FALSE(base::fs::MkdirAll(app + "/Contents/MacOS", 0755));
  ASSERT_FALSE(base::fs::WriteFileAtomic(app + "/Contents/Info.plist",
                                     "<plist><dict><key>CFBundleIdentifier</key><string>ai.x.cu</string>"
                                     "<key>OstrelLocalCLIIdentifier</key><string>ai.x</string></dict></plist>"));
  auto b = BundleOf(app + "/Contents/MacOS/OstrelComputerUse");
  EXPECT_EQ(b.Path, app);
  EXPECT_EQ(b.Identifier, "ai.x.cu");
  EXPECT_EQ(b.InfoString("OstrelLocalCLIIdentifier"), "ai.x");
  EXPECT_EQ(b.Resources, app + "/Contents/Resources");

  // A bundle whose Info.plist is unreadable has its folder but no identifier.
  ASSERT_FALSE(base::fs::WriteFileAtomic(app + "/Contents/Info.plist", "<plist><dict>"));
  b = BundleOf(app + "/Contents/MacOS/OstrelComputerUse");
  EXPECT_EQ(b.Path, app);
  EXPECT_EQ(b.Identifier, "");

  for (std::string exe : {std::string("relative.app/Contents/MacOS/x"), dir.Join("x/Contents/MacOS/x"),
                          dir.Join("a.app/Contents/bin/x"), dir.Join("a.app/MacOS/x"), std::string("/.app/Contents/MacOS/x"),
                          std::string("")}) {
    SCOPED_TRACE(exe);
    auto none = BundleOf(exe);
    EXPECT_EQ(none.Path, "");
    EXPECT_EQ(none.Identifier, "");
    EXPECT_EQ(none.Resources, "");
  }
}

TEST(Bundle, ThisTestIsInNoBundle) {
  auto b = Main();
  EXPECT_EQ(b.Path, "");
  EXPECT_EQ(b.Identifier, "");
}

TEST(Languages, ReadFromTheLocaleEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{{"LANG", "zh_CN.UTF-8"}}, {"zh-CN"}},
      {{{"LANG", "C"}}, {"en"}},
      {{{"LANG", "POSIX"}}, {"en"}},
      {{{"LANG", "C.UTF-8"}}, {"en"}},
      {{{"LANG", "de_DE@euro"}}, {"de-DE"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_TW.UTF-8"}}, {"zh-TW"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_TW"}, {"LC_ALL", "fr_FR"}}, {"fr-FR"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", ""}}, {"en-US"}},
      {{{"LANGUAGE", "zh_CN:en_US"}, {"LANG", "fr_FR"}}, {"zh-CN", "en-US"}},
      {{{"LANGUAGE", "::en"}, {"LANG", "zh_CN"}}, {"en"}},
      {{{"LANGUAGE", ""}, {"LANG", "zh_CN"}}, {"zh-CN"}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    auto env = c.env;
    auto got = PreferredLanguagesFrom([env](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace bundle
