#include "base/net/urlcheck.h"

#include "base/text.h"

#include <curl/curl.h>

#include <memory>

namespace base::urlcheck {

namespace {

struct CurlURLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextFree {
  void operator()(char* p) const { curl_free(p); }
};

// libcurl's reading of a request's address (what CURLOPT_URL does with it):
// a scheme-less address is guessed, an unknown scheme is read.
constexpr unsigned int readFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;

// One part of a read address; absent parts read as "".
std::string part(CURLU* u, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, 0) != CURLUE_OK || !raw) return "";
  std::unique_ptr<char, CurlTextFree> owned(raw);
  return std::string(raw);
}

// The scheme of raw in lower case, or "" when raw does not start with one.
std::string schemeOf(std::string_view raw) {
  size_t colon = raw.find(':');
  if (colon == 0 || colon == std::string_view::npos) return "";
  if (!IsAlphaASCII(raw[0])) return "";
  for (char c : raw.substr(0, colon)) {
    if (!IsAlnumASCII(c) && c != '+' && c != '-' && c != '.') return "";
  }
  return ToLowerASCII(raw.substr(0, colon));
}

}  // namespace

Result<URLParts> ReadURL(std::string_view raw) {
  std::string scheme = schemeOf(raw);
  // Exactly two slashes, then the authority: libcurl would read "x:///h" as
  // host "h" where the address names none.
  if (scheme.empty()) return ErrUnusable;
  std::string_view rest = raw.substr(scheme.size() + 1);
  if (!rest.starts_with("//") || rest.starts_with("///") || rest.starts_with("//\\") ||
      raw.find('\0') != std::string_view::npos)
    return ErrUnusable;
  std::unique_ptr<CURLU, CurlURLFree> u(curl_url());
  if (!u) return ErrUnusable;
  std::string text(raw);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), readFlags | CURLU_PATH_AS_IS) != CURLUE_OK)
    return ErrUnusable;
  URLParts p;
  p.Scheme = ToLowerASCII(part(u.get(), CURLUPART_SCHEME));
  p.Host = part(u.get(), CURLUPART_HOST);
  if (p.Host.size() >= 2 && p.Host.front() == '[' && p.Host.back() == ']') p.Host = p.Host.substr(1, p.Host.size() - 2);
  // A scheme libcurl did not take as one (too long, say) had it guess another.
  if (p.Scheme != scheme || p.Host.empty()) return ErrUnusable;
  p.Port = part(u.get(), CURLUPART_PORT);
  p.Target = part(u.get(), CURLUPART_PATH);
  if (p.Target.empty()) p.Target = "/";
  if (std::string q = part(u.get(), CURLUPART_QUERY); !q.empty()) p.Target += "?" + q;
  p.HasUserInfo = !part(u.get(), CURLUPART_USER).empty() || !part(u.get(), CURLUPART_PASSWORD).empty() ||
                  !part(u.get(), CURLUPART_OPTIONS).empty();
  return p;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host == "127.0.0.1" || host == "::1" || EqualFoldASCII(host, "localhost");
}

Error CheckBearerURL(std::string_view raw) {
  auto u = ReadURL(raw);
  if (!u) return ErrUnusable;
  bool plain = u->Scheme == "http" || u->Scheme == "ws";
  if (!plain && u->Scheme != "https" && u->Scheme != "wss") return ErrUnusable;
  if (!plain || IsLoopbackHost(u->Host)) return {};
  return Wrapf(ErrPlainBearer, "{}://{}", u->Scheme, u->Host);
}

}  // namespace base::urlcheck
