#include "qev-executor-sdk/core/mcp_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/rpc_codes.h"
#include "base/sync.h"
#include "qev-executor-sdk/channel/mcp_http.h"

namespace qevexecutor {

namespace {

using base::json::Value;

// A line of a stdio server, or the reason its output stopped.
using WireLine = base::Result<std::string>;

// Splits a server's standard output into lines for the reading side. A
// reader that falls behind holds the server back (the queue is bounded);
// Close releases a blocked writer.
class LineQueue final : public OutputWriter {
 public:
  LineQueue(size_t max) : max_(max), lines_(16) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  base::Error Write(std::string_view data) override {
    if (failed_) return ErrMCPTooLarge;
    while (!data.empty()) {
      auto nl = data.find('\n');
      if (nl == std::string_view::npos) {
        partial_.append(data);
        break;
      }
      partial_.append(data.substr(0, nl));
      data.remove_prefix(nl + 1);
      if (partial_.size() > max_) return fail();
      if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
      std::string line = std::move(partial_);
      partial_.clear();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      if (auto err = lines_.Send(ctx_, WireLine(std::move(line)))) return err;
    }
    if (partial_.size() > max_) return fail();
    return {};
  }

  void Ended() override { lines_.Close(); }

  base::Result<std::string> Next(const base::Context& ctx) {
    auto v = lines_.Recv(ctx);
    if (!v) {
      if (base::Is(v.error(), base::ErrClosed)) return ErrMCPClosed;
      return v.error();
    }
    return std::move(*v);
  }

  void Close() {
    cancel_();
    lines_.Close();
  }

 private:
  base::Error fail() {
    failed_ = true;
    partial_.clear();
    (void)lines_.Send(ctx_, WireLine(std::unexpected(ErrMCPTooLarge)));
    return ErrMCPTooLarge;
  }

  const size_t max_;
  // Touched only by the command's copying task.
  std::string partial_;
  bool failed_ = false;
  base::Chan<WireLine> lines_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

// Writes all of data to a non-blocking descriptor, giving up when ctx ends.
base::Error writeAllUntil(const base::Context& ctx, int fd, std::string_view data) {
  auto stop = std::make_shared<base::fs::File>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd");
  if (!stop->valid()) return base::SyscallError("eventfd", base::LastErrno());
  // The callback may run after the registration is stopped: it holds the
  // descriptor itself.
  auto reg = ctx.OnDone([stop] {
    uint64_t one = 1;
    (void)!::write(stop->fd(), &one, sizeof one);
  });
  while (!data.empty()) {
    if (ctx.Done()) return ctx.Err();
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return base::SyscallError("write", base::Errno(errno));
    pollfd fds[2] = {{.fd = fd, .events = POLLOUT}, {.fd = stop->fd(), .events = POLLIN}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::SyscallError("poll", base::Errno(errno));
  }
  return {};
}

// True when text is an object carrying a "method" (a request or notification
// of the server); id is its raw id ("" for none).
bool serverMessage(const std::vector<base::json::RawMember>& members, std::string& id) {
  bool method = false;
  id.clear();
  for (const auto& m : members) {
    if (m.Key == "method") method = true;
    if (m.Key == "id") id = m.Value.bytes();
  }
  return method;
}

class CommandWire final : public MCPWire {
 public:
  CommandWire(std::shared_ptr<Command> cmd, std::shared_ptr<LineQueue> out, MCPClientLimits limits)
      : cmd_(std::move(cmd)), out_(std::move(out)), limits_(limits) {}
  ~CommandWire() override { Close(); }

  base::Result<std::string> Request(const base::Context& ctx, int64_t id, std::string body) override {
    TRY(send(ctx, std::move(body)));
    const std::string want = std::to_string(id);
    for (;;) {
      auto line = TRY(out_->Next(ctx));
      auto members = base::json::SplitObject(line);
      if (!members) return base::Wrap(ErrMCPProtocol, "server output is not a JSON object");
      std::string rid;
      if (serverMessage(*members, rid)) {
        // A request of the server (sampling, roots, ping) is answered as
        // unknown; notifications are dropped.
        if (!rid.empty()) {
          TRY(send(ctx, R"({"jsonrpc":"2.0","id":)" + rid + R"(,"error":{"code":)" +
                            std::to_string(base::rpc::MethodNotFound) + R"(,"message":"method not found"}})"));
        }
        continue;
      }
      if (rid == want) return line;
    }
  }

  base::Error Notify(const base::Context& ctx, std::string body) override { return send(ctx, std::move(body)); }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    (void)cmd_->Process()->Stdin().Close();
    auto st = cmd_->Process()->Wait(base::Context::Background(), limits_.CloseGrace);
    // The group goes whether or not its leader left in time: a child of the
    // server may still hold its output.
    (void)signalGroup(*cmd_, SIGKILL);
    (void)st;
    out_->Close();
    (void)cmd_->Wait();
  }

 private:
  base::Error send(const base::Context& ctx, std::string body) {
    body.push_back('\n');
    return writeAllUntil(ctx, cmd_->Process()->Stdin().fd(), body);
  }

  std::shared_ptr<Command> cmd_;
  std::shared_ptr<LineQueue> out_;
  MCPClientLimits limits_;
  bool closed_ = false;
};

class HTTPWire final : public MCPWire {
 public:
  HTTPWire(std::shared_ptr<base::http::Transport> http, std::string endpoint, MCPClientLimits limits)
      : http_(std::move(http)), endpoint_(std::move(endpoint)), limits_(limits) {}

