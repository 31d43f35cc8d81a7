// Where a bearer credential may travel: over TLS anywhere, in clear only to
// this computer. Every configured or received address that a token is sent
// to passes CheckBearerURL before a socket exists.
//
//   if (base::Error err = base::urlcheck::CheckBearerURL(url)) return err;
#pragma once

#include <string_view>

#include "base/error.h"

namespace base::urlcheck {

inline const Error ErrPlainBearer = New("url: a credential may go over plain http or ws only to a loopback host");
inline const Error ErrUnusable = New("url: address is not usable");

// True for exactly "127.0.0.1", "::1" (brackets removed) and "localhost".
bool IsLoopbackHost(std::string_view host);

// Refuses a plain "http" or "ws" address whose host is not a loopback host
// (ErrPlainBearer) and an address that does not parse (ErrUnusable). Every
// other scheme passes: the caller decides which schemes it speaks. The
// address itself is not repeated in the error, since it may carry secrets.
Error CheckBearerURL(std::string_view raw);

}  // namespace base::urlcheck
