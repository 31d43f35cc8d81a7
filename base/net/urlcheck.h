// Where a bearer credential may travel: over TLS anywhere, in clear only to
// this computer. Every configured or received address that a token is sent
// to passes CheckBearerURL before a socket exists. The host is read once,
// by ReadURL, the way libcurl reads it when it connects; a check that read
// it otherwise could pass "127.0.0.1.example" as loopback.
//
//   if (base::Error err = base::urlcheck::CheckBearerURL(url)) return err;
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base::urlcheck {

inline const Error ErrPlainBearer = New("url: a credential may go over plain http or ws only to a loopback host");
inline const Error ErrUnusable = New("url: address is not usable");

// An absolute address with an authority, as the connecting library reads it.
struct URLParts {
  std::string Scheme;  // lower case
  std::string Host;    // as connected to (percent-decoding and IPv4 forms resolved); IPv6 without brackets
  std::string Port;    // "" when the address names none
  std::string Target;  // the path as written (at least "/") and any "?query"; never the fragment
  bool HasUserInfo = false;
};

// Reads raw with libcurl's own URL parser. Refuses (ErrUnusable) what it
// refuses, an address without exactly "//" and a host after its scheme, and
// one holding a NUL.
// The address itself is not repeated in the error, since it may carry secrets.
Result<URLParts> ReadURL(std::string_view raw);

// True for exactly "127.0.0.1", "::1" (brackets removed) and "localhost" in
// any letter case; a trailing dot is not loopback.
bool IsLoopbackHost(std::string_view host);

// Passes an "https" or "wss" address with a host, and an "http" or "ws"
// address to a loopback host; refuses any other plain address
// (ErrPlainBearer), any other scheme, an address without "scheme://" that
// libcurl would guess plain http for, and one that does not read
// (ErrUnusable). The address itself is not repeated in the error, since it
// may carry secrets.
Error CheckBearerURL(std::string_view raw);

}  // namespace base::urlcheck
