// The registration functions of the command areas; BuildTree (tree.cc) calls
// each with one line.
#pragma once

namespace CLI {
class App;
}

namespace ostrel::cmd {

class Tree;

// version.cc
void AddVersionCommand(Tree& t);
// service_run.cc: `service run`
void AddServiceRunCommand(Tree& t, CLI::App& service);
// desktop_status.cc: `service desktop-status`
void AddDesktopStatusCommand(Tree& t, CLI::App& service);
// net.cc: `net request`
void AddNetCommands(Tree& t);
// confirm.cc: `confirm list|allow|deny`
void AddConfirmCommands(Tree& t);
// computer_use.cc: `computer-use ...` and `remote-screen ...`
void AddComputerUseCommands(Tree& t);
// folder.cc: `folder add|list|remove`
void AddFolderCommands(Tree& t);

// doctor.cc: `doctor`
void AddDoctorCommand(Tree& t);
// manage.cc: `service disable`, `service restart`, `permissions`, `diagnose`
void AddManageCommands(Tree& t, CLI::App& service);
// logs.cc: `logs`
void AddLogsCommand(Tree& t);
// pair.cc: `service pair`, `service unpair`
void AddPairCommands(Tree& t, CLI::App& service);
// service_control.cc: `service status`, `service enable`, `service stop`, `service full-access`
void AddServiceControlCommands(Tree& t, CLI::App& service);
// update.cc: `service update`
void AddUpdateCommand(Tree& t, CLI::App& service);
// uninstall.cc: `service uninstall`
void AddUninstallCommand(Tree& t, CLI::App& service);

}  // namespace ostrel::cmd
