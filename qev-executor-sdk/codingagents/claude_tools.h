// The loopback tool server of the Claude Code adapter: one HTTP endpoint,
// "/mcp" on 127.0.0.1, that every claude process of the adapter reaches with
// its conversation's bearer token (the probe has a token of its own that
// names no conversation). It offers the six core tools and the
// conversation's turn tools and forwards every call to the running prompt's
// sink; a call claude did not get allowed through its permission question is
// asked first.
//
//   auto server = TRY(qevexecutor::CliToolServer::start({.Lookup = lookup}));
//   std::string url = server->url() + "/mcp";
//   server->close();
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/httpserver.h"
#include "base/json.h"
#include "qev-executor-sdk/brain/brain_host.h"

namespace qevexecutor {

class CliConv;

// A tool the tool server offers: name, description and input schema.
struct CoreToolSpec {
  std::string Name;
  std::string Description;
  base::json::Value InputSchema;
};
// The six core tools ("bash", "read", "write", "edit", "glob", "grep"), in
// that order; coding-agent adapters offer them under these schemas.
const std::vector<CoreToolSpec>& coreToolSpecs();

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

  // The largest body read; a longer one is refused with 400.
  static constexpr size_t MaxBodyBytes = size_t{32} << 20;

 private:
  CliToolServer() = default;
  void serve(base::httpserver::Request& req, base::httpserver::ResponseWriter& w);
  void toolCall(base::httpserver::Request& req, base::httpserver::ResponseWriter& w, const CliTokenMatch& who,
                const base::json::RawValue& id, const base::json::RawValue& params);

  CliToolServerOptions opts_;
  std::string url_;
  std::string probe_;
  std::unique_ptr<base::httpserver::Server> server_;
  std::atomic<uint64_t> anon_{0};  // ids of calls claude sent without one
};

// "qev-local-" + 32 lower-case hex digits of 16 random bytes.
base::Result<std::string> newCLIToken();

}  // namespace qevexecutor
