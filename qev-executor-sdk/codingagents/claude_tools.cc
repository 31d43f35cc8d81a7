#include "qev-executor-sdk/codingagents/claude_tools.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/rpc_codes.h"

namespace qevexecutor {

namespace json = base::json;
namespace hs = base::httpserver;

namespace {

constexpr base::Duration toolHeaderTimeout = std::chrono::seconds(10);
constexpr base::Duration toolBodyTimeout = std::chrono::seconds(30);
constexpr size_t toolMaxBody = size_t{32} << 20;
constexpr size_t toolMaxConns = 64;

void toolRefuse(hs::ResponseWriter& w, int status, std::string_view text) { (void)hs::Reply(w, status, text); }

}  // namespace

base::Result<std::string> newCLIToken() {
  auto hex = base::crypto::RandomHex(16);
  if (!hex) return std::unexpected(hex.error());
  return "qev-local-" + *hex;
}

base::Result<std::unique_ptr<CliToolServer>> CliToolServer::start(CliToolServerOptions opts) {
  std::unique_ptr<CliToolServer> s(new CliToolServer());
  s->opts_ = std::move(opts);
  auto token = newCLIToken();
  if (!token) return std::unexpected(token.error());
  s->probe_ = std::move(*token);
  const CliToolServer* raw = s.get();
  auto server = hs::NewServer({
      .Addr = "127.0.0.1:0",
      .Routes = {{.Path = "/mcp", .Handle = [raw](hs::Request& req, hs::ResponseWriter& w) { raw->serve(req, w); }}},
      .ReadHeaderTimeout = toolHeaderTimeout,
      .MaxBodyBytes = toolMaxBody,
      .MaxConns = toolMaxConns,
      .ReadBodyTimeout = toolBodyTimeout,
      .EndOnPeerClose = true,
  });
  if (!server) return std::unexpected(server.error());
  s->server_ = std::move(*server);
  s->url_ = s->server_->URL();
  return s;
}

CliToolServer::~CliToolServer() { close(); }

void CliToolServer::close() {
  if (server_) server_->Close(base::Duration::zero());
}

CliTokenMatch CliToolServer::match(std::string_view authorization) const {
  std::string_view token = authorization;
  if (token.starts_with("Bearer ")) token.remove_prefix(7);
  if (token.empty()) return {};
  if (base::crypto::ConstantTimeEqual(token, probe_)) return {.accepted = true};
  auto conv = opts_.Lookup ? opts_.Lookup(token) : nullptr;
  if (!conv) return {};
  return {.accepted = true, .conv = std::move(conv)};
}

void CliToolServer::serve(hs::Request& req, hs::ResponseWriter& w) const {
  CliTokenMatch who = match(req.Header.Get("Authorization"));
  if (!who.accepted) return toolRefuse(w, 401, "unauthorized");
  if (req.Method != "POST") {
    w.Header().Set("Allow", "POST");
    return toolRefuse(w, 405, "method not allowed");
  }
  auto body = req.ReadBody(toolMaxBody);
  if (!body) return toolRefuse(w, 400, body.error().message());
  auto members = json::SplitObject(*body);
  std::string method;
  json::RawValue id;
  base::Error err = members ? base::Error() : members.error();
  if (!err) {
    if (const auto* m = json::FindMember(*members, "method"); m && !m->IsNull()) {
      auto v = m->Parse();
      if (v && v->is_string()) {
        method = v->get<std::string>();
      } else {
        err = v ? base::New("json: method is not a string") : v.error();
      }
    }
    if (const auto* i = json::FindMember(*members, "id")) id = *i;
  }
  if (err) return toolRefuse(w, 400, err.message());
  if (id.empty()) {  // a notification
    w.Header().Set("Content-Length", "0");
    (void)w.WriteHeader(202);
    return;
  }
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += id.bytes();
  out += fmt::format(",\"error\":{{\"code\":{},\"message\":", base::rpc::MethodNotFound);
  json::AppendString(out, "method not found: " + method);
  out += "}}";
  (void)hs::Reply(w, 200, out, "application/json");
}

}  // namespace qevexecutor
