// The loopback model proxy of the local agent: the agent's only way to its
// model. The agent presents its conversation's placeholder token; the proxy
// accepts it only while that conversation runs a prompt, refuses tools
// outside the turn's set, pins the turn's model, adds the turn's real
// credential and streams the upstream answer back as it comes.
//
//   auto proxy = TRY(qevexecutor::startACPModelProxy({.Lookup = lookup, .Log = env.Log}));
//   meta["model"]["baseUrl"] = proxy->url() + "/v1";
//   ...
//   proxy->close();
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/http.h"
#include "base/net/httpserver.h"
#include "base/json.h"
#include "qev-executor-sdk/brain/brain_host.h"

namespace qevexecutor {

// What the proxy learns about a placeholder.
struct AcpProxyLookup {
  bool known = false;          // some conversation holds the placeholder
  std::string sessionID;       // that conversation's platform session
  bool running = false;        // it runs a prompt now
  std::shared_ptr<const AcpRoute> route;  // the prompt's model route
  std::set<std::string> tools;            // the names the model may be offered
};

struct AcpModelProxyOptions {
  // Finds the conversation of a placeholder; compares in constant time.
  std::function<AcpProxyLookup(std::string_view key)> Lookup;
  BrainLogFunc Log;  // may be empty
  // The proxy of upstream calls (see ACPAgentOptions.ModelProxy).
  std::function<base::Result<std::string>(const base::http::Request&)> Proxy;
  // Tests and benchmarks replace the upstream transport.
  std::shared_ptr<base::http::Transport> Transport;
};

class AcpModelProxy {
 public:
  ~AcpModelProxy();
  AcpModelProxy(const AcpModelProxy&) = delete;
  AcpModelProxy& operator=(const AcpModelProxy&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& url() const { return url_; }
  // Closes the listener and every open connection.
  void close();

  struct Impl;

 private:
  friend base::Result<std::unique_ptr<AcpModelProxy>> startACPModelProxy(AcpModelProxyOptions opts);
  AcpModelProxy() = default;
  std::string url_;
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<base::httpserver::Server> server_;
};

// Listens on 127.0.0.1 with a free port and serves in the background.
base::Result<std::unique_ptr<AcpModelProxy>> startACPModelProxy(AcpModelProxyOptions opts);

// True for an HTTP header name: letters, digits and ! # $ % & ' * + - . ^ _ ` | ~.
bool acpHeaderName(std::string_view name);
// The tool names of a request's raw "tools" value that are not allowed, in
// the request's order; "<unreadable tools>" when the value is not a list of
// {name, function: {name}}.
std::vector<std::string> acpExtraTools(const base::json::RawValue& tools, const std::set<std::string>& allowed);

// The largest request body taken from the agent.
inline constexpr size_t acpProxyMaxBody = size_t{32} << 20;

}  // namespace qevexecutor
