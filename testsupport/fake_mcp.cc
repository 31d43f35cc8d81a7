#include "testsupport/fake_mcp.h"

namespace testsupport {

namespace json = base::json;

FakeMCPGateway::FakeMCPGateway(FakeServer& server, std::string path, std::string token)
    : url_(server.URL() + path), token_(std::move(token)) {
  default_ = [this](const Message& m, base::httpserver::ResponseWriter& w) {
    Result(ToolResult("executed", "ran " + m.Body["params"].value("name", std::string())))(m, w);
  };
  server.Handle("POST", path, [this](const RecordedRequest& req, base::httpserver::ResponseWriter& w) { serve(req, w); });
}

void FakeMCPGateway::SetToken(std::string token) {
  std::lock_guard lk(mu_);
  token_ = std::move(token);
}

void FakeMCPGateway::SetToolPages(std::vector<json::Value> pages) {
  std::lock_guard lk(mu_);
  toolPages_ = std::move(pages);
}

void FakeMCPGateway::SetOverride(Handler h) {
  std::lock_guard lk(mu_);
  override_ = std::move(h);
}

void FakeMCPGateway::SetSessionID(std::string id) {
  std::lock_guard lk(mu_);
  sessionID_ = std::move(id);
}

void FakeMCPGateway::SetEventStream(bool on, StreamOptions opts) {
  std::lock_guard lk(mu_);
  stream_ = on;
  streamOpts_ = opts;
}

void FakeMCPGateway::Script(std::vector<Handler> handlers) {
  std::lock_guard lk(mu_);
  for (auto& h : handlers) scripted_.push_back(std::move(h));
}

void FakeMCPGateway::SetDefault(Handler h) {
  std::lock_guard lk(mu_);
  default_ = std::move(h);
}

std::vector<FakeMCPGateway::Message> FakeMCPGateway::Messages() const {
  std::lock_guard lk(mu_);
  return messages_;
}

std::vector<FakeMCPGateway::Message> FakeMCPGateway::ToolCalls() const {
  std::vector<Message> out;
  for (auto& m : Messages()) {
    if (m.Method == "tools/call") out.push_back(m);
  }
  return out;
}

FakeMCPGateway::Handler FakeMCPGateway::Status(int status, std::string body) {
  return [status, body](const Message&, base::httpserver::ResponseWriter& w) {
    (void)base::httpserver::Reply(w, status, body);
  };
}

FakeMCPGateway::Handler FakeMCPGateway::Result(json::Value result) const {
  std::lock_guard lk(mu_);
  if (stream_) return ResultStream(std::move(result), streamOpts_);
  return ResultJSON(std::move(result));
}

FakeMCPGateway::Handler FakeMCPGateway::ResultJSON(json::Value result) {
  return [result](const Message& m, base::httpserver::ResponseWriter& w) { WriteJSON(w, m.ID, result); };
}

FakeMCPGateway::Handler FakeMCPGateway::ResultStream(json::Value result, StreamOptions opts) {
  return [result, opts](const Message& m, base::httpserver::ResponseWriter& w) { WriteStream(w, m.ID, result, opts); };
}

FakeMCPGateway::Handler FakeMCPGateway::RPCError(int code, std::string message) {
  return [code, message](const Message& m, base::httpserver::ResponseWriter& w) {
    std::string body = R"({"jsonrpc":"2.0","id":)" + m.ID + R"(,"error":{"code":)" + std::to_string(code) +
                       R"(,"message":)" + json::Value(message).dump() + "}}";
    (void)base::httpserver::Reply(w, 200, body, "application/json");
  };
}

FakeMCPGateway::Handler FakeMCPGateway::Drop() {
  return [](const Message&, base::httpserver::ResponseWriter& w) { w.Abort(); };
}

json::Value FakeMCPGateway::ToolResult(std::string outcome, std::string text, std::string errorCode, bool isError) {
  json::Value structured = json::Value::object();
  structured["outcome"] = outcome;
  if (!errorCode.empty()) structured["error_code"] = errorCode;
  json::Value block = json::Value::object();
  block["type"] = "text";
  block["text"] = text;
  json::Value r = json::Value::object();
  r["content"] = json::Value::array({block});
  r["isError"] = isError;
  r["structuredContent"] = structured;
  return r;
}

void FakeMCPGateway::WriteJSON(base::httpserver::ResponseWriter& w, const std::string& id, const json::Value& result) {
  std::string body = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + *json::Encode(result) + "}";
  (void)base::httpserver::Reply(w, 200, body, "application/json");
}

void FakeMCPGateway::WriteStream(base::httpserver::ResponseWriter& w, const std::string& id,
                                 const json::Value& result, const StreamOptions& opts) {
  const std::string data = opts.SpaceAfterColon ? "data: " : "data:";
  std::string body;
  if (opts.NotificationFirst) {
    body += "event: message\n";
    body += data + R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})" + "\n\n";
    // An answer to another id is not the reply either.
    body += data + R"({"jsonrpc":"2.0","id":999999,"result":{}})" + "\n\n";
  }
  if (!opts.OmitReply) {
    body += ": a comment line\nid: 7\n";
    body += data + R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + *json::Encode(result) + "}\n";
    if (opts.FinalBlankLine) body += "\n";
  }
  w.Header().Set("Content-Type", "text/event-stream");
  (void)w.WriteHeader(200);
  (void)w.Write(body);
}

