#include "cmd/ostrel/net_request.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/ipc/protocol.h"

namespace ostrel::cli {

namespace {

namespace json = base::json;

constexpr std::string_view netOffMessage =
    "Network is off in this folder. The command that asks the person at this computer for it, and waits for the "
    "answer, is: ostrel net request --reason \"why you need the network\"";
constexpr std::string_view netSendFailed = "the network request could not be sent";
// A decision is one short JSON object; anything longer is not one.
constexpr size_t maxDecisionBytes = 4096;

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

base::Error printDecision(App& app, std::string_view word) {
  if (!app.JSON) return {};
  return printJSON(*app.Out, json::Value{{"decision", word}});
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
  if (session.empty() || session.size() > 128 || !isAlnum(session[0])) return false;
  for (char c : session)
    if (!isAlnum(c) && c != '_' && c != '.' && c != '-') return false;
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
  const std::string tmp = dir + "/" + id + ".req.tmp";
  auto f = TRY(base::fs::OpenNoFollow(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  TRY(f.Chmod(0600));
  TRY(f.WriteAll(body));
  TRY(f.Close());
  if (std::rename(tmp.c_str(), (dir + "/" + id + ".req").c_str()) != 0) return base::Errno(errno);
  return {};
}

std::string waitNetDecision(const base::Context& ctx, const std::string& dir, const std::string& id,
                            const NetRequestOptions& opts) {
  const std::string path = dir + "/" + id + ".decision";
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

base::Error RunNetRequest(const base::Context& ctx, App& app, std::string_view reason,
                          const NetRequestOptions& opts) {
  if (!validNetReason(reason)) return ipc::NewError(-32602, "invalid_params", "the reason is not valid", false);
  auto env = [&](const char* name) {
    const char* v = app.Getenv(name);
    return std::string(v ? v : "");
  };
  if (env("OSTREL_NETWORK") == "on") {
    say(app, "Network is already allowed for this task.");
    return printDecision(app, NetDecisionTask);
  }
  const std::string dir = env("OSTREL_NET_DIR");
  if (!netSessionOK(env("OSTREL_SESSION")) || !safeNetDir(dir))
    return ipc::NewError(-32602, "invalid_params", netOffMessage, false);
  auto id = newNetConfirmID();
  if (!id) return generalErr("internal", netSendFailed);
  if (base::Error err = writeNetRequest(dir, *id, reason)) return generalErr("internal", netSendFailed);
  say(app, "Waiting for approval on this computer (up to 10 minutes).");
  const std::string word = waitNetDecision(ctx, dir, *id, opts);
  if (word == NetDecisionTask) {
    say(app, "Network is allowed for this task.");
    return printDecision(app, word);
  }
  if (word == NetDecisionProject) {
    say(app, "Network is allowed for this folder.");
    return printDecision(app, word);
  }
  return ipc::NewError(-32001, "network_denied", "Network was not allowed.", false);
}

}  // namespace ostrel::cli