  base::Result<std::string> Request(const base::Context& ctx, int64_t id, std::string body) override {
    auto resp = TRY(post(ctx, std::move(body)));
    if (resp.Status < 200 || resp.Status > 299) {
      (void)DiscardBody(resp);
      return base::Errorf("qevexecutor: MCP server answered HTTP {}", resp.Status);
    }
    if (!first_) sessionID_ = resp.Header.Get("Mcp-Session-Id");
    first_ = true;
    auto reply = ReadRPCReply(resp, id, limits_.MaxMessageBytes);
    if (!reply && base::Is(reply.error(), ErrReplyTooLarge)) return base::Wrap(ErrMCPTooLarge, "reply");
    return reply;
  }

  base::Error Notify(const base::Context& ctx, std::string body) override {
    auto resp = TRY(post(ctx, std::move(body)));
    (void)DiscardBody(resp);
    if (resp.Status < 200 || resp.Status > 299)
      return base::Errorf("qevexecutor: MCP server answered HTTP {}", resp.Status);
    return {};
  }

  void Close() override { http_->CloseIdleConnections(); }

 private:
  base::Result<base::http::Response> post(const base::Context& ctx, std::string body) {
    return PostMCP(ctx, *http_,
                   {.Endpoint = endpoint_, .SessionID = sessionID_, .ProtocolHeader = first_, .Body = std::move(body)});
  }

