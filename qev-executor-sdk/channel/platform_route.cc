#include "qev-executor-sdk/channel/platform_route.h"

#include <optional>

#include "base/backoff.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/text.h"
#include "qev-executor-sdk/channel/daemon.h"
#include "qev-executor-sdk/channel/mcp_http.h"

namespace qevexecutor {

namespace json = base::json;

namespace {

constexpr std::string_view metaIdempotencyKey = "ai.halvex.qev/idempotency_key";
constexpr std::string_view metaApproval = "ai.halvex.qev/approval";
constexpr std::string_view metaToolUseID = "ai.halvex.qev/tool_use_id";
constexpr std::string_view metaSyncWait = "ai.halvex.qev/sync_wait_ms";

constexpr std::string_view msgCanceled = "the call was abandoned before the tool gateway answered; it may have run";

// One operation that many tasks may wait for; each waiter keeps its own
// context, and nobody holds a lock while the operation runs.
struct Flight {
  base::Chan<int> done;  // closed when the operation ends
  base::Error err;       // written before done closes
};

// Waits for f to end; false when ctx ended first.
bool waitFlight(const base::Context& ctx, Flight& f) {
  auto r = f.done.Recv(ctx);
  return !r && base::Is(r.error(), base::ErrClosed);
}

RouteResult failure(std::string_view outcome, std::string_view code, std::string_view message) {
  RouteResult r;
  r.Outcome = std::string(outcome);
  r.Code = std::string(code);
  r.Text = fmt::format("{}: {}", code, message);
  r.IsError = true;
  return r;
}

std::string rfc3339(base::TimePoint tp) {
  return base::FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(tp));
}

// A failed exchange: its result, and whether it failed while connecting,
// before anything was sent.
struct callError {
  RouteResult Result;
  bool dial = false;
};

callError transportFailure(const base::Context& ctx, const base::Error& err) {
  if (ctx.Done()) return {failure("unknown", "canceled", msgCanceled)};
  if (base::Is(err, base::http::ErrNotSent)) {
    return {failure("not_forwarded", "tools_unavailable", "the tool gateway cannot be reached"), true};
  }
  return {failure("unknown", "transport_error",
                  "the connection to the tool gateway failed after the call was sent; it may have run")};
}

// The result of "tools/call" as the gateway writes it.
struct toolsCallResult {
  struct Block {
    std::string Type, Text, Data, MimeType;
  };
  std::vector<Block> Content;
  bool IsError = false;
  std::string Outcome, ErrorCode;
  bool Replayed = false;
  std::optional<RouteBackground> Background;
};

base::Error decodeToolsCallResult(const json::Value& v, toolsCallResult& out) {
  std::optional<json::Value> content, structured;
  json::Fields f(v);
  f.Get("content", content).Get("isError", out.IsError).Get("structuredContent", structured);
  if (f.Err()) return f.Err();
  if (content && !content->is_null()) {
    if (!content->is_array()) return base::New("content is not a list");
    for (const auto& item : *content) {
      toolsCallResult::Block b;
      json::Fields bf(item);
      bf.Get("type", b.Type).Get("text", b.Text).Get("data", b.Data).Get("mimeType", b.MimeType);
      if (bf.Err()) return bf.Err();
      out.Content.push_back(std::move(b));
    }
  }
  if (structured && !structured->is_null()) {
    std::optional<json::Value> background;
    json::Fields sf(*structured);
    sf.Get("outcome", out.Outcome).Get("error_code", out.ErrorCode).Get("replayed", out.Replayed).Get("background",
                                                                                                        background);
    if (sf.Err()) return sf.Err();
    if (background && !background->is_null()) {
      RouteBackground bg;
      json::Fields gf(*background);
      gf.Get("pid", bg.PID).Get("output_file", bg.OutputFile);
      if (gf.Err()) return gf.Err();
      out.Background = std::move(bg);
    }
  }
  return {};
}

}  // namespace

