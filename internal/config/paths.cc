#include "internal/config/paths.h"

#include <vector>

namespace ostrel::config::detail {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e.empty() || e == ".") {
      // skip
    } else if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
    } else {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return Clean(s);
}

std::string Dir(std::string_view p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return Clean(p.substr(0, slash + 1));
}

std::string Base(std::string_view p) {
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string Expand(std::string_view home, std::string_view p) {
  if (p == "~") return Clean(home);
  if (p.starts_with("~/")) return Join(home, p.substr(2));
  return Clean(p);
}

bool SamePath(std::string_view a, std::string_view b, bool fold) {
  const std::string ca = Clean(a), cb = Clean(b);
  return fold ? lower(ca) == lower(cb) : ca == cb;
}

bool Inside(std::string_view p, std::string_view root, bool fold) {
  std::string cp = Clean(p), cr = Clean(root);
  if (fold) {
    cp = lower(cp);
    cr = lower(cr);
  }
  if (cp == cr) return true;
  if (cr == "/") return cp.starts_with('/');
  return cp.size() > cr.size() && cp.starts_with(cr) && cp[cr.size()] == '/';
}

}  // namespace ostrel::config::detail
