#include "bridge/bridge.h"
#include "cli/commands.h"
#include "cli/helpers.h"
#include "platform/memory.h"
#include "platform/stream.h"
#include "platform/thread.h"

namespace zindle::cli {

namespace {

std::unique_ptr<Command> newMcpServeCmd(Globals& g) {
  auto cmd = std::make_unique<Command>(
      "serve", "Run the stdio MCP bridge (launched by the MCP host, not by people).",
      "Run the stdio MCP bridge. MCP hosts launch it as `zindle --env <env> mcp serve`.\n"
      "It relays tools, prompts, resources and completions to Zindle with the\n"
      "credentials of the selected env, or ZINDLE_API_KEY when set.");
  cmd->args = NoArgs();
  cmd->run = [&g](Command&, const std::vector<std::string>&) {
    // Standard output belongs to the protocol: nothing but response lines
    // may reach it, so the bridge writes to the raw stream, never through
    // render. A host that stops reading must not end the bridge by a
    // signal: the write fails and the bridge runs on until its input ends.
    platform::IgnoreBrokenPipe();
    platform::TuneAllocator(bridge::kAllocatorTuning);
    platform::WidenStdioPipes(bridge::kPipeBuffer);
    bridge::Serve(g.env, stdinReader(), platform::StdoutWriter());
  };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newMcpCmd(Globals& g) {
  auto cmd = std::make_unique<Command>(
      "mcp", "MCP integration: wire MCP hosts and run the bridge they launch.");
  cmd->args = NoArgs();
  cmd->Add(newMcpInstallCmd(g));
  cmd->Add(newMcpUninstallCmd(g));
  cmd->Add(newMcpServeCmd(g));
  return cmd;
}

}  // namespace zindle::cli
