#include "cmd/ostrel/confirm.h"

#include <CLI/CLI.hpp>

#include "base/rpc_codes.h"
#include "base/text.h"
#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/consent.h"
#include "cmd/ostrel/display.h"
#include "cmd/ostrel/tabwriter.h"
#include "cmd/ostrel/tree.h"
#include "internal/ipc/protocol.h"

namespace ostrel::cmd {

namespace {

namespace json = base::json;

constexpr std::string_view kindNetwork = "network";
constexpr std::string_view kindPathAccess = "path_access";
constexpr std::string_view kindFolderTrust = "folder_trust";
constexpr std::string_view kindFileWrite = "file_write";
constexpr std::string_view kindFolderRead = "folder_read";
constexpr std::string_view kindBrowserProfile = "browser_profile";

bool confirmIDChars(std::string_view s, std::string_view set) { return s.find_first_not_of(set) == std::string_view::npos; }

base::Error decodeConfirmTime(const json::Value& v, std::string_view key, base::TimePoint& out) {
  std::string text;
  json::Fields f(v);
  f.Get(key, text);
  TRY(f.Err());
  if (text.empty()) return {};
  out = TRY(base::ParseRFC3339(text));
  return {};
}

base::Result<std::vector<ConfirmItem>> pendingItems(const base::Context& ctx, RPCClient& c) {
  auto v = TRY(c.Call(ctx, "confirm.pending"));
  std::vector<ConfirmItem> items;
  json::Fields f(v);
  f.Get("pending", items);
  TRY(f.Err());
  return items;
}

base::Error printConfirmList(Env& e, const std::vector<ConfirmItem>& items) {
  json::Value list = json::Value::array();
  for (const auto& it : items) list.push_back(ToJSON(it));
  return PrintJSON(*e.Out, json::Value{{"pending", std::move(list)}});
}

base::Error printConfirmResult(Env& e, std::string_view id, std::string_view decision) {
  return PrintJSON(*e.Out, json::Value{{"id", id}, {"decision", decision}});
}

base::Error resolveConfirm(const base::Context& ctx, RPCClient& c, json::Value params) {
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
  TRY(decodeConfirmTime(v, "created_at", out.CreatedAt));
  TRY(decodeConfirmTime(v, "expires_at", out.ExpiresAt));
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
  return id.size() == 20 && id.starts_with("cfm_") && confirmIDChars(id.substr(4), "0123456789abcdef");
}

bool checkConfirmID(std::string_view id) {
  bool gate = id.size() == 30 && id.starts_with("cfm_") && confirmIDChars(id.substr(4), "abcdefghijklmnopqrstuvwxyz234567");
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
  std::string folder = Clean(it.FolderName);
  if (!it.FolderRef.empty() && it.FolderRef != it.FolderName) folder += " (" + Clean(it.FolderRef) + ")";
  std::string p = "\nAllow this request from a task?\n\n";
  p += "  ID:       " + Clean(it.ID) + "\n";
  p += "  Type:     " + Clean(it.Kind) + "\n";
  p += "  Session:  " + Dash(Clean(it.SessionID)) + "\n";
  p += "  Folder:   " + Dash(folder) + "\n";
  if (it.Kind == kindNetwork) {
    p += "  Reason:   " + Clean(it.Reason) + "\n";
  } else {
    p += "  Asks to:  " + Clean(it.Reason) + "\n";
    if (!it.Target.empty()) p += "  Path:     " + Clean(it.Target) + "\n";
  }
  if (!it.WriteScope.empty()) p += "  Scope:    " + Clean(it.WriteScope) + "\n";
  p += "  Asked:    " + Stamp(it.CreatedAt) + "\n";
  if (it.ExpiresAt != base::ZeroTime) p += "  Expires:  " + Stamp(it.ExpiresAt) + "\n";
  p += "  Allows:   " + allowsText(it.Kind, decision) + "\n";
  p += "\nType yes to allow: ";
  return p;
}

std::string confirmTable(const std::vector<ConfirmItem>& items) {
  TabWriter tw;
  tw.Write("ID\tTYPE\tSESSION\tFOLDER\tREQUEST\tASKED\tEXPIRES\n");
  for (const auto& it : items) {
    tw.Write(Clean(it.ID) + "\t" + Clean(it.Kind) + "\t" + Dash(Clean(it.SessionID)) + "\t" +
             Dash(Clean(it.FolderName)) + "\t" + Clean(requestText(it)) + "\t" + Stamp(it.CreatedAt) + "\t" +
             Dash(Stamp(it.ExpiresAt)) + "\n");
  }
  return tw.Flush();
}

base::Error RunConfirmList(const base::Context& ctx, Env& e) {
  Connected c;
  TRY(Connect(ctx, e, c));
  auto items = TRY(pendingItems(ctx, *c.Client));
  if (e.JSON) return printConfirmList(e, items);
  if (items.empty()) return Say(e, "No requests are waiting.");
  if (e.Out->Write(confirmTable(items))) return GeneralErr(kind::Internal, "cannot write the output");
  return {};
}

base::Error RunConfirmAllow(const base::Context& ctx, Env& e, std::string_view id, bool always) {
  if (!checkConfirmID(id)) return UsageErr("the id is not valid; see: ostrel confirm list");
  if (always && !hubConfirmID(id)) return UsageErr("--always is only for network requests");
  auto tty = TRY(OpenTerminal(e, "allowing a request needs a terminal to confirm in"));
  Connected c;
  TRY(Connect(ctx, e, c));
  TRY(RequireTerminalClass(*c.Client));
  auto items = TRY(pendingItems(ctx, *c.Client));
  const ConfirmItem* item = nullptr;
  for (const auto& it : items) {
    if (it.ID == id) {
      item = &it;
      break;
    }
  }
  if (!item) return CodeErr(base::rpc::ipc::NotFound, "not_found", "no pending confirmation");

  // The hub's one-time approvals take "allow_once"; a refused folder read and
  // the browser consent can be approved only in the desktop app.
  std::string_view word = DecisionAllow;
  if (item->Kind == kindNetwork) {
    word = always ? DecisionAllowProject : DecisionAllowTask;
  } else if (always) {
    return UsageErr("--always is only for network requests");
  } else if (item->Kind == kindFileWrite) {
    word = DecisionAllowOnce;
  } else if (item->Kind == kindFolderRead || item->Kind == kindBrowserProfile) {
    return CodeErr(base::rpc::ipc::Forbidden, "desktop_required",
                   fmt::format("only the Ostrel desktop app can allow this request; to refuse it, run: "
                               "ostrel confirm deny {}",
                               id));
  }
  TRY(AskConsent(tty, allowPrompt(word, *item)));

  json::Value params = {{"id", id}, {"decision", word}};
  if (word == DecisionAllowOnce && !item->WriteScope.empty()) params["write_scope"] = item->WriteScope;
  TRY(resolveConfirm(ctx, *c.Client, std::move(params)));
  if (e.JSON) return printConfirmResult(e, id, word);
  if (word == DecisionAllowTask) return Say(e, "Allowed {}: network for this task.", id);
  if (word == DecisionAllowProject) return Say(e, "Allowed {}: network for every task in this folder.", id);
  if (word == DecisionAllowOnce) return Say(e, "Allowed {}. The waiting step goes on now.", id);
  return Say(e, "Allowed {}. It applies when the task tries the same step again.", id);
}

base::Error RunConfirmDeny(const base::Context& ctx, Env& e, std::string_view id) {
  if (!checkConfirmID(id)) return UsageErr("the id is not valid; see: ostrel confirm list");
  Connected c;
  TRY(Connect(ctx, e, c));
  TRY(resolveConfirm(ctx, *c.Client, json::Value{{"id", id}, {"decision", DecisionDeny}}));
  if (e.JSON) return printConfirmResult(e, id, DecisionDeny);
  return Say(e, "Denied {}.", id);
}

void AddConfirmCommands(Tree& t) {
  CLI::App* confirm = t.Group(t.Root(), "confirm", "Answer the questions tasks ask this computer");
  t.Command(*confirm, "list", "List the questions waiting for an answer", 0,
            [](const base::Context& ctx, Env& e, const Args&) { return RunConfirmList(ctx, e); });
  auto always = std::make_shared<bool>(false);
  CLI::App* allow = t.Command(*confirm, "allow", "Allow one request (asks for confirmation in the terminal)", 1,
                              [always](const base::Context& ctx, Env& e, const Args& a) {
                                return RunConfirmAllow(ctx, e, a[0], *always);
                              });
  allow->add_flag("--always", *always, "network requests only: allow every task in this folder");
  allow->footer(
      "Allow one waiting request. The command shows the request and asks you to type yes\n"
      "in the terminal. For a network request, --always allows the network for every task\n"
      "in that folder; without it only the current task gets the network.");
  t.Command(*confirm, "deny", "Deny one request", 1,
            [](const base::Context& ctx, Env& e, const Args& a) { return RunConfirmDeny(ctx, e, a[0]); });
}

}  // namespace ostrel::cmd
