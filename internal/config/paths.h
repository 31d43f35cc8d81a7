// Lexical path helpers of the configuration (no file-system access).
#pragma once

#include <string>
#include <string_view>

namespace ostrel::config::detail {

// a joined with b, cleaned (base::fs::CleanPath).
std::string Join(std::string_view a, std::string_view b);
// The folder part of a cleaned path ("/a/b" -> "/a", "/a" -> "/").
std::string Dir(std::string_view p);
// The last element of a cleaned path.
std::string Base(std::string_view p);
// "~" and "~/rest" expanded against home, then cleaned.
std::string Expand(std::string_view home, std::string_view p);

// Equality and "inside" (equal, or below followed by "/"), ignoring ASCII
// letter case when fold is set.
bool SamePath(std::string_view a, std::string_view b, bool fold);
bool Inside(std::string_view p, std::string_view root, bool fold);

}  // namespace ostrel::config::detail
