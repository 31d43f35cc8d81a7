// `ostrel logs --session <id>`: one agent session's lines of this computer's
// service logs, read from the files without asking the service.
#include <CLI/CLI.hpp>

#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/display.h"
#include "cmd/ostrel/tree.h"
#include "internal/obs/readers.h"

namespace ostrel::cmd {

namespace {

base::Error runLogs(const base::Context&, Env& e, const std::string& session, bool given) {
  if (!given) return UsageErr("--session is required: ostrel logs --session <id>");
  auto cfg = e.App.LoadConfig();
  if (!cfg) return ConfigInvalidErr(cfg.error());
  auto lines = obs::SessionLines(cfg->LogDir, session);
  if (!lines) {
    if (base::Is(lines.error(), obs::ErrSessionID)) return UsageErr("session id is not valid");
    return GeneralErr(kind::Internal, "cannot read the service log");
  }
  if (e.JSON) {
    base::json::Value v = base::json::Value::object();
    v["lines"] = base::json::Value::array();
    for (auto& l : *lines) v["lines"].push_back(std::move(l));
    return PrintJSON(*e.Out, v);
  }
  // A log line carries what tasks and peers wrote: cleaned for the terminal.
  std::string text;
  for (const auto& l : *lines) text += Clean(l) + "\n";
  if (!text.empty() && e.Out->Write(text)) return GeneralErr(kind::Internal, "cannot write the output");
  return {};
}

}  // namespace

void AddLogsCommand(Tree& t) {
  auto session = std::make_shared<std::string>();
  auto flag = std::make_shared<CLI::Option*>(nullptr);
  CLI::App* c = t.Command(t.Root(), "logs", "Show recent service log lines for one session", 0,
                          [session, flag](const base::Context& ctx, Env& e, const Args&) {
                            return runLogs(ctx, e, *session, *flag && (*flag)->count() > 0);
                          });
  *flag = c->add_option("--session", *session, "agent session id");
  c->footer(
      "Read this computer's service logs and print the lines for one session.\nAt most the last 200 matching lines "
      "are printed. The log directory is not shown.");
}

}  // namespace ostrel::cmd
