// Intranet address rules and the guarded HTTP client. Requests to intranet
// model services may reach only private, loopback, link-local and shared
// (100.64.0.0/10) addresses, never the cloud metadata addresses. The rule is
// applied twice: a pre-check of a base address (checkURL), and a guarded
// client that vets the actual address of every connection attempt.
//
//   if (auto code = intranet::checkURL(ctx, base); !code.empty()) return code;
//   auto hc = TRY(intranet::newClient());
//   auto resp = hc->Do(ctx, std::move(req));  // base::Is(resp.error(), intranet::ErrPublic)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"

namespace ostrel::intranet {

inline const base::Error ErrPublic = base::New("intranet: address is not an intranet address");
inline const base::Error ErrNoAddress = base::New("intranet: host has no address");

// Codes of the pre-check.
inline constexpr std::string_view CodeInvalidURL = "invalid_url";
inline constexpr std::string_view CodeAddressPublic = "intranet_address_public";
inline constexpr std::string_view CodeUnreachable = "unreachable";

// The address rule, for a numeric IPv4 or IPv6 address (an IPv6 zone after
// "%" is ignored; ::ffff:a.b.c.d counts as a.b.c.d). Text that is not an
// address is refused.
bool AddrAllowed(std::string_view ip);

// Name resolution: every IPv4 and IPv6 address of host.
using LookupFunc = std::function<base::Result<std::vector<std::string>>(const base::Context&, std::string_view host)>;
// Replaces the resolver used by CheckHost (tests); returns the previous one.
// An empty function restores the system resolver.
LookupFunc SetLookup(LookupFunc fn);

// The rule applied to a host name or address literal (a zone allowed): a
// literal must be allowed, a name must resolve and all its addresses must be
// allowed. Refusal is ErrPublic; resolution failures are returned unchanged.
base::Error CheckHost(const base::Context& ctx, std::string_view host);

// A base address that passed the shape rule.
struct ParsedURL {
  std::string Scheme;    // lower case
  std::string Hostname;  // without port and brackets; a zone kept after "%"
  std::string Port;      // "" when absent
  std::string Path;
};

// The shape rule: http or https (any case), a host name, no user
// information, query or fragment; a path is allowed.
std::optional<ParsedURL> parseURL(std::string_view raw);

// Shape rule, then CheckHost: "" when usable, else one of the codes above.
std::string checkURL(const base::Context& ctx, std::string_view raw);

// "intranet_address_public" when err is or wraps ErrPublic, else "unreachable".
std::string codeOf(const base::Error& err);

// Sets "Authorization: Bearer <key>" unless the trimmed key is empty.
void setBearer(base::http::Request& req, std::string_view key);

// Extra settings of a guarded client, for tests.
struct ClientOptions {
  // Fixed name resolution ("host:port:address"), applied before the vetting.
  std::vector<std::string> Resolve;
  // What one receive may take (0: libcurl's default).
  size_t ReceiveBufferBytes = 0;
};

// A guarded client: every connection attempt's address must pass
// AddrAllowed (else the request fails wrapping ErrPublic); never a proxy;
// 5 s to connect including TLS; 4 idle connections per host kept for 60 s;
// 1 s wait for "100 Continue"; no compression asked for or unpacked;
// redirects returned as they come, never followed; no overall time limit.
base::Result<std::shared_ptr<base::http::Transport>> newClient(ClientOptions opts = {});

// The program's one shared guarded client, made on first use.
base::Result<std::shared_ptr<base::http::Transport>> Shared();

}  // namespace ostrel::intranet
