// The identifier shapes the store checks before it writes or logs one.
#include <string_view>

#include "base/text.h"
#include "internal/store/tx.h"

namespace ostrel::store {

namespace {

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isBase32Lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

template <class P>
bool all(std::string_view s, P p) {
  for (char c : s) {
    if (!p(c)) return false;
  }
  return true;
}

}  // namespace

bool validSessionID(std::string_view s) {
  if (s.empty() || s.size() > 128 || !base::IsAlnumASCII(s[0])) return false;
  return all(s.substr(1), [](char c) { return base::IsAlnumASCII(c) || c == '_' || c == '.' || c == '-'; });
}

bool validFolderRef(std::string_view s) {
  constexpr std::string_view prefix = "lfd_";
  return s.size() == prefix.size() + 26 && s.starts_with(prefix) && all(s.substr(prefix.size()), isBase32Lower);
}

bool validProfileID(std::string_view s) { return s.size() == 64 && all(s, isLowerHex); }

bool validOperationID(std::string_view s) {
  return !s.empty() && s.size() <= 128 && all(s, [](char c) { return base::IsAlnumASCII(c) || c == '_' || c == '-'; });
}

bool validHexDigest(std::string_view s) { return s.size() == 64 && all(s, isLowerHex); }

bool validDigestRef(std::string_view s) {
  constexpr std::string_view prefix = "sha256:";
  return s.starts_with(prefix) && validHexDigest(s.substr(prefix.size()));
}

}  // namespace ostrel::store
