// The user's preferred languages, most preferred first, as language tags
// ("zh-CN", "en-US"), read from the locale environment the way message
// catalogues choose a language: the LANGUAGE list (entries split at ":"),
// else the first set one of LC_ALL, LC_MESSAGES and LANG.
//
//   auto langs = bundle::PreferredLanguages();  // {"zh-CN"} for LANG=zh_CN.UTF-8
//
// A locale name loses its codeset and modifier ("zh_CN.UTF-8@x" -> "zh-CN");
// "C" and "POSIX" mean English ("en"). Nothing set gives an empty list.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bundle {

using Getenv = std::function<const char*(const char* name)>;

std::vector<std::string> PreferredLanguages();
std::vector<std::string> PreferredLanguagesFrom(const Getenv& getenv);
// One locale name as a language tag; "" for an empty name.
std::string LanguageTag(std::string_view locale);

}  // namespace bundle
