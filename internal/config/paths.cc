#include "internal/config/paths.h"

#include "base/fs.h"
#include "base/text.h"

namespace ostrel::config::detail {

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return base::fs::CleanPath(b);
  if (b.empty()) return base::fs::CleanPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return base::fs::CleanPath(s);
}

std::string Dir(std::string_view p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return base::fs::CleanPath(p.substr(0, slash + 1));
}

std::string Base(std::string_view p) {
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string Expand(std::string_view home, std::string_view p) {
  if (p == "~") return base::fs::CleanPath(home);
  if (p.starts_with("~/")) return Join(home, p.substr(2));
  return base::fs::CleanPath(p);
}

bool SamePath(std::string_view a, std::string_view b, bool fold) {
  const std::string ca = base::fs::CleanPath(a), cb = base::fs::CleanPath(b);
  return fold ? base::ToLowerASCII(ca) == base::ToLowerASCII(cb) : ca == cb;
}

bool Inside(std::string_view p, std::string_view root, bool fold) {
  std::string cp = base::fs::CleanPath(p), cr = base::fs::CleanPath(root);
  if (fold) {
    cp = base::ToLowerASCII(cp);
    cr = base::ToLowerASCII(cr);
  }
  if (cp == cr) return true;
  if (cr == "/") return cp.starts_with('/');
  return cp.size() > cr.size() && cp.starts_with(cr) && cp[cr.size()] == '/';
}

}  // namespace ostrel::config::detail
