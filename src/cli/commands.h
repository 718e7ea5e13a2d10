// Constructors of the top-level commands. Each takes the shared option
// record; the pre-run has filled its environment fields before any run
// handler executes.
#pragma once

#include <memory>

#include "cli/command.h"
#include "cli/root.h"

namespace zindle::cli {

std::unique_ptr<Command> newLoginCmd(Globals& g);
std::unique_ptr<Command> newLogoutCmd(Globals& g);
std::unique_ptr<Command> newRememberCmd(Globals& g);
std::unique_ptr<Command> newRecallCmd(Globals& g);
std::unique_ptr<Command> newAskCmd(Globals& g);
std::unique_ptr<Command> newLsCmd(Globals& g);
std::unique_ptr<Command> newShowCmd(Globals& g);
std::unique_ptr<Command> newForgetCmd(Globals& g);
// `namespaces` with its `summary` subcommand.
std::unique_ptr<Command> newNamespacesCmd(Globals& g);
std::unique_ptr<Command> newExportCmd(Globals& g);
std::unique_ptr<Command> newImportCmd(Globals& g);
std::unique_ptr<Command> newBrowseCmd(Globals& g);
std::unique_ptr<Command> newMcpCmd(Globals& g);
// `stats` with its `memories` subcommand.
std::unique_ptr<Command> newStatsCmd(Globals& g);
std::unique_ptr<Command> newWhoamiCmd(Globals& g);
std::unique_ptr<Command> newOrgsCmd(Globals& g);
std::unique_ptr<Command> newUseCmd(Globals& g);
// `keys` with create, rotate, approve, revoke, delete and list.
std::unique_ptr<Command> newKeysCmd(Globals& g);
std::unique_ptr<Command> newTelemetryCmd(Globals& g);
std::unique_ptr<Command> newConnectCmd(Globals& g);
// `mcp install` and `mcp uninstall` (connect.cpp).
std::unique_ptr<Command> newMcpInstallCmd(Globals& g);
std::unique_ptr<Command> newMcpUninstallCmd(Globals& g);
std::unique_ptr<Command> newDoctorCmd(Globals& g);
// `upgrade` needs none of the shared options.
std::unique_ptr<Command> newUpgradeCmd();

}  // namespace zindle::cli
