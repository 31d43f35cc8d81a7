#include "native/bundle/languages.h"

#include <cstdlib>

namespace bundle {

std::string LanguageTag(std::string_view locale) {
  size_t cut = locale.find_first_of(".@");
  if (cut != std::string_view::npos) locale = locale.substr(0, cut);
  if (locale == "C" || locale == "POSIX") return "en";
  std::string tag(locale);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

std::vector<std::string> PreferredLanguagesFrom(const Getenv& getenv) {
  std::vector<std::string> out;
  auto get = [&](const char* name) -> std::string_view {
    const char* v = getenv(name);
    return v == nullptr ? std::string_view() : std::string_view(v);
  };
  std::string_view list = get("LANGUAGE");
  while (!list.empty()) {
    size_t colon = list.find(':');
    std::string tag = LanguageTag(list.substr(0, colon));
    if (!tag.empty()) out.push_back(std::move(tag));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  if (!out.empty()) return out;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string tag = LanguageTag(get(name));
    if (!tag.empty()) return {tag};
  }
  return out;
}

std::vector<std::string> PreferredLanguages() {
  return PreferredLanguagesFrom([](const char* name) { return std::getenv(name); });
}

}  // namespace bundle
