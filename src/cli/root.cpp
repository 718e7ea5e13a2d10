/*
 * Assembles the whole command tree and runs one invocation of it. A table of constructors gives
 * the groups and their commands; help, completion and the hidden completion command are added
 * afterwards because they need the root itself. Execution parses the arguments, answers help and
 * version requests, checks the arguments, settles the global options and then calls the handler.
 * Errors thrown along that path are printed and turned into an exit status in one place.
 */
#include "cli/root.h"

#include <functional>
#include <set>

#include "api/api.h"
#include "cli/commands.h"
#include "cli/helpers.h"
#include "config/env.h"
#include "exits/exits.h"
#include "platform/fs.h"
#include "render/render.h"
#include "util/quote.h"
#include "util/strings.h"

namespace zindle::cli {

namespace {

using Constructor = std::function<std::unique_ptr<Command>(Globals&)>;

// Holds constructors rather than built commands, because building one needs the Globals that
// newRoot creates. The id ties each command to the heading its group has in the help.
struct GroupRow {
  const char* id;
  const char* title;
  std::vector<Constructor> commands;
};

// The top-level commands, in help order.
std::vector<GroupRow> groupTable() {
  return {
      {"start", "Getting started:", {newConnectCmd, newLoginCmd, newLogoutCmd, newDoctorCmd}},
      {"vault",
       "Your vault:",
       {newRememberCmd, newRecallCmd, newAskCmd, newLsCmd, newShowCmd, newForgetCmd,
        newNamespacesCmd, newExportCmd, newImportCmd, newStatsCmd, newBrowseCmd}},
      {"identity", "Identity:", {newWhoamiCmd, newOrgsCmd, newUseCmd, newKeysCmd}},
      {"integrations", "Integrations:", {newMcpCmd}},
      {"maintenance", "Maintenance:", {[](Globals&) { return newUpgradeCmd(); }, newTelemetryCmd}},
  };
}

// Settles output mode, colour, quiet and the environment before a command
// runs.
void preRun(Globals& g, Command& cmd) {
  std::string output = g.output;
  // The flag wins over ZINDLE_OUTPUT, which wins over "text". Both sources pass the same check
  // below, so a bad value in the variable is refused with the flag's message.
  if (output.empty()) output = platform::Getenv("ZINDLE_OUTPUT");
  if (output.empty()) output = "text";
  if (output != "text" && output != "json") {
    throw exits::New("invalid --output " + util::Quote(output) + " (choose: text, json)",
                     exits::kUsage);
  }
  render::Configure(g.noColor || !platform::Getenv("NO_COLOR").empty(), output == "json", g.quiet);
  try {
    // Handlers captured the Globals by reference, so setting env here, before the handler runs, is
    // what lets them see the chosen environment.
    g.env = config::ResolveEnv(g.envFlag);
  } catch (const Error& e) {
    throw exits::WrapAs(e, e.message(), exits::kFailure);
  }
  g.profile = config::EnvProfile(g.env);
  std::string label = cmd.CommandPath();
  // The root's name is dropped: "zindle mcp list" becomes "mcp list". The 7 is the length of
  // "zindle " with its space.
  if (util::StartsWith(label, "zindle ")) label.erase(0, 7);
  api::CommandLabel = label;
  api::Notify = [](const std::string& line) { render::Accent(line); };
}

std::unique_ptr<Command> newHelpCmd(Command& root) {
  auto cmd =
      std::make_unique<Command>("help [command]", "Help about any command",
                                "Help provides help for any command in the application.\n"
                                "Simply type zindle help [path to command] for full details.");
  cmd->run = [&root](Command&, const std::vector<std::string>& args) {
    // Starts at the root and goes down one level per word, so `help mcp serve` ends at serve, and
    // no words at all print the root's help. An unknown word at either level quotes the full topic
    // as typed.
    Command* target = &root;
    for (const auto& word : args) {
      Command* child = target->FindChild(word);
      if (child == nullptr) {
        throw exits::New("unknown help topic " + util::Quote(util::Join(args, " ")) +
                             ". Run `zindle --help` for the list of commands.",
                         exits::kUsage);
      }
      target = child;
    }
    render::Stdout().Write(target->Help());
  };
  return cmd;
}

std::unique_ptr<Command> newCompletionCmd(Command& root) {
  auto cmd = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for zindle for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.");
  struct Shell {
    const char* name;
    const char* how;
  };
  for (const Shell& s :
       {Shell{"bash", "source <(zindle completion bash)"},
        Shell{"zsh", "source <(zindle completion zsh)"},
        Shell{"fish", "zindle completion fish | source"},
        Shell{"powershell", "zindle completion powershell | Out-String | Invoke-Expression"}}) {
    auto sub = std::make_unique<Command>(
        s.name, std::string("Generate the autocompletion script for ") + s.name,
        std::string("Generate the autocompletion script for the ") + s.name +
            " shell.\n\nTo load completions in your current shell session:\n\n  " + s.how +
            "\n\nAdd that line to your shell's start-up file to load them in every session.");
    sub->args = NoArgs();
    // Copied into a string of its own for the lambda to capture, since `s` refers to an element
    // that is gone after the loop.
    std::string shell = s.name;
    sub->run = [&root, shell](Command&, const std::vector<std::string>&) {
      render::Stdout().Write(CompletionScript(root, shell));
    };
    cmd->Add(std::move(sub));
  }
  return cmd;
}

// The hidden command behind the completion scripts.
std::unique_ptr<Command> newCompleteCmd(Command& root) {
  auto cmd = std::make_unique<Command>("__complete", "List completions for the words given");
  // Besides its effect on listings, hidden makes Execute skip preRun. An invalid ZINDLE_OUTPUT or
  // environment therefore does not break completion at that step.
  cmd->hidden = true;
  cmd->rawArgs = true;
  cmd->run = [&root](Command&, const std::vector<std::string>& words) {
    std::string out;
    for (const auto& line : Complete(root, words)) out += line + "\n";
    render::Stdout().Write(out);
  };
  return cmd;
}

}  // namespace

// Commands keep references to the Globals and to the root command, so both live on the heap:
// returning the Root moves the pointers but leaves the objects where they are. The Root must
// outlive any use of its commands.
Root newRoot() {
  Root r;
  r.globals = std::make_unique<Globals>();
  Globals& g = *r.globals;
  r.cmd = std::make_unique<Command>("zindle", "Zindle — multi-tenant memory for AI agents.");
  Command& root = *r.cmd;
  root.version = kVersion;
  root.versionTemplate = "zindle, version {{.Version}}\n";

  root.PersistentStringFlag(&g.envFlag, "env", 0,
                            "Target environment: 'prod' (default), 'india' or 'local'. Overrides "
                            "ZINDLE_ENV. Each env keeps its own login.");
  root.PersistentBoolFlag(&g.noColor, "no-color", 0,
                          "Disable colour. The NO_COLOR environment variable does the same.");
  root.PersistentStringFlag(&g.output, "output", 0,
                            "text (default) for people, json for scripts and agents. Also "
                            "settable with ZINDLE_OUTPUT.");
  root.PersistentBoolFlag(
      &g.quiet, "quiet", 'q',
      "Drop confirmations and hints. Warnings, errors and requested data still print.");
  // OwnFlag's result is used without a check, so the flag has to be declared before its completion
  // values are attached.
  root.OwnFlag("env")->completeValues = [] {
    std::vector<std::string> names;
    for (const auto& [name, env] : config::Environments()) names.push_back(name);
    return names;
  };
  root.OwnFlag("output")->completeValues = [] { return std::vector<std::string>{"text", "json"}; };

  for (auto& row : groupTable()) {
    root.AddGroup(row.id, row.title);
    for (auto& make : row.commands) {
      auto cmd = make(g);
      // Set before the command is handed over, because `cmd` is empty after the move.
      cmd->groupID = row.id;
      root.Add(std::move(cmd));
    }
  }
  auto help = newHelpCmd(root);
  help->groupID = "maintenance";
  root.Add(std::move(help));
  auto completion = newCompletionCmd(root);
  completion->groupID = "maintenance";
  root.Add(std::move(completion));
  root.Add(newCompleteCmd(root));
  return r;
}

int Execute(const std::vector<std::string>& args) {
  Root r = newRoot();
  try {
    Invocation inv = Parse(*r.cmd, args);
    Command& cmd = *inv.cmd;
    // Help and version are answered before arguments are checked and before preRun, so they work
    // with missing arguments or a bad environment setting.
    if (inv.help) {
      render::Stdout().Write(cmd.Help());
      return exits::kOK;
    }
    if (inv.version) {
      std::string line = r.cmd->versionTemplate;
      // The 12 is the length of the placeholder {{.Version}}. The template must contain it:
      // without a match, find returns npos and replace throws.
      line.replace(line.find("{{.Version}}"), 12, r.cmd->version);
      render::Stdout().Write(line);
      return exits::kOK;
    }
    // A command that cannot run by itself shows its help, and that counts as success.
    if (!cmd.Runnable()) {
      render::Stdout().Write(cmd.Help());
      return exits::kOK;
    }
    // Arguments are checked before preRun, so a wrong count is reported ahead of a bad output mode
    // or environment.
    CheckArgs(cmd, cmd.args, inv.args);
    if (!cmd.hidden) preRun(*r.globals, cmd);
    cmd.run(cmd, inv.args);
    return exits::kOK;
  } catch (const Error& e) {
    const int status = exitStatus(e);
    // Messages quote service bodies ("… failed: 500 <body>"), which must
    // not reach the terminal as control sequences.
    render::Error(shownText(e.message()));
    return status;
  } catch (const std::exception& e) {
    // Only a programming fault or an exhausted allocator gets here.
    render::Error(e.what());
    return exits::kFailure;
  }
}

}  // namespace zindle::cli
