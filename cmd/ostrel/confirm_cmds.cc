#include "cmd/ostrel/confirm_cmds.h"

#include "base/rpc_codes.h"
#include "base/text.h"
#include "cmd/ostrel/consent.h"
#include "cmd/ostrel/tabwriter.h"
#include "internal/ipc/protocol.h"

namespace ostrel::cli {

namespace {

namespace json = base::json;

constexpr std::string_view kindNetwork = "network";
constexpr std::string_view kindPathAccess = "path_access";
constexpr std::string_view kindFolderTrust = "folder_trust";
constexpr std::string_view kindFileWrite = "file_write";
constexpr std::string_view kindFolderRead = "folder_read";
constexpr std::string_view kindBrowserProfile = "browser_profile";

bool allIn(std::string_view s, std::string_view set) { return s.find_first_not_of(set) == std::string_view::npos; }

base::Error decodeTime(const json::Value& v, std::string_view key, base::TimePoint& out) {
  std::string text;
  json::Fields f(v);
  f.Get(key, text);
  TRY(f.Err());
  if (text.empty()) return {};
  out = TRY(base::ParseRFC3339(text));
  return {};
}

base::Result<std::vector<ConfirmItem>> pending(const base::Context& ctx, ipc::Client& c) {
  auto v = TRY(c.Call(ctx, "confirm.pending"));
  std::vector<ConfirmItem> items;
  json::Fields f(v);
  f.Get("pending", items);
  TRY(f.Err());
  return items;
}

base::Error printList(App& app, const std::vector<ConfirmItem>& items) {
  json::Value list = json::Value::array();
  for (const auto& it : items) list.push_back(ToJSON(it));
  return printJSON(*app.Out, json::Value{{"pending", std::move(list)}});
}

base::Error printResult(App& app, std::string_view id, std::string_view decision) {
  return printJSON(*app.Out, json::Value{{"id", id}, {"decision", decision}});
}

base::Error resolve(const base::Context& ctx, ipc::Client& c, json::Value params) {
  auto r = c.Call(ctx, "confirm.resolve", params);
  if (!r) return r.error();
  return {};
}

}  // namespace

base::Error DecodeJSON(const json::Value& v, ConfirmItem& out) {
  json::Fields f(v);
  f.Get("id", out.ID)
      .Get("kind", out.Kind)
      .Get("session_id", out.SessionID)
      .Get("folder_ref", out.FolderRef)
      .Get("folder_name", out.FolderName)
      .Get("reason", out.Reason)
      .Get("op", out.Op)
      .Get("cause", out.Cause)
      .Get("target", out.Target)
      .Get("write_scope", out.WriteScope);
  TRY(f.Err());
  TRY(decodeTime(v, "created_at", out.CreatedAt));
  TRY(decodeTime(v, "expires_at", out.ExpiresAt));
  return {};
}

json::Value ToJSON(const ConfirmItem& it) {
  json::Value v = {{"id", it.ID},
                   {"kind", it.Kind},
                   {"session_id", it.SessionID},
                   {"folder_ref", it.FolderRef},
                   {"folder_name", it.FolderName},
                   {"reason", it.Reason},
                   {"created_at", base::FormatRFC3339Nano(it.CreatedAt)}};
  if (it.ExpiresAt != base::ZeroTime) v["expires_at"] = base::FormatRFC3339Nano(it.ExpiresAt);
  if (!it.Op.empty()) v["op"] = it.Op;
  if (!it.Cause.empty()) v["cause"] = it.Cause;
  if (!it.Target.empty()) v["target"] = it.Target;
  if (!it.WriteScope.empty()) v["write_scope"] = it.WriteScope;
  return v;
}

bool hubConfirmID(std::string_view id) {
  return id.size() == 20 && id.starts_with("cfm_") && allIn(id.substr(4), "0123456789abcdef");
}

bool checkConfirmID(std::string_view id) {
  bool gate = id.size() == 30 && id.starts_with("cfm_") && allIn(id.substr(4), "abcdefghijklmnopqrstuvwxyz234567");
  return gate || hubConfirmID(id);
}

std::string requestText(const ConfirmItem& it) {
  if (it.Kind == kindPathAccess && !it.Target.empty()) return it.Reason + ": " + it.Target;
  if (it.Kind == kindNetwork) return "Network: " + it.Reason;
  return it.Reason;
}

std::string allowsText(std::string_view kind, std::string_view decision) {
  if (decision == DecisionAllowTask) return "network for this task only";
  if (decision == DecisionAllowProject) return "network for every task in this folder, until it is revoked";
  if (decision == DecisionAllowOnce) return "this step once; the waiting step goes on now";
  if (kind == kindFolderTrust) return "commands in this folder from now on (the folder becomes trusted)";
  return "this step once, when the task tries it again";
}

std::string allowPrompt(std::string_view decision, const ConfirmItem& it) {
  std::string folder = clean(it.FolderName);
  if (!it.FolderRef.empty() && it.FolderRef != it.FolderName) folder += " (" + clean(it.FolderRef) + ")";
  std::string p = "\nAllow this request from a task?\n\n";
  p += "  ID:       " + clean(it.ID) + "\n";
  p += "  Type:     " + clean(it.Kind) + "\n";
  p += "  Session:  " + dash(clean(it.SessionID)) + "\n";
  p += "  Folder:   " + dash(folder) + "\n";
  if (it.Kind == kindNetwork) {
    p += "  Reason:   " + clean(it.Reason) + "\n";
  } else {
    p += "  Asks to:  " + clean(it.Reason) + "\n";
    if (!it.Target.empty()) p += "  Path:     " + clean(it.Target) + "\n";
  }
  if (!it.WriteScope.empty()) p += "  Scope:    " + clean(it.WriteScope) + "\n";
  p += "  Asked:    " + stamp(it.CreatedAt) + "\n";
  if (it.ExpiresAt != base::ZeroTime) p += "  Expires:  " + stamp(it.ExpiresAt) + "\n";
  p += "  Allows:   " + allowsText(it.Kind, decision) + "\n";
  p += "\nType yes to allow: ";
  return p;
}

std::string confirmTable(const std::vector<ConfirmItem>& items) {
  TabWriter tw;
  tw.Write("ID\tTYPE\tSESSION\tFOLDER\tREQUEST\tASKED\tEXPIRES\n");
  for (const auto& it : items) {
    tw.Write(clean(it.ID) + "\t" + clean(it.Kind) + "\t" + dash(clean(it.SessionID)) + "\t" +
             dash(clean(it.FolderName)) + "\t" + clean(requestText(it)) + "\t" + stamp(it.CreatedAt) + "\t" +
             dash(stamp(it.ExpiresAt)) + "\n");
  }
  return tw.Flush();
}

base::Error RunConfirmList(const base::Context& ctx, App& app) {
  config::Config cfg;
  auto c = TRY(app.Connect(ctx, cfg));
  auto items = TRY(pending(ctx, *c));
  if (app.JSON) return printList(app, items);
  if (items.empty()) {
    say(app, "No requests are waiting.");
    return {};
  }
  *app.Out << confirmTable(items);
  app.Out->flush();
  if (!*app.Out) return generalErr("internal", "cannot write the output");
  return {};
}

base::Error RunConfirmAllow(const base::Context& ctx, App& app, std::string_view id, bool always) {
  if (!checkConfirmID(id)) return usageErr("the id is not valid; see: ostrel confirm list");
  if (always && !hubConfirmID(id)) return usageErr("--always is only for network requests");
  auto tty = TRY(openTerminal(app, "allowing a request needs a terminal to confirm in"));
  config::Config cfg;
  auto c = TRY(app.Connect(ctx, cfg));
  TRY(requireTerminalClass(*c));
  auto items = TRY(pending(ctx, *c));
  const ConfirmItem* item = nullptr;
  for (const auto& it : items) {
    if (it.ID == id) {
      item = &it;
      break;
    }
  }
  if (!item) return ipc::NewError(base::rpc::ipc::NotFound, "not_found", "no pending confirmation", false);

  // The hub's one-time approvals take "allow_once"; a refused folder read and
  // the browser consent can be approved only in the desktop app.
  std::string_view word = DecisionAllow;
  if (item->Kind == kindNetwork) {
    word = always ? DecisionAllowProject : DecisionAllowTask;
  } else if (always) {
    return usageErr("--always is only for network requests");
  } else if (item->Kind == kindFileWrite) {
    word = DecisionAllowOnce;
  } else if (item->Kind == kindFolderRead || item->Kind == kindBrowserProfile) {
    return ipc::NewError(base::rpc::ipc::Forbidden, "desktop_required",
                         fmt::format("only the Ostrel desktop app can allow this request; to refuse it, run: "
                                     "ostrel confirm deny {}",
                                     id),
                         false);
  }
  TRY(askConsent(tty, allowPrompt(word, *item)));

  json::Value params = {{"id", id}, {"decision", word}};
  if (word == DecisionAllowOnce && !item->WriteScope.empty()) params["write_scope"] = item->WriteScope;
  TRY(resolve(ctx, *c, std::move(params)));
  if (app.JSON) return printResult(app, id, word);
  if (word == DecisionAllowTask)
    say(app, "Allowed {}: network for this task.", id);
  else if (word == DecisionAllowProject)
    say(app, "Allowed {}: network for every task in this folder.", id);
  else if (word == DecisionAllowOnce)
    say(app, "Allowed {}. The waiting step goes on now.", id);
  else
    say(app, "Allowed {}. It applies when the task tries the same step again.", id);
  return {};
}

base::Error RunConfirmDeny(const base::Context& ctx, App& app, std::string_view id) {
  if (!checkConfirmID(id)) return usageErr("the id is not valid; see: ostrel confirm list");
  config::Config cfg;
  auto c = TRY(app.Connect(ctx, cfg));
  TRY(resolve(ctx, *c, json::Value{{"id", id}, {"decision", DecisionDeny}}));
  if (app.JSON) return printResult(app, id, DecisionDeny);
  say(app, "Denied {}.", id);
  return {};
}

}  // namespace ostrel::cli
