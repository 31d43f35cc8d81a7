// The loopback tool server of the Claude Code adapter: one HTTP endpoint,
// "/mcp" on 127.0.0.1, that every claude process of the adapter reaches with
// its conversation's bearer token (the probe has a token of its own that
// names no conversation). This part holds the listener, the tokens and the
// request checks; every method answers "method not found" until the tools
// are served.
//
//   auto server = TRY(qevexecutor::CliToolServer::start({.Lookup = lookup}));
//   std::string url = server->url() + "/mcp";
//   server->close();
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/httpserver.h"
#include "qev-executor-sdk/brain/brain_host.h"

namespace qevexecutor {

class CliConv;

// What a token is worth: a conversation, or accepted without one (the probe).
struct CliTokenMatch {
  bool accepted = false;
  std::shared_ptr<CliConv> conv;
};

struct CliToolServerOptions {
  // Finds the conversation whose placeholder equals the token, comparing in
  // constant time; called under no lock of the server.
  std::function<std::shared_ptr<CliConv>(std::string_view token)> Lookup;
  BrainLogFunc Log;  // may be empty
};

class CliToolServer {
 public:
  ~CliToolServer();
  CliToolServer(const CliToolServer&) = delete;
  CliToolServer& operator=(const CliToolServer&) = delete;

  // Listens on 127.0.0.1 with a port the system chooses and serves "/mcp".
  static base::Result<std::unique_ptr<CliToolServer>> start(CliToolServerOptions opts);

  // "http://127.0.0.1:<port>".
  const std::string& url() const { return url_; }
  // The probe conversation's token; made at start, never a conversation's.
  const std::string& probeToken() const { return probe_; }
  // Drops the listener and every open connection at once.
  void close();

  // The token of an Authorization value ("Bearer " optional) and what it is
  // worth.
  CliTokenMatch match(std::string_view authorization) const;

 private:
  CliToolServer() = default;
  void serve(base::httpserver::Request& req, base::httpserver::ResponseWriter& w) const;

  CliToolServerOptions opts_;
  std::string url_;
  std::string probe_;
  std::unique_ptr<base::httpserver::Server> server_;
};

// "qev-local-" + 32 lower-case hex digits of 16 random bytes.
base::Result<std::string> newCLIToken();

}  // namespace qevexecutor
