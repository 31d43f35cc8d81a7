#include "cmd/ostrel/net.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <CLI/CLI.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/rpc_codes.h"
#include "base/text.h"
#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/tree.h"
#include "internal/ipc/protocol.h"

namespace ostrel::cmd {

namespace {

namespace json = base::json;

constexpr std::string_view netOffMessage =
    "Network is off in this folder. The command that asks the person at this computer for it, and waits for the "
    "answer, is: ostrel net request --reason \"why you need the network\"";
constexpr std::string_view netSendFailed = "the network request could not be sent";
// A decision is one short JSON object; anything longer is not one.
constexpr size_t maxDecisionBytes = 4096;

bool sessionIDChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

base::Error printDecision(Env& e, std::string_view word) {
  if (!e.JSON) return {};
  return PrintJSON(*e.Out, json::Value{{"decision", word}});
}

base::Error netDenied() {
  return CodeErr(base::rpc::ipc::Forbidden, "network_denied", "Network was not allowed.");
}

}  // namespace

bool validNetReason(std::string_view reason) {
  size_t n = 0;
  for (size_t i = 0; i < reason.size(); ++n) {
    auto r = base::DecodeRune(reason, i);
    if (r.Rune < 0x20 || r.Rune == 0x7F) return false;
    i += r.Size;
  }
  return n >= 1 && n <= 500;
}

bool netSessionOK(std::string_view session) {
  if (session.empty() || session.size() > 128 || !sessionIDChar(session[0])) return false;
  for (char c : session)
    if (!sessionIDChar(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

bool safeNetDir(const std::string& dir) {
  if (dir.empty() || dir[0] != '/' || base::fs::CleanPath(dir) != dir) return false;
  struct stat st {};
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool netConfirmIDOK(std::string_view id) {
  if (id.size() != 20 || !id.starts_with("cfm_")) return false;
  for (char c : id.substr(4))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

base::Result<std::string> newNetConfirmID() {
  auto b = TRY(base::crypto::RandomBytes(8));
  return "cfm_" + base::HexEncode(base::ByteSpan(b.data(), b.size()));
}

base::Error writeNetRequest(const std::string& dir, const std::string& id, std::string_view reason) {
  std::string body;
  json::AppendString(body, reason);
  body = "{\"reason\":" + body + "}\n";
  // A short-lived request: renamed into place whole, and not synced.
  return base::fs::WriteFileAtomic(dir + "/" + id + ".req", body,
                                   {.TempPrefix = id + ".req.tmp-", .Mode = 0600, .Sync = false});
}

std::string waitNetDecision(const base::Context& ctx, const std::string& dir, const std::string& id,
                            const NetRequestOptions& opts) {
  const std::string path = dir + "/" + id + ".decision";
  // Steady time, as ctx.Sleep between the polls waits in it: the limit
  // bounds real waiting, whatever the wall clock does.
  const auto deadline = std::chrono::steady_clock::now() + opts.Wait;
  for (;;) {
    auto data = base::fs::ReadFileNoFollow(path, maxDecisionBytes);
    if (data || base::Is(data.error(), base::fs::ErrTooLarge)) {
      (void)std::remove(path.c_str());
      if (!data) return std::string(NetDecisionDeny);
      auto v = json::Parse(*data, maxDecisionBytes);
      std::string word;
      if (!v || !v->is_object()) return std::string(NetDecisionDeny);
      json::Fields f(*v);
      f.Get("decision", word);
      if (f.Err()) return std::string(NetDecisionDeny);
      return word;
    }
    if (ctx.Done() || std::chrono::steady_clock::now() > deadline) return std::string(NetDecisionDeny);
    if (!ctx.Sleep(opts.Poll)) return std::string(NetDecisionDeny);
  }
}

base::Error RunNetRequest(const base::Context& ctx, Env& e, std::string_view reason, const NetRequestOptions& opts) {
  if (!validNetReason(reason)) return CodeErr(base::rpc::InvalidParams, "invalid_params", "the reason is not valid");
  auto env = [&](const char* name) {
    const char* v = opts.Getenv ? opts.Getenv(name) : std::getenv(name);
    return std::string(v ? v : "");
  };
  if (env("OSTREL_NETWORK") == "on") {
    TRY(Say(e, "Network is already allowed for this task."));
    return printDecision(e, NetDecisionTask);
  }
  const std::string dir = env("OSTREL_NET_DIR");
  if (!netSessionOK(env("OSTREL_SESSION")) || !safeNetDir(dir))
    return CodeErr(base::rpc::InvalidParams, "invalid_params", std::string(netOffMessage));
  auto id = newNetConfirmID();
  if (!id) return GeneralErr(kind::Internal, std::string(netSendFailed));
  if (base::Error err = writeNetRequest(dir, *id, reason)) return GeneralErr(kind::Internal, std::string(netSendFailed));
  TRY(Say(e, "Waiting for approval on this computer (up to 10 minutes)."));
  const std::string word = waitNetDecision(ctx, dir, *id, opts);
  if (word == NetDecisionTask) {
    TRY(Say(e, "Network is allowed for this task."));
    return printDecision(e, word);
  }
  if (word == NetDecisionProject) {
    TRY(Say(e, "Network is allowed for this folder."));
    return printDecision(e, word);
  }
  return netDenied();
}

void AddNetCommands(Tree& t) {
  CLI::App* net = t.Group(t.Root(), "net", "Network access for a sandboxed task");
  auto reason = std::make_shared<std::string>();
  CLI::App* c = t.Command(*net, "request", "Ask this computer to allow network access for the current task", 0,
                          [reason](const base::Context& ctx, Env& e, const Args&) {
                            return RunNetRequest(ctx, e, *reason);
                          });
  c->add_option("--reason", *reason, "why this task needs the network")->required();
  c->footer(
      "Ask the person at this computer to allow outbound network access.\n"
      "Run it from inside a task. The command waits up to 10 minutes.\n"
      "A request from outside a task is refused.");
}

}  // namespace ostrel::cmd
