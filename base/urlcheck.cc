#include "base/urlcheck.h"

#include "base/text.h"

#include <boost/url/parse.hpp>

#include <cctype>
#include <string>

namespace base::urlcheck {

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

Error CheckBearerURL(std::string_view raw) {
  auto u = boost::urls::parse_uri(raw);
  if (!u) return ErrUnusable;
  std::string scheme = ToLowerASCII(u->scheme());
  if (scheme != "http" && scheme != "ws") return {};
  if (!u->has_authority()) return ErrUnusable;
  std::string host = std::string(u->encoded_host());
  if (IsLoopbackHost(host)) return {};
  return Wrapf(ErrPlainBearer, "{}://{}", scheme, host.empty() ? "[no host]" : host);
}

}  // namespace base::urlcheck