std::string platformIdempotencyKey(std::string_view sessionID, std::string_view turnID, std::string_view callID) {
  std::string input;
  input.reserve(sessionID.size() + turnID.size() + callID.size() + 2);
  input.append(sessionID).push_back('\0');
  input.append(turnID).push_back('\0');
  input.append(callID);
  auto digest = base::crypto::Sha256(input);
  return "qev-tool-" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

// The tools credential: endpoint, token and expiry, renewed before a call
// once the expiry is near. One refresh runs at a time; concurrent callers wait
// for it with their own contexts. The lock is never held during a refresh.
class ToolsCredential {
 public:
  using RefreshFunc = std::function<base::Result<ToolsTokenRefreshResult>(const base::Context&)>;

  ToolsCredential(std::string endpoint, std::string token, base::TimePoint expiry, RefreshFunc refresh,
                  RouteLogFunc log, base::Clock& clock)
      : refresh_(std::move(refresh)),
        log_(std::move(log)),
        clock_(clock),
        endpoint_(std::move(endpoint)),
        token_(std::move(token)),
        expiry_(expiry) {}

  // Renews the credential when it expires within the window and no pause
  // after a failed refresh is running. A failure leaves the old token in use.
  void current(const base::Context& ctx) EXCLUDES(mu_) {
    for (;;) {
      std::shared_ptr<Flight> wait;
      {
        std::lock_guard lk(mu_);
        base::TimePoint now = clock_.Now();
        if (!refresh_ || expiry_ == base::TimePoint{} || expiry_ - now > toolsTokenRefreshWindow ||
            now < retryAt_)
          return;
        if (!flight_) {
          flight_ = std::make_shared<Flight>();
          wait = nullptr;
        } else {
          wait = flight_;
        }
      }
      if (!wait) {
        (void)lead(ctx);
        return;
      }
      if (!waitFlight(ctx, *wait)) return;
    }
  }

  // Refreshes at once, whatever the expiry; joins a refresh already running.
  base::Error renew(const base::Context& ctx) EXCLUDES(mu_) {
    if (!refresh_) return base::New("qevexecutor: no tools_token.refresh for this route");
    std::shared_ptr<Flight> wait;
    {
      std::lock_guard lk(mu_);
      if (flight_) {
        wait = flight_;
      } else {
        flight_ = std::make_shared<Flight>();
      }
    }
    if (!wait) return lead(ctx);
    if (!waitFlight(ctx, *wait)) return ctx.Err();
    return wait->err;
  }

  std::pair<std::string, std::string> endpointAndToken() EXCLUDES(mu_) {
    std::lock_guard lk(mu_);
    return {endpoint_, token_};
  }
  std::string endpoint() EXCLUDES(mu_) {
    std::lock_guard lk(mu_);
    return endpoint_;
  }

 private:
  friend struct PlatformToolRoute::Impl;  // orders its lock before this one

  // Runs the refresh this task started (flight_ is set and ours).
  base::Error lead(const base::Context& parent) EXCLUDES(mu_) {
    auto [ctx, cancel] = base::WithTimeout(parent, toolsTokenRefreshTimeout, clock_);
    base::Result<ToolsTokenRefreshResult> got = refresh_(ctx);
    cancel();
    base::Error err;
    base::TimePoint newExpiry{};
    if (!got) {
      err = got.error() ? got.error() : base::New("tools_token.refresh failed");
    } else {
      auto exp = base::ParseRFC3339(got->ExpiresAt);
      if (got->ToolsMCPToken.empty() || got->ToolsMCPURL.empty() || !exp) {
        err = base::New(fmt::format(
            "tools_token.refresh returned an unusable credential (token empty={}, url empty={}, expires_at {})",
            got->ToolsMCPToken.empty(), got->ToolsMCPURL.empty(), base::Quote(got->ExpiresAt)));
      } else if (!SecureEndpoint(got->ToolsMCPURL)) {
        // The token must not travel in clear to an address chosen elsewhere.
        err = base::New("tools_token.refresh returned an unusable credential (url is neither https nor loopback http)");
      } else {
        newExpiry = *exp;
      }
    }

    std::shared_ptr<Flight> f;
    std::string line;
    {
      std::lock_guard lk(mu_);
      base::TimePoint now = clock_.Now();
      if (err) {
        retryAt_ = now + backoff_.Failed();
        line = fmt::format(
            "tools token refresh failed (attempt {}, token expires {}); calling with the current token, next try "
            "after {}",
            backoff_.Failures(), rfc3339(expiry_), rfc3339(retryAt_));
      } else {
        endpoint_ = got->ToolsMCPURL;
        token_ = got->ToolsMCPToken;
        expiry_ = newExpiry;
        backoff_.Reset();
        retryAt_ = {};
        line = "tools token refreshed (expires " + rfc3339(expiry_) + ")";
      }
      f = std::move(flight_);
      f->err = err;
    }
    f->done.Close();
    if (log_) log_(err ? "error" : "info", line, err);
    return err;
  }

  RefreshFunc refresh_;
  RouteLogFunc log_;
  base::Clock& clock_;
  base::Mutex mu_;  // taken after the route's mutex, never before it
  std::string endpoint_ GUARDED_BY(mu_);
  std::string token_ GUARDED_BY(mu_);
  base::TimePoint expiry_ GUARDED_BY(mu_);
  base::Backoff backoff_ GUARDED_BY(mu_){{.Base = toolsTokenRetryBase, .Max = toolsTokenRetryMax}};
  base::TimePoint retryAt_ GUARDED_BY(mu_){};
  std::shared_ptr<Flight> flight_ GUARDED_BY(mu_);
};

struct PlatformToolRoute::Impl {
  Impl(PlatformToolRouteOptions o, base::Clock& clk, std::shared_ptr<base::http::Transport> h)
      : clock(clk),
        cred(o.Endpoint, std::move(o.Token), o.ExpiresAt, std::move(o.Refresh), std::move(o.OnLog), clk),
        sessionID(std::move(o.SessionID)),
        turnID(std::move(o.TurnID)),
        approvalFor(std::move(o.ApprovalFor)),
        syncWait(o.SyncWait),
        http(std::move(h)),
        endpoint(std::move(o.Endpoint)) {}

  base::Clock& clock;
  ToolsCredential cred;
  std::string sessionID;
  std::string turnID;
  std::function<std::string(std::string_view)> approvalFor;
  base::Duration syncWait;
  std::shared_ptr<base::http::Transport> http;
  base::Error httpErr;  // a failure to make the default transport

  base::Mutex mu ACQUIRED_BEFORE(cred.mu_);
  std::string endpoint GUARDED_BY(mu);
  std::string mcpSession GUARDED_BY(mu);
  bool initialized GUARDED_BY(mu) = false;
  uint64_t generation GUARDED_BY(mu) = 0;  // moves on whenever the MCP session is forgotten
  std::shared_ptr<Flight> handshake GUARDED_BY(mu);

  std::atomic<int64_t> nextID{0};

  void forgetLocked() REQUIRES(mu) {
    mcpSession.clear();
    initialized = false;
    ++generation;
  }

  void prepare(const base::Context& ctx) EXCLUDES(mu) {
    cred.current(ctx);
    std::lock_guard lk(mu);
    std::string ep = cred.endpoint();
    if (ep != endpoint) {
      endpoint = std::move(ep);
      forgetLocked();
    }
  }

  base::Error renew(const base::Context& ctx) EXCLUDES(mu) {
    TRY(cred.renew(ctx));
    std::lock_guard lk(mu);
    endpoint = cred.endpoint();
    forgetLocked();
    return {};
  }

  using ResultDecoder = std::function<base::Error(const json::Value&)>;

  // One JSON-RPC exchange. decode receives the reply's result; it is null for
  // a request whose answer is not read. gotSession receives Mcp-Session-Id.
  std::optional<callError> rpc(const base::Context& ctx, std::string_view method,
                               const std::optional<json::Value>& params, const ResultDecoder* decode,
                               const std::string& session, bool protocolHeader, std::string* gotSession) {
    const bool notification = method == "notifications/initialized";
    json::Value msg = json::Value::object();
    msg["jsonrpc"] = "2.0";
    msg["method"] = std::string(method);
    int64_t id = 0;
    if (!notification) {
      id = ++nextID;
      msg["id"] = id;
    }
    if (params) msg["params"] = *params;
    auto body = json::Encode(msg);
    if (!body) return callError{failure("not_forwarded", "invalid_tool_input", body.error().message())};

    if (httpErr) return callError{failure("not_forwarded", "tools_unavailable", "the tool gateway URL is unusable")};
    auto [url, token] = cred.endpointAndToken();
    // The tools token never travels in clear beyond this computer.
    if (!SecureEndpoint(url)) {
      return callError{failure("not_forwarded", "tools_unavailable", "the tool gateway URL is unusable")};
    }
    auto resp = PostMCP(ctx, *http,
                        {.Endpoint = url, .Token = token, .SessionID = session, .ProtocolHeader = protocolHeader,
                         .Body = std::move(*body)});
    if (!resp) return transportFailure(ctx, resp.error());

    int status = resp->Status;
    if (status == 401 || status == 403) {
      return callError{failure("not_forwarded", "stale_turn",
                               "the platform refused this turn's tool credential (an older epoch or an expired token)")};
    }
    if (status >= 500) {
      return callError{
          failure("unknown", "tools_unavailable", fmt::format("the tool gateway answered {}; the call may have run", status))};
    }
    if (status >= 300) {
      return callError{failure("not_forwarded", "tools_unavailable", fmt::format("the tool gateway answered {}", status))};
    }
    if (gotSession) {
      if (auto s = resp->Header.Find("Mcp-Session-Id")) *gotSession = *s;
    }
    if (notification || method == "initialize" || !decode) {
      (void)DiscardBody(*resp);
      return std::nullopt;
    }
    auto reply = ReadRPCReply(*resp, id);
    if (!reply) return transportFailure(ctx, reply.error());

    const auto notRPC = [] {
      return callError{failure("unknown", "bad_gateway_reply", "the tool gateway's answer is not JSON-RPC")};
    };
    auto v = json::Parse(*reply, maxGatewayReply);
    if (!v || !(v->is_object() || v->is_null())) return notRPC();
    std::optional<json::Value> result, error;
    if (v->is_object()) {
      json::Fields f(*v);
      f.Get("result", result).Get("error", error);
      if (f.Err()) return notRPC();
    }
    if (error && !error->is_null()) {
      int64_t code = 0;
      std::string message;
      json::Fields ef(*error);
      ef.Get("code", code).Get("message", message);
      if (ef.Err()) return notRPC();
      return callError{failure("not_forwarded", "tools_unavailable",
                               fmt::format("the tool gateway refused the request ({}): {}", code, message))};
    }
    const bool present = v->is_object() && json::Member(*v, "result") != nullptr;
    if (!present || (*decode)(result ? *result : json::Value()))
      return callError{failure("unknown", "bad_gateway_reply", "the tool gateway's result has an unexpected shape")};
    return std::nullopt;
  }

  // The MCP handshake, once per session; concurrent first calls wait for it.
  std::optional<callError> ensureSession(const base::Context& ctx) {
    for (;;) {
      std::shared_ptr<Flight> wait;
      uint64_t gen = 0;
      {
        std::lock_guard lk(mu);
        if (initialized) return std::nullopt;
        if (handshake) {
          wait = handshake;
        } else {
          handshake = std::make_shared<Flight>();
          gen = generation;
        }
      }
      if (wait) {
        if (!waitFlight(ctx, *wait)) return callError{failure("not_forwarded", "canceled", msgCanceled)};
        continue;  // done, failed or forgotten meanwhile: look again
      }

      std::string session;
      json::Value params = json::Value::object();
      params["protocolVersion"] = std::string(mcpProtocolVersion);
      params["capabilities"] = json::Value::object();
      params["clientInfo"] = json::Value{{"name", "qev-executor-sdk"}, {"version", "0"}};
      std::optional<callError> err = rpc(ctx, "initialize", params, nullptr, "", false, &session);
      if (!err) err = rpc(ctx, "notifications/initialized", std::nullopt, nullptr, session, true, nullptr);
      if (err) {
        // Nothing can have run during the handshake.
        err->Result.Outcome = "not_forwarded";
        err->Result.IsError = true;
      }
      std::shared_ptr<Flight> f;
      bool redo = false;
      {
        std::lock_guard lk(mu);
        if (!err) {
          if (generation == gen) {
            mcpSession = session;
            initialized = true;
          } else {
            redo = true;  // the endpoint or credential changed under us
          }
        }
        f = std::move(handshake);
      }
      f->done.Close();
      if (err) return err;
      if (!redo) return std::nullopt;
    }
  }

  // One attempt; the flag tells whether the request may have left.
  std::pair<RouteResult, bool> attempt(const base::Context& ctx, const RouteCall& call, const std::string& key) {
    prepare(ctx);
    if (auto err = ensureSession(ctx)) return {std::move(err->Result), false};

    json::Value meta = json::Value::object();
    meta[std::string(metaIdempotencyKey)] = key;
    std::string approval = call.ApprovalID;
    if (approval.empty() && approvalFor) approval = approvalFor(call.ID);
    if (!approval.empty()) meta[std::string(metaApproval)] = approval;
    if (!call.ToolUseID.empty()) meta[std::string(metaToolUseID)] = call.ToolUseID;
    if (syncWait > base::Duration::zero())
      meta[std::string(metaSyncWait)] = std::chrono::duration_cast<std::chrono::milliseconds>(syncWait).count();
    json::Value args = json::Value::object();
    for (const auto& [k, v] : call.Input) args[k] = v;
    json::Value params = json::Value::object();
    params["name"] = call.Name;
    params["arguments"] = std::move(args);
    params["_meta"] = std::move(meta);

    std::string session;
    {
      std::lock_guard lk(mu);
      session = mcpSession;
    }
    toolsCallResult res;
    ResultDecoder decode = [&res](const json::Value& v) { return decodeToolsCallResult(v, res); };
    if (auto err = rpc(ctx, "tools/call", params, &decode, session, true, nullptr)) {
      return {std::move(err->Result), !err->dial};
    }

    RouteResult r;
    r.Outcome = res.Outcome;
    r.Code = res.ErrorCode;
    r.IsError = res.IsError;
    r.Replayed = res.Replayed;
    r.Background = res.Background;
    for (const auto& b : res.Content) {
      if (b.Type == "text" && !b.Text.empty()) {
        if (!r.Text.empty()) r.Text.push_back('\n');
        r.Text += b.Text;
      } else if (b.Type == "image" && !b.Data.empty() && !res.Replayed) {
        r.Images.push_back(ContentBlock{.Type = "image", .Data = b.Data, .MimeType = b.MimeType});
      }
    }
    if (r.Outcome == "executed" || r.Outcome == "not_forwarded" || r.Outcome == "unknown") {
      if (r.Outcome != "executed") r.IsError = true;
      if (!r.Code.empty() && !r.Text.starts_with(r.Code + ":")) r.Text = r.Code + ": " + r.Text;
    } else {
      r = failure("unknown", "bad_gateway_reply", "the tool gateway's answer carries no outcome");
    }
    return {std::move(r), true};
  }
};

PlatformToolRoute::PlatformToolRoute(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PlatformToolRoute::~PlatformToolRoute() = default;

std::string PlatformToolRoute::String() const { return "PlatformToolRoute{" + impl_->cred.endpoint() + "}"; }
std::string PlatformToolRoute::CredentialString() const { return "toolsCredential"; }

std::ostream& operator<<(std::ostream& os, const PlatformToolRoute& r) { return os << r.String(); }

std::shared_ptr<PlatformToolRoute> newPlatformToolRoute(PlatformToolRouteOptions opts) {
  base::Clock& clock = opts.Clock ? *opts.Clock : base::RealClock();
  std::shared_ptr<base::http::Transport> http = opts.HTTPClient;
  base::Error httpErr;
  if (!http) {
    auto t = base::http::NewCurlTransport();
    if (t) {
      http = *t;
    } else {
      httpErr = t.error();
    }
  }
  auto impl = std::make_unique<PlatformToolRoute::Impl>(std::move(opts), clock, std::move(http));
  impl->httpErr = httpErr;
  return std::make_shared<PlatformToolRoute>(std::move(impl));
}

base::Result<std::shared_ptr<PlatformToolRoute>> NewPlatformToolRoute(PlatformToolRouteOptions opts) {
  if (opts.Endpoint.empty() || opts.Token.empty() || opts.SessionID.empty() || opts.TurnID.empty())
    return base::New("qevexecutor: PlatformToolRouteOptions.Endpoint, Token, SessionID and TurnID are required");
  // Stricter than any http(s) URL: the token may cross the network only encrypted.
  if (!SecureEndpoint(opts.Endpoint))
    return base::New("qevexecutor: PlatformToolRouteOptions.Endpoint must be an http(s) URL");
  return newPlatformToolRoute(std::move(opts));
}

RouteResult PlatformToolRoute::Call(const base::Context& ctx, const RouteCall& call) {
  if (call.ID.empty() || call.Name.empty()) {
    return failure("not_forwarded", "invalid_tool_input",
                   "a tool call needs an ID (its idempotency identity) and a Name");
  }
  if (call.Name == "computer_action" && !BrowserRouteInput(call.Input).second.empty()) {
    return failure("not_forwarded", "browser_existing_profile_unavailable",
                   "Your signed-in Chrome is available only to an admitted agent on this computer.");
  }
  Impl& im = *impl_;
  const std::string key = platformIdempotencyKey(im.sessionID, im.turnID, call.ID);
  const base::TimePoint deadline = im.clock.Now() + platformRetryWindow;
  base::Backoff pause({.Base = platformRetryBase, .Max = platformRetryMax, .Clock = &im.clock});
  bool renewed = false;
  std::optional<RouteResult> first;
  for (;;) {
    auto [r, sent] = im.attempt(ctx, call, key);
    if (r.Code == "stale_turn" && !renewed) {
      base::Error err = im.renew(ctx);
      if (!err) {
        renewed = true;
        continue;
      }
      if (base::Is(err, ErrNotConnected) && im.clock.Now() + pause.Next() < deadline) {
        if (!pause.Wait(ctx)) {
          if (first) return failure("unknown", "canceled", msgCanceled);
          return r;
        }
        continue;
      }
      renewed = true;
    }
    if (!first && !sent) return r;  // it never left this computer
    bool repeat = r.Code == "transport_error" || r.Code == "in_progress" ||
                  (r.Code == "tools_unavailable" && r.Outcome == "unknown") || (first && !sent);
    if (!repeat) return r;
    if (!first) first = r;
    if (!(im.clock.Now() + pause.Next() < deadline)) return *first;
    if (!pause.Wait(ctx)) return failure("unknown", "canceled", msgCanceled);
  }
}

}  // namespace qevexecutor
