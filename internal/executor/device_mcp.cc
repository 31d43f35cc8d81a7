// The device MCP tools on the executor client: local_mcp_list lists the
// tools of every server the person granted to the session's employee,
// local_mcp_call calls one of them. Each request starts the stdio servers
// it needs through the runner's start step (recorded as "local_mcp",
// reporting on the pid socket) and ends them before it answers; every watch
// it sets (the grant, the running turn, the revocation) is gone by then.
#include <signal.h>

#include <algorithm>

#include "base/cleanup.h"
#include "base/json.h"
#include "internal/devicemcp/connection.h"
#include "internal/executor/runner.h"
#include "internal/executor/steps.h"
#include "internal/executor/turns.h"
#include "qev-executor-sdk/core/tool_slot.h"

namespace ostrel::executor {

namespace {

using qevexecutor::ToolOutput;

constexpr base::Duration deviceMCPLimit = std::chrono::seconds(45);
constexpr size_t maxDeviceMCPResult = 262144;

base::Result<ToolOutput> deviceMCPText(std::string text, bool isError) {
  return ToolOutput{.Content = {{.Type = "text", .Text = std::move(text)}}, .IsError = isError};
}

bool sameScope(const devicemcp::Scope& a, const devicemcp::Scope& b) { return a == b; }

}  // namespace

base::Result<ToolOutput> deviceMCPFailure(const base::Error& err) {
  if (base::Is(err, devicemcp::ErrCall)) {
    return ToolOutput{.Content = {{.Type = "text", .Text = devicemcp::ErrCall.message()}},
                      .IsError = true,
                      .Outcome = "failed"};
  }
  return qevexecutor::NewToolError({{.Type = "text", .Text = err.message()}});
}

bool deviceMCPServed(const Options& o) { return o.DeviceMCP && o.MCPPrincipal; }

void Runner::serveDeviceMCP(qevexecutor::Client& client) {
  using namespace qevexecutor;
  Client* c = &client;
  Handle<LocalMCPListInput>(client.Tools.LocalMCPList,
                            [this, c](const base::Context& ctx, const LocalMCPListInput& in, const ToolContext& tc) {
                              return deviceMCP(ctx, *c, tc, in.TurnID, in.RunID, nullptr);
                            });
  Handle<LocalMCPCallInput>(client.Tools.LocalMCPCall,
                            [this, c](const base::Context& ctx, const LocalMCPCallInput& in, const ToolContext& tc) {
                              return deviceMCP(ctx, *c, tc, in.TurnID, in.RunID, &in);
                            });
}

// What one tool request stands on once it is admitted: the context that
// bounds it, who asks and the servers they may reach.
struct Runner::DeviceMCPRequest {
  base::Context limited;
  std::string session, turnID, runID;
  MCPPrincipalInfo who;
  std::vector<devicemcp::Connection> conns;
  devicemcp::LaunchFunc launch;
};

base::Result<ToolOutput> Runner::deviceMCP(const base::Context& ctx, qevexecutor::Client& client,
                                           const qevexecutor::ToolContext& tc, const std::string& turnID,
                                           const std::string& runID, const qevexecutor::LocalMCPCallInput* call) {
  const std::string& session = tc.SessionID;
  const auto denied = [] { return deviceMCPFailure(devicemcp::ErrDenied); };
  if (session.empty() || turnID.empty() || runID.empty()) return denied();
  if (!AllowsMCP(opts_.Turns.get(), session, turnID)) return denied();
  if (stopping_.load()) return denied();
  if (platformSessionActive(client, session)) return denied();
  auto gate = beginSessionCall(ctx, session);
  if (!gate) return denied();
  base::Cleanup release([fn = gate->Release] { fn(); });

  auto [work, cancelWork] = base::WithCancel(gate->Ctx);
  base::Registration turnWatch;
  base::Cleanup stopTurnWatch([&turnWatch] { turnWatch.Stop(); });
  if (auto turn = RunningContext(opts_.Turns.get(), session))
    turnWatch = turn->OnDone([cancelWork] { cancelWork(); });
  auto [limited, cancelLimited] = base::WithTimeout(work, deviceMCPLimit);
  base::Cleanup cancels([cancelLimited, cancelWork] {
    cancelLimited();
    cancelWork();
  });

  auto principal = opts_.MCPPrincipal(limited, session, turnID, runID);
  if (!principal) return denied();
  DeviceMCPRequest req{.limited = limited, .session = session, .turnID = turnID, .runID = runID, .who = *principal};
  req.conns = opts_.DeviceMCP->Allowed(req.who.Scope, req.who.Employee);
  req.launch = mcpLaunch(session, req.who.Dir);
  if (!call) return listDeviceMCPTools(req);
  return callDeviceMCPTool(req, *call);
}

base::Result<ToolOutput> Runner::listDeviceMCPTools(const DeviceMCPRequest& req) {
  const auto denied = [] { return deviceMCPFailure(devicemcp::ErrDenied); };
  std::vector<devicemcp::Tool> tools;
  bool failed = false;
  for (const auto& conn : req.conns) {
    auto [one, cancelOne] = base::WithCancel(req.limited);
    base::Registration grantWatch = conn.Grant.OnDone([cancelOne] { cancelOne(); });
    base::Cleanup stopGrantWatch([&grantWatch] { grantWatch.Stop(); });
    if (conn.Grant.Done()) {
      cancelOne();
      return denied();
    }
    auto listed = devicemcp::List(*conn.Config, one, req.launch);
    const bool ended = conn.Grant.Done();
    grantWatch.Stop();
    cancelOne();
    if (!listed || ended) {
      failed = true;
      continue;
    }
    for (auto& t : *listed) {
      t.Server = conn.Server;
      t.Name = devicemcp::ModelName(t.Name);
      tools.push_back(std::move(t));
    }
  }
  if (tools.empty() && failed) return deviceMCPFailure(devicemcp::ErrConnect);
  auto still = opts_.DeviceMCP->Allowed(req.who.Scope, req.who.Employee);
  std::erase_if(tools, [&](const devicemcp::Tool& t) {
    return std::none_of(still.begin(), still.end(), [&](const devicemcp::Connection& c) { return c.Server == t.Server; });
  });
  if (!opts_.MCPPrincipal(req.limited, req.session, req.turnID, req.runID)) return denied();
  base::json::Value list = base::json::Value::array();
  for (const auto& t : tools) list.push_back(devicemcp::ToJSON(t));
  auto text = base::json::Encode(base::json::Value{{"tools", std::move(list)}});
  if (!text || text->size() > maxDeviceMCPResult) return deviceMCPFailure(devicemcp::ErrConnect);
  return deviceMCPText(std::move(*text), false);
}

base::Result<ToolOutput> Runner::callDeviceMCPTool(const DeviceMCPRequest& req,
                                                   const qevexecutor::LocalMCPCallInput& call) {
  const auto denied = [] { return deviceMCPFailure(devicemcp::ErrDenied); };
  auto conn = std::find_if(req.conns.begin(), req.conns.end(),
                           [&](const devicemcp::Connection& c) { return c.Server == call.Server; });
  if (conn == req.conns.end()) return denied();
  auto [one, cancelOne] = base::WithCancel(req.limited);
  base::Registration grantWatch = conn->Grant.OnDone([cancelOne] { cancelOne(); });
  base::Cleanup stopGrantWatch([&grantWatch] { grantWatch.Stop(); });
  base::Cleanup cancelAtEnd([cancelOne] { cancelOne(); });
  if (conn->Grant.Done()) return denied();
  const base::Context grant = conn->Grant;
  auto authorize = [this, grant, session = req.session, turnID = req.turnID, runID = req.runID,
                    who = req.who](const base::Context& actx) -> base::Error {
    if (grant.Done() || !AllowsMCP(opts_.Turns.get(), session, turnID)) return devicemcp::ErrDenied;
    auto again = opts_.MCPPrincipal(actx, session, turnID, runID);
    if (!again || !sameScope(again->Scope, who.Scope) || again->Employee != who.Employee) return devicemcp::ErrDenied;
    return actx.Err();
  };
  const std::string& args = call.Arguments.bytes();
  auto result = devicemcp::Call(*conn->Config, one, req.launch, call.Tool, args, authorize);
  const bool grantEnded = conn->Grant.Done();
  grantWatch.Stop();
  if (!result) {
    const base::Error& err = result.error();
    if (base::Is(err, devicemcp::ErrDenied) || base::Is(err, devicemcp::ErrConfig)) return denied();
    if (base::Is(err, devicemcp::ErrConnect)) return deviceMCPFailure(devicemcp::ErrConnect);
    return deviceMCPFailure(devicemcp::ErrCall);
  }
  if (grantEnded || req.limited.Done() || !opts_.MCPPrincipal(req.limited, req.session, req.turnID, req.runID))
    return deviceMCPFailure(devicemcp::ErrCall);
  // The result goes out as the server wrote it; only its error flag is read.
  bool isError = false;
  auto parsed = base::json::Parse(*result, result->size());
  if (!parsed || !parsed->is_object()) return deviceMCPFailure(devicemcp::ErrCall);
  if (auto e = parsed->find("isError"); e != parsed->end() && e->is_boolean()) isError = e->get<bool>();
  if (result->size() > maxDeviceMCPResult) return deviceMCPFailure(devicemcp::ErrCall);
  return deviceMCPText(std::move(*result), isError);
}

devicemcp::LaunchFunc Runner::mcpLaunch(const std::string& sessionID, const std::string& dir) {
  return [this, sessionID, dir](const base::Context& ctx, std::vector<std::string> argv,
                                std::vector<std::string> env) -> base::Result<devicemcp::Launched> {
    if (stopping_.load() || opts_.NoCommands || !opts_.AdmitTool || !opts_.Prepare || !opts_.Store ||
        opts_.RunDir.empty())
      return devicemcp::ErrDenied;
    const std::string id = TRY(toolProcessID());
    qevexecutor::ProcessContext pc{.ProcessID = id, .AgentSessionID = sessionID};
    auto admitted = opts_.AdmitTool(ctx, pc, dir);
    if (!admitted) return devicemcp::ErrDenied;
    std::function<void()> cleanup = [] {};
    if (opts_.MCPProgram) {
      auto staged = opts_.MCPProgram(ctx, sessionID, argv);
      if (!staged) return devicemcp::ErrDenied;
      argv = std::move(staged->Argv);
      if (staged->Cleanup) cleanup = std::move(staged->Cleanup);
    }
    const bool mayFull = admittedFull(*admitted);
    LaunchInfo info{.Admitted = *admitted, .Cwd = dir, .Tool = "local_mcp"};
    auto spec = start(ctx, id, sessionID, std::move(info), argv, env, mayFull);
    if (!spec) {
      cleanup();
      return devicemcp::ErrDenied;
    }
    if (spec->Argv.empty()) {
      cleanup();
      return base::New("MCP launch unavailable");
    }
    auto launched = devicemcp::Command(ctx, spec->Argv, spec->Env.value_or(env), spec->Dir);
    auto cmd = launched.Cmd;
    auto kill = launched.Stop;
    launched.Stop = [this, cmd, kill, cleanup, id] {
      kill();
      cleanup();
      untrack(id);
      dropStarting(id);
      if (cmd->Process()) {
        auto done = cmd->Process()->TryWait();
        if (done && done->has_value()) reapOnce(base::Context::Background());
      }
    };
    return launched;
  };
}

}  // namespace ostrel::executor
