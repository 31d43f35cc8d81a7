// A fake MCP tool gateway speaking streamable HTTP on a FakeServer path: the
// handshake ("initialize" with an Mcp-Session-Id, "notifications/initialized"),
// bearer-token checks, and "tools/call" answered by scripted handlers in order
// (then a default), as JSON or as an event stream.
//
//   testsupport::FakeMCPGateway gw(*srv, "/mcp", "tools-token");
//   gw.Script({testsupport::FakeMCPGateway::Status(503), gw.Answer(Executed("ok"))});
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "testsupport/fake_server.h"

namespace testsupport {

// How an answer goes out as an event stream.
struct MCPStreamOptions {
  bool NotificationFirst = true;  // a progress notification before the reply
  bool SpaceAfterColon = true;    // "data: x" or "data:x"
  bool FinalBlankLine = true;     // the reply's event closed by an empty line
  bool OmitReply = false;         // the stream ends without the reply
};


class FakeMCPGateway {
 public:
  using StreamOptions = MCPStreamOptions;
  struct Message {
    RecordedRequest HTTP;
    base::json::Value Body;  // the JSON-RPC message (null when not JSON)
    std::string Method;
    std::string ID;  // the id as written, "" for a notification
  };
  using Handler = std::function<void(const Message&, base::httpserver::ResponseWriter&)>;

  FakeMCPGateway(FakeServer& server, std::string path, std::string token);

  std::string URL() const { return url_; }
  // The accepted bearer token; others get 401. An empty token checks none.
  void SetToken(std::string token) EXCLUDES(mu_);
  // Answers "tools/list" with these pages of tools (cursors "1", "2", ...);
  // before it is called, "tools/list" is an unknown method.
  void SetToolPages(std::vector<base::json::Value> pages) EXCLUDES(mu_);
  // Answers every message, the handshake included, with h (a redirect, say).
  void SetOverride(Handler h) EXCLUDES(mu_);
  // The session id given by "initialize" ("" for none).
  void SetSessionID(std::string id) EXCLUDES(mu_);
  // Answers of the handshake and the default "tools/call" as event streams.
  void SetEventStream(bool on, StreamOptions opts = {}) EXCLUDES(mu_);
  // "tools/call" answers, used one by one before the default.
  void Script(std::vector<Handler> handlers) EXCLUDES(mu_);
  void SetDefault(Handler h) EXCLUDES(mu_);

  std::vector<Message> Messages() const EXCLUDES(mu_);
  std::vector<Message> ToolCalls() const;

  // Answer builders.
  static Handler Status(int status, std::string body = "");
  // A result, as JSON or as an event stream.
  Handler Result(base::json::Value result) const EXCLUDES(mu_);
  static Handler ResultJSON(base::json::Value result);
  static Handler ResultStream(base::json::Value result, StreamOptions opts = {});
  static Handler RPCError(int code, std::string message);
  // Reads the request and then drops the connection.
  static Handler Drop();
  // The "tools/call" result of a gateway: content with one text block and
  // the structured outcome.
  static base::json::Value ToolResult(std::string outcome, std::string text, std::string errorCode = "",
                                      bool isError = false);

  static void WriteJSON(base::httpserver::ResponseWriter& w, const std::string& id, const base::json::Value& result);
  static void WriteStream(base::httpserver::ResponseWriter& w, const std::string& id, const base::json::Value& result,
                          const StreamOptions& opts);

 private:
  void serve(const RecordedRequest& req, base::httpserver::ResponseWriter& w) EXCLUDES(mu_);

  std::string url_;
  mutable base::Mutex mu_;
  std::string token_ GUARDED_BY(mu_);
  std::string sessionID_ GUARDED_BY(mu_) = "mcp-session-1";
  bool stream_ GUARDED_BY(mu_) = false;
  StreamOptions streamOpts_ GUARDED_BY(mu_);
  std::deque<Handler> scripted_ GUARDED_BY(mu_);
  std::optional<std::vector<base::json::Value>> toolPages_ GUARDED_BY(mu_);
  Handler override_ GUARDED_BY(mu_);
  Handler default_ GUARDED_BY(mu_);
  std::vector<Message> messages_ GUARDED_BY(mu_);
};

}  // namespace testsupport
