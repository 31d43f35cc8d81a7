#include "cmd/ostrel/folder.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "base/fs.h"
#include "base/rpc_codes.h"
#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/consent.h"
#include "cmd/ostrel/display.h"
#include "cmd/ostrel/tabwriter.h"
#include "cmd/ostrel/tree.h"
#include "internal/ipc/protocol.h"

namespace ostrel::cmd {

namespace {

namespace json = base::json;

// The argument as an absolute, cleaned path against the working folder.
base::Result<std::string> folderAbsPath(std::string_view arg) {
  if (arg.starts_with("/")) return base::fs::CleanPath(arg);
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return base::Errno(errno);
  return base::fs::CleanPath(std::string(cwd) + "/" + std::string(arg));
}

// Every symbolic link resolved; the path must exist.
base::Result<std::string> folderRealPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return base::Errno(errno);
  std::string out(r);
  ::free(r);
  return out;
}

bool folderHasPrefix(std::string_view path, std::string_view dir) {
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

bool isIdemKey(std::string_view s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

base::Result<std::vector<FolderView>> listFolders(const base::Context& ctx, RPCClient& c) {
  auto v = TRY(c.Call(ctx, "folders.list"));
  std::vector<FolderView> folders;
  json::Fields f(v);
  f.Get("folders", folders);
  TRY(f.Err());
  return folders;
}

// The parameters of folders.remove and the reference to show.
struct RemoveArgs {
  json::Value Params;
  std::string Shown;
};

base::Result<RemoveArgs> removeArgs(const base::Context& ctx, RPCClient& c, std::string_view arg) {
  if (arg.size() > 3 && arg.starts_with("lfd_")) return RemoveArgs{{{"ref", arg}}, std::string(arg)};
  auto abs = folderAbsPath(arg);
  if (!abs) return UsageErr("the path is not valid");
  std::string path = folderRealPath(*abs).value_or(*abs);
  auto folders = TRY(listFolders(ctx, c));
  std::vector<const FolderView*> matches;
  for (const auto& f : folders)
    if (f.Path == path) matches.push_back(&f);
  if (matches.size() == 1) {
    if (!matches[0]->Ref.empty()) return RemoveArgs{{{"ref", matches[0]->Ref}}, matches[0]->Ref};
    return RemoveArgs{{{"path", path}}, ""};
  }
  if (matches.size() > 1) {
    std::string refs;
    for (const auto* m : matches) {
      if (m->Ref.empty()) continue;
      if (!refs.empty()) refs += ", ";
      refs += m->Ref;
    }
    if (refs.empty()) return UsageErr("several registrations use this folder");
    return UsageErr("several registrations use this folder; remove one by its ref: " + Clean(refs));
  }
  if (isIdemKey(arg)) return RemoveArgs{{{"idem_key", arg}}, ""};
  return CodeErr(base::rpc::ipc::NotFound, "folder_not_found", "no registered folder has this path");
}

}  // namespace

base::Error DecodeJSON(const json::Value& v, FolderView& out) {
  json::Fields f(v);
  f.Get("ref", out.Ref)
      .Get("scope", out.Scope)
      .Get("project_id", out.ProjectID)
      .Get("employee_id", out.EmployeeID)
      .Get("task_id", out.TaskID)
      .Get("name", out.Name)
      .Get("path", out.Path)
      .Get("mode", out.Mode)
      .Get("trust", out.Trust)
      .Get("state", out.State)
      .Get("created_at", out.CreatedAt)
      .Get("space_id", out.SpaceID);
  return f.Err();
}

json::Value ToJSON(const FolderView& f) {
  json::Value v = {{"ref", f.Ref}, {"scope", f.Scope}};
  if (!f.ProjectID.empty()) v["project_id"] = f.ProjectID;
  if (!f.EmployeeID.empty()) v["employee_id"] = f.EmployeeID;
  if (!f.TaskID.empty()) v["task_id"] = f.TaskID;
  v["name"] = f.Name;
  if (!f.Path.empty()) v["path"] = f.Path;
  v["mode"] = f.Mode;
  v["trust"] = f.Trust;
  v["state"] = f.State;
  v["created_at"] = f.CreatedAt;
  if (!f.SpaceID.empty()) v["space_id"] = f.SpaceID;
  return v;
}

std::string purpose(const FolderView& f) {
  if (f.Scope == "task") return "task " + f.TaskID;
  if (f.Scope == "project") return "project " + f.ProjectID;
  return "employee " + f.EmployeeID;
}

std::string accessText(std::string_view mode) { return mode == "rw" ? "read and write" : "read only"; }

bool privacyProtected(std::string_view path, std::string_view home) {
  if (!home.empty()) {
    for (std::string_view sub : {"Desktop", "Documents", "Downloads", "Library/Mobile Documents"}) {
      std::string dir = std::string(home) + "/" + std::string(sub);
      if (folderHasPrefix(path, dir)) return true;
    }
  }
  return folderHasPrefix(path, "/Volumes");
}

std::string folderPrompt(std::string_view path, std::string_view scope, std::string_view id, bool protectedPlace) {
  std::string p = "\nLet Ostrel agents use this folder?\n\n";
  p += "  Name:     " + Clean(base::fs::SplitPath(path).second) + "\n";
  p += "  Path:     " + Clean(path) + "\n";
  p += "  Used for: " + (scope == "employee_default" ? "default folder of employee " : std::string("project ")) +
       Clean(id) + "\n";
  p += "  Access:   read and write. Agents can change and delete files in this folder,\n";
  p += "            except protected paths such as .git/hooks.\n\n";
  p += "What an agent reads is sent to the cloud AI as tool results. The full path is not uploaded.\n";
  if (protectedPlace) p += "This place is protected by the system's privacy controls; commands may be blocked by the system.\n";
  p += "\nType yes to continue: ";
  return p;
}

base::Error folderAddError(base::Error err) {
  const auto* e = base::As<ipc::Error>(err);
  if (!e || e->Data.Code != "folder_exists" || e->Data.Ref.empty()) return err;
  return CodeErr(e->Code, e->Data.Code, e->Message + " (" + Clean(e->Data.Ref) + ")");
}

std::string folderTable(const std::vector<FolderView>& folders) {
  TabWriter tw;
  tw.Write("REF\tNAME\tFOR\tACCESS\tTRUST\tSTATE\tPATH\n");
  std::string row;
  for (const auto& f : folders) {
    row.clear();
    for (const std::string& cell : {Dash(Clean(f.Ref)), Clean(f.Name), Clean(purpose(f)), Clean(f.Mode),
                                    Clean(f.Trust), Clean(f.State)}) {
      row += cell;
      row += '\t';
    }
    row += Dash(Clean(f.Path));
    row += '\n';
    tw.Write(row);
  }
  return tw.Flush();
}

base::Error RunFolderAdd(const base::Context& ctx, Env& e, std::string_view arg, const FolderAddFlags& flags) {
  std::string scope, id;
  if (!flags.Project.empty() && !flags.Employee.empty())
    return UsageErr("use either --project or --employee, not both");
  if (!flags.Project.empty()) {
    scope = "project";
    id = flags.Project;
  } else if (!flags.Employee.empty()) {
    scope = "employee_default";
    id = flags.Employee;
  } else {
    return UsageErr("one of --project or --employee is required");
  }
  auto abs = folderAbsPath(arg);
  if (!abs) return UsageErr("the path is not valid");
  auto path = folderRealPath(*abs);
  if (!path) return UsageErr("the folder does not exist");
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return UsageErr("the path is not a folder");

  auto tty = TRY(OpenTerminal(e, "adding a folder needs a terminal to confirm in"));
  Connected c;
  TRY(Connect(ctx, e, c));
  TRY(RequireTerminalClass(*c.Client));
  std::string home;
  if (e.App.Home)
    if (auto h = e.App.Home()) home = *h;
  TRY(AskConsent(tty, folderPrompt(*path, scope, id, privacyProtected(*path, home))));

  json::Value params = {{"path", *path}, {"mode", "rw"}, {"scope", scope}};
  params[scope == "project" ? "project_id" : "employee_id"] = id;
  auto v = c.Client->Call(ctx, "folders.add", params);
  if (!v) return folderAddError(v.error());
  FolderView f;
  TRY(json::Decode(*v, f));
  if (e.JSON) return PrintJSON(*e.Out, ToJSON(f));
  return Say(e, "Added {} ({}) for {}, {}.", Clean(f.Name), Clean(f.Ref), Clean(purpose(f)), accessText(f.Mode));
}

base::Error RunFolderList(const base::Context& ctx, Env& e) {
  Connected c;
  TRY(Connect(ctx, e, c));
  auto folders = TRY(listFolders(ctx, *c.Client));
  if (e.JSON) {
    json::Value list = json::Value::array();
    for (const auto& f : folders) list.push_back(ToJSON(f));
    return PrintJSON(*e.Out, json::Value{{"folders", std::move(list)}});
  }
  if (folders.empty()) return Say(e, "No folders yet. Add one with: ostrel folder add <path> --project prj_...");
  if (e.Out->Write(folderTable(folders))) return GeneralErr(kind::Internal, "cannot write the output");
  return {};
}

base::Error RunFolderRemove(const base::Context& ctx, Env& e, std::string_view arg) {
  Connected c;
  TRY(Connect(ctx, e, c));
  auto args = TRY(removeArgs(ctx, *c.Client, arg));
  auto v = TRY(c.Client->Call(ctx, "folders.remove", args.Params));
  bool unregistered = false;
  json::Fields f(v);
  f.Get("server_unregistered", unregistered);
  TRY(f.Err());
  if (e.JSON) return PrintJSON(*e.Out, json::Value{{"ref", args.Shown}, {"server_unregistered", unregistered}});
  if (args.Shown.empty())
    TRY(Say(e, "Removed the folder. Commands that are already running continue until they end."));
  else
    TRY(Say(e, "Removed {}. Commands that are already running continue until they end.", Clean(args.Shown)));
  if (!unregistered &&
      e.Err->Write("Note: the server could not be reached, so it still lists this folder. Local access is already "
                   "removed.\n"))
    return GeneralErr(kind::Internal, "cannot write the output");
  return {};
}

void AddFolderCommands(Tree& t) {
  CLI::App* folder = t.Group(t.Root(), "folder", "Choose which folders agents may use");
  auto flags = std::make_shared<FolderAddFlags>();
  // Accepted for scripts; the question is asked all the same.
  auto yes = std::make_shared<bool>(false);
  CLI::App* add = t.Command(*folder, "add", "Let agents use a folder (asks for confirmation in the terminal)", 1,
                            [flags, yes](const base::Context& ctx, Env& e, const Args& a) {
                              return RunFolderAdd(ctx, e, a[0], *flags);
                            });
  add->add_option("--project", flags->Project, "project id (prj_...)");
  add->add_option("--employee", flags->Employee, "employee id (emp_...): the employee's default folder");
  add->add_flag("--yes", *yes, "accepted for scripts; it does not skip the confirmation");
  add->footer(
      "Register a folder for a project (--project prj_...) or as an employee's default folder\n"
      "(--employee emp_...). Every folder is read and write. The command asks you to type yes in the\n"
      "terminal. --yes is accepted but does not skip that question.");
  t.Command(*folder, "list", "List the folders agents may use", 0,
            [](const base::Context& ctx, Env& e, const Args&) { return RunFolderList(ctx, e); });
  t.Command(*folder, "remove", "Stop agents from using a folder", 1,
            [](const base::Context& ctx, Env& e, const Args& a) { return RunFolderRemove(ctx, e, a[0]); });
}

}  // namespace ostrel::cmd
