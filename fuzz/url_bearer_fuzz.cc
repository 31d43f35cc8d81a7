// Where a credential may go, against libcurl's own reading of the address:
// whenever the kit's bearer check lets a token go to an address, libcurl
// (with the flags a request's address gets from CURLOPT_URL) must read it
// as https or wss with a host, or as http or ws to a loopback host.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/text.h"
#include "base/net/urlcheck.h"
#include "fuzz/fuzz_check.h"

namespace {

struct CurlURLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string part(CURLU* u, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, 0) != CURLUE_OK || !raw) return "";
  std::string out(raw);
  curl_free(raw);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string raw(reinterpret_cast<const char*>(data), size);
  if (base::urlcheck::CheckBearerURL(raw)) return 0;  // refused: nothing goes out
  // libcurl takes a C string: it would read up to the first NUL.
  FUZZ_CHECK(raw.find('\0') == std::string::npos);
  std::unique_ptr<CURLU, CurlURLFree> u(curl_url());
  FUZZ_CHECK(u != nullptr);
  FUZZ_CHECK(curl_url_set(u.get(), CURLUPART_URL, raw.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
             CURLUE_OK);
  const std::string scheme = base::ToLowerASCII(part(u.get(), CURLUPART_SCHEME));
  const std::string host = base::ToLowerASCII(part(u.get(), CURLUPART_HOST));
  FUZZ_CHECK(!host.empty());
  const bool tls = scheme == "https" || scheme == "wss";
  const bool plain = scheme == "http" || scheme == "ws";
  FUZZ_CHECK(tls || plain);
  if (plain) FUZZ_CHECK(host == "127.0.0.1" || host == "[::1]" || host == "localhost");
  return 0;
}
