/*
 * Builds a command that does no more than print: a deprecation warning, the dashboard pages when a
 * dashboard is configured, and the terminal commands that read the vault instead. It returns
 * normally, so scripts that still call it do not fail.
 */
#include "cli/commands.h"
#include "render/render.h"
#include "util/strings.h"

namespace zindle::cli {

std::unique_ptr<Command> newBrowseCmd(Globals& g) {
  auto cmd = std::make_unique<Command>(
      "browse", "Deprecated: read your vault in the dashboard.",
      "Deprecated. Kept so the command points at the dashboard instead of failing.");
  cmd->args = NoArgs();
  cmd->run = [&g](Command&, const std::vector<std::string>&) {
    render::Warn("`zindle browse` is deprecated and no longer opens a terminal UI.");
    // A trailing slash goes first, or adding "/memories" would put two in a row. An empty result
    // means there is no dashboard to point at.
    const std::string dashboard = util::TrimRight(g.profile.DashboardURL, '/');
    if (!dashboard.empty()) {
      render::Echo("  Read your vault here:  " + dashboard + "/memories");
      render::Muted("  Namespaces and their timelines:  " + dashboard + "/namespaces");
    } else {
      render::Muted(
          "  No dashboard URL is configured for this environment — set ZINDLE_DASHBOARD_URL to "
          "point at yours.");
    }
    render::Echo("");
    render::Muted("From the terminal, these do not need a browser:");
    render::Muted("  zindle recall <query>     search the vault");
    render::Muted("  zindle ask <question>     an answer with its evidence");
    render::Muted("  zindle ls / show <id>     list, then read one in full");
  };
  return cmd;
}

}  // namespace zindle::cli