  std::shared_ptr<base::http::Transport> http_;
  std::string endpoint_;
  MCPClientLimits limits_;
  bool first_ = false;  // the handshake was answered
  std::string sessionID_;
};

std::string encodeString(std::string_view s) { return base::json::Encode(Value(std::string(s))).value_or("\"\""); }

}  // namespace

base::Result<std::unique_ptr<MCPWire>> StartCommandWire(const base::Context& ctx, std::shared_ptr<Command> cmd,
                                                        MCPClientLimits limits) {
  auto out = std::make_shared<LineQueue>(limits.MaxMessageBytes);
  cmd->Stdin = base::Stdio::Pipe();
  cmd->Stdout = out;
  if (auto err = cmd->Start(ctx)) {
    out->Close();
    return err;
  }
  int fd = cmd->Process()->Stdin().fd();
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<MCPWire>(new CommandWire(std::move(cmd), std::move(out), limits));
}

std::unique_ptr<MCPWire> NewHTTPWire(std::shared_ptr<base::http::Transport> http, std::string endpoint,
                                     MCPClientLimits limits) {
  return std::make_unique<HTTPWire>(std::move(http), std::move(endpoint), limits);
}

base::Result<std::string> mcpReplyResult(std::string_view reply, int64_t id) {
  auto members = base::json::SplitObject(reply);
  if (!members) return base::Wrap(ErrMCPProtocol, "reply is not a JSON object");
  const base::json::RawValue* rid = nullptr;
  const base::json::RawValue* result = nullptr;
  const base::json::RawValue* error = nullptr;
  for (const auto& m : *members) {
    if (m.Key == "id") rid = &m.Value;
    if (m.Key == "result") result = &m.Value;
    if (m.Key == "error") error = &m.Value;
  }
  if (!rid || rid->bytes() != std::to_string(id)) return base::Wrap(ErrMCPProtocol, "reply to another request");
  if (error && !error->IsNull()) {
    auto info = std::make_shared<MCPErrorInfo>();
    if (auto v = error->Parse(); v && v->is_object()) {
      if (auto c = v->find("code"); c != v->end() && c->is_number_integer()) info->Code = c->get<int64_t>();
      if (auto m = v->find("message"); m != v->end() && m->is_string()) info->Message = m->get<std::string>();
    }
    std::string text = "qevexecutor: MCP error " + std::to_string(info->Code) + ": " + info->Message;
    return base::ErrorBuilder{.message = std::move(text), .detail = std::move(info)}.Build();
  }
  if (!result || result->bytes().empty() || result->bytes().front() != '{')
    return base::Wrap(ErrMCPProtocol, "reply without a result object");
  return result->bytes();
}

base::Result<std::unique_ptr<MCPSession>> MCPSession::Connect(const base::Context& ctx, std::unique_ptr<MCPWire> wire,
                                                              const MCPClientInfo& info) {
  std::unique_ptr<MCPSession> s(new MCPSession(std::move(wire)));
  Value params = {{"protocolVersion", std::string(mcpProtocolVersion)},
                  {"capabilities", Value::object()},
                  {"clientInfo", {{"name", info.Name}, {"version", info.Version}}}};
  auto text = TRY(base::json::Encode(params));
  auto result = s->call(ctx, "initialize", text);
  if (!result) {
    s->Close();
    return result.error();
  }
  if (auto err = s->wire_->Notify(ctx, R"({"jsonrpc":"2.0","method":"notifications/initialized"})")) {
    s->Close();
    return err;
  }
  return s;
}

MCPSession::~MCPSession() { Close(); }

void MCPSession::Close() {
  if (wire_) wire_->Close();
}

base::Result<std::string> MCPSession::call(const base::Context& ctx, std::string_view method, std::string_view params) {
  const int64_t id = nextID_++;
  std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":)" + encodeString(method) +
                     R"(,"params":)";
  body.append(params);
  body.push_back('}');
  auto reply = TRY(wire_->Request(ctx, id, std::move(body)));
  return mcpReplyResult(reply, id);
}

base::Result<MCPToolsPage> MCPSession::ListTools(const base::Context& ctx, const std::string& cursor) {
  std::string params = cursor.empty() ? "{}" : R"({"cursor":)" + encodeString(cursor) + "}";
  auto text = TRY(call(ctx, "tools/list", params));
  auto v = base::json::Parse(text, text.size());
  if (!v || !v->is_object()) return base::Wrap(ErrMCPProtocol, "tools/list result");
  MCPToolsPage page;
  auto tools = v->find("tools");
  if (tools == v->end() || !tools->is_array()) return base::Wrap(ErrMCPProtocol, "tools/list without tools");
  page.Tools.assign(tools->begin(), tools->end());
  if (auto c = v->find("nextCursor"); c != v->end() && !c->is_null()) {
    if (!c->is_string()) return base::Wrap(ErrMCPProtocol, "tools/list cursor");
    page.NextCursor = c->get<std::string>();
  }
  return page;
}

base::Result<std::string> MCPSession::CallTool(const base::Context& ctx, std::string_view name,
                                               std::string_view arguments) {
  std::string params = R"({"name":)" + encodeString(name) + R"(,"arguments":)";
  params.append(arguments);
  params.push_back('}');
  return call(ctx, "tools/call", params);
}

}  // namespace qevexecutor
