/*
 * Builds the `logout` command, which removes the selected environment's stored credentials and
 * treats having none as a normal outcome, not an error.
 */
#include "cli/commands.h"
#include "config/credentials.h"
#include "render/render.h"

namespace zindle::cli {

std::unique_ptr<Command> newLogoutCmd(Globals& g) {
  auto cmd = std::make_unique<Command>(
      "logout", "Delete the cached credentials for the selected environment.");
  cmd->args = NoArgs();
  // `g` is held by reference, so `g.env` is read when the command runs; `g` must outlive the
  // command.
  cmd->run = [&g](Command&, const std::vector<std::string>&) {
    const std::string path = config::CredentialsPath(g.env);
    if (!config::RemoveCredentials(g.env)) {
      render::Echo("(no credentials file present for env '" + g.env + "')");
      return;
    }
    render::Echo("✓ Removed " + path);
  };
  return cmd;
}

}  // namespace zindle::cli