void FakeMCPGateway::serve(const RecordedRequest& req, base::httpserver::ResponseWriter& w) {
  Message m;
  m.HTTP = req;
  if (auto v = json::Parse(req.Body, 1 << 26); v && v->is_object()) {
    m.Body = *v;
    m.Method = v->value("method", std::string());
    if (v->contains("id")) m.ID = (*v)["id"].dump();
  }
  Handler h;
  std::string session;
  bool stream = false;
  StreamOptions sopts;
  bool authorized = false;
  Handler override;
  std::optional<std::vector<json::Value>> pages;
  {
    std::lock_guard lk(mu_);
    messages_.push_back(m);
    authorized = token_.empty() || req.Header.Get("Authorization") == "Bearer " + token_;
    override = override_;
    pages = toolPages_;
    session = sessionID_;
    stream = stream_;
    sopts = streamOpts_;
    if (authorized && m.Method == "tools/call") {
      if (!scripted_.empty()) {
        h = std::move(scripted_.front());
        scripted_.pop_front();
      } else {
        h = default_;
      }
    }
  }
  if (override) {
    override(m, w);
    return;
  }
  if (!authorized) {
    (void)base::httpserver::Reply(w, 401, "unauthorized");
    return;
  }
  if (m.Body.is_null()) {
    (void)base::httpserver::Reply(w, 400, "not JSON-RPC");
    return;
  }
  if (m.Method == "initialize") {
    json::Value result = json::Value::object();
    result["protocolVersion"] = "2025-06-18";
    result["capabilities"] = json::Value{{"tools", json::Value::object()}};
    result["serverInfo"] = json::Value{{"name", "fake-gateway"}, {"version", "1"}};
    if (!session.empty()) w.Header().Set("Mcp-Session-Id", session);
    if (stream) {
      WriteStream(w, m.ID, result, sopts);
    } else {
      WriteJSON(w, m.ID, result);
    }
    return;
  }
  if (!session.empty() && req.Header.Get("Mcp-Session-Id") != session) {
    (void)base::httpserver::Reply(w, 404, "unknown session");
    return;
  }
  if (m.ID.empty()) {
    (void)base::httpserver::Reply(w, 202, "");
    return;
  }
  if (m.Method == "tools/list" && pages) {
    size_t page = 0;
    if (auto p = m.Body.find("params"); p != m.Body.end() && p->is_object() && p->contains("cursor"))
      page = std::stoul((*p)["cursor"].get<std::string>());
    json::Value result = {{"tools", page < pages->size() ? (*pages)[page] : json::Value::array()}};
    if (page + 1 < pages->size()) result["nextCursor"] = std::to_string(page + 1);
    if (stream) {
      WriteStream(w, m.ID, result, sopts);
    } else {
      WriteJSON(w, m.ID, result);
    }
    return;
  }
  if (!h) {
    (void)base::httpserver::Reply(w, 200, R"({"jsonrpc":"2.0","id":)" + m.ID +
                                              R"(,"error":{"code":-32601,"message":"method not found"}})",
                                  "application/json");
    return;
  }
  h(m, w);
}

}  // namespace testsupport
