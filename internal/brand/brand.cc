#include "internal/brand/brand.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace ostrel::brand {

// Strict decoding: a key outside the record is refused.
base::Error DecodeJSON(const base::json::Value& v, TrustedDesktop& d) {
  base::json::Fields f(v);
  f.Get("identifier", d.Identifier).Get("team", d.Team);
  return f.Strict();
}

base::Error DecodeJSON(const base::json::Value& v, Brand& b) {
  base::json::Fields f(v);
  f.Get("id", b.ID)
      .Get("productName", b.ProductName)
      .Get("dirName", b.DirName)
      .Get("idPrefix", b.IDPrefix)
      .Get("trustedDesktops", b.TrustedDesktops);
  return f.Strict();
}

namespace {

constexpr size_t maxBrandFile = 1 << 20;


// 2 to 31 characters: a lower-case letter, then lower-case letters or digits.
bool validID(std::string_view s) {
  if (s.size() < 2 || s.size() > 31 || !base::IsLowerASCII(s[0])) return false;
  for (char c : s)
    if (!base::IsLowerASCII(c) && !base::IsDigitASCII(c)) return false;
  return true;
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// 1 to 40 characters; no quote, backslash, "|", "&", angle brackets or
// control characters; no white space at either end.
bool validProductName(std::string_view s) {
  if (!base::ValidUTF8(s)) return false;
  std::vector<char32_t> runes;
  for (size_t i = 0; i < s.size();) {
    auto r = base::DecodeRune(s, i);
    runes.push_back(r.Rune);
    i += r.Size;
  }
  if (runes.empty() || runes.size() > 40) return false;
  for (char32_t r : runes) {
    if (r < 32 || r == '"' || r == '\\' || r == '|' || r == '&' || r == '<' || r == '>') return false;
  }
  return !isUnicodeSpace(runes.front()) && !isUnicodeSpace(runes.back());
}

// 2 to 31 characters: a letter, then letters or digits.
bool validDirName(std::string_view s) {
  if (s.size() < 2 || s.size() > 31 || !base::IsAlphaASCII(s[0])) return false;
  for (char c : s)
    if (!base::IsAlphaASCII(c) && !base::IsDigitASCII(c)) return false;
  return true;
}

// Two or more labels joined by "."; each a lower-case letter, then
// lower-case letters, digits or "-".
bool validIDPrefix(std::string_view s) {
  int labels = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    const std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (label.empty() || !base::IsLowerASCII(label[0])) return false;
    for (char c : label)
      if (!base::IsLowerASCII(c) && !base::IsDigitASCII(c) && c != '-') return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

bool validIdentifier(std::string_view s) {
  if (s.empty() || !(base::IsAlphaASCII(s[0]) || base::IsDigitASCII(s[0]))) return false;
  for (char c : s)
    if (!base::IsAlphaASCII(c) && !base::IsDigitASCII(c) && c != '.' && c != '-') return false;
  return true;
}

bool validTeam(std::string_view s) {
  if (s.size() != 10) return false;
  for (char c : s)
    if (!base::IsUpperASCII(c) && !base::IsDigitASCII(c)) return false;
  return true;
}

base::Error check(const Brand& b, std::string_view id) {
  if (b.ID != id) return base::Errorf("id is {}, want {}", base::Quote(b.ID), base::Quote(id));
  if (!validProductName(b.ProductName)) return base::Errorf("productName {} is not allowed", base::Quote(b.ProductName));
  if (!validDirName(b.DirName)) return base::Errorf("dirName {} must be letters and digits", base::Quote(b.DirName));
  if (!validIDPrefix(b.IDPrefix)) return base::Errorf("idPrefix {} is not a reverse-DNS prefix", base::Quote(b.IDPrefix));
  if (b.TrustedDesktops.empty()) return base::New("trustedDesktops is empty");
  for (const auto& d : b.TrustedDesktops) {
    if (!validIdentifier(d.Identifier) || !validTeam(d.Team))
      return base::Errorf("trustedDesktops entry {{Identifier:{} Team:{}}} needs an identifier and a 10-character Team ID",
                          d.Identifier, d.Team);
  }
  return {};
}

const Brand& current() {
  static const Brand b = [] {
    auto r = Load(ID);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      std::exit(1);
    }
    return std::move(*r);
  }();
  return b;
}

}  // namespace

base::Result<Brand> LoadFrom(const FileSet& files, std::string_view id) {
  if (!validID(id)) return base::Errorf("brand: {} is not a brand id", base::Quote(id));
  auto it = files.find(fmt::format("{}.json", id));
  if (it == files.end()) return base::Errorf("brand: this build knows no brand {}", base::Quote(id));
  const std::string where = fmt::format("brand: {}.json", id);
  auto parsed = base::json::Parse(it->second, maxBrandFile);
  if (!parsed) return base::Wrap(parsed.error(), where);
  Brand b;
  if (base::Error err = base::json::Decode(*parsed, b)) return base::Wrap(err, where);
  if (base::Error err = check(b, id)) return base::Wrap(err, where);
  return b;
}

base::Result<Brand> Load(std::string_view id) { return LoadFrom(Embedded(), id); }

void Init() { (void)current(); }

std::string ProductName() { return current().ProductName; }
std::string DirName() { return current().DirName; }
std::vector<TrustedDesktop> TrustedDesktops() { return current().TrustedDesktops; }
std::string BundleID() { return current().BundleID(); }
std::string KeychainService() { return current().KeychainService(); }
std::string LaunchdLabel() { return current().LaunchdLabel(); }
std::string CLIIdentifier() { return current().CLIIdentifier(); }
std::string ComputerUseBundleID() { return current().ComputerUseBundleID(); }
std::string ComputerUseApp() { return current().ComputerUseApp(); }
std::string ComputerUseName() { return current().ComputerUseName(); }
std::string LocalName() { return current().LocalName(); }

}  // namespace ostrel::brand
