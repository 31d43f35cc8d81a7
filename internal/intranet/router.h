// The local model router: a loopback HTTP server through which every model
// call of the local agent passes. Each chat-completions request goes either
// to the platform's model gateway with the computer's model credential, or
// to an intranet model service through the guarded client, with that
// service's key and model name; answers stream back as they arrive, and the
// token usage of intranet answers is reported to the gateway.
//
//   auto r = TRY(intranet::NewRouter({.Lookup = keeper.Route, .Gateway = gatewayHook,
//                                     .SessionHeader = "X-Ostrel-Usage-Session-ID", .Log = &log}));
//   upstream = {.BaseURL = r->URL(), .Header = [&](const base::Context& ctx, base::http::Headers& h) { r->Header(ctx, h); }};
//   r->Close();
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"
#include "internal/obs/log.h"

namespace ostrel::intranet {

// Which way a model goes. A value other than Device and DeviceMissing is
// handled like Platform.
enum class Kind : int {
  Platform = 0,       // the model gateway
  Device = 1,         // the intranet source of the route
  DeviceMissing = 2,  // one of this computer's intranet models, with no source for this session
};

struct Route {
  std::string SourceID;       // the intranet source's id (logs, usage-option memory)
  std::string RequestURL;     // the source's complete chat-completions address
  std::string UpstreamModel;  // the model's name at the source
  std::string Key;            // the source's API key; may be empty

  // Fixed forms without the address or key.
  std::string String() const;
  obs::Value LogValue() const;
};

struct Gateway {
  std::string BaseURL;  // base address of the model gateway
  std::string Key;      // the model credential's key

  std::string String() const;
  obs::Value LogValue() const;
};

std::ostream& operator<<(std::ostream& os, const Route& r);
std::ostream& operator<<(std::ostream& os, const Gateway& g);

struct RouterOptions {
  // (model id, agent session id) -> route and kind; called once per request.
  std::function<std::pair<Route, Kind>(std::string_view model, std::string_view session)> Lookup;
  // The gateway settings, or an error when there is no usable model credential.
  std::function<base::Result<intranet::Gateway>(const base::Context&)> Gateway;
  // The request header carrying the agent session id; "" reads and sends none.
  std::string SessionHeader;
  // nullptr: nothing is logged.
  obs::Logger* Log = nullptr;
  // The owner's transport for the model gateway (the service's carries the
  // process's proxy decision). nullptr: a direct libcurl transport.
  std::shared_ptr<base::http::Transport> GatewayTransport;
  // Drives the usage-report retry wait and limits; nullptr: the real clock.
  base::Clock* Clock = nullptr;
  // Time to read one request's body (0: 30 s); a slower caller is cut off.
  base::Duration BodyReadLimit{0};
};

class Router {
 public:
  struct State;
  explicit Router(std::shared_ptr<State> s);
  ~Router();  // Close()
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // "http://127.0.0.1:<port>/v1"; callers append "/chat/completions".
  std::string URL() const;
  // Sets "Authorization: Bearer <token>", replacing any value. The shape of
  // an upstream's header hook: the context is the caller's request's.
  void Header(const base::Context& ctx, base::http::Headers& h) const;
  // Stops serving, closes every connection, waits up to 3 s for device
  // requests and usage reports, then cancels what is left and joins it.
  // Calling it again does nothing.
  void Close();

 private:
  std::shared_ptr<State> s_;
};

base::Result<std::unique_ptr<Router>> NewRouter(RouterOptions o);

}  // namespace ostrel::intranet
