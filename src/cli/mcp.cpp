/*
 * Builds the `mcp` command tree: a parent with no handler of its own, and subcommands that relay
 * the bridge, list hosts and restore a host's config file. The constructors set up flags and store
 * a lambda that runs later, so what a handler needs is captured: the shared Globals by reference,
 * or parsed options through a shared pointer. Serving hands the process's input and output to the
 * bridge. Listing and restoring get their facts from the hosts layer and print through render,
 * with restore checking its options before it touches a file.
 */
#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "cli/closeapp.h"
#include "cli/commands.h"
#include "cli/connect.h"
#include "cli/helpers.h"
#include "exits/exits.h"
#include "hosts/changes.h"
#include "hosts/configfile.h"
#include "hosts/entries.h"
#include "hosts/hosts.h"
#include "platform/memory.h"
#include "platform/stream.h"
#include "platform/thread.h"
#include "render/render.h"
#include "util/strings.h"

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
    // g.env is read when the handler runs, not when the command is built, because the selected
    // environment is settled between those two moments.
    bridge::Serve(g.env, stdinReader(), platform::StdoutWriter());
  };
  return cmd;
}

// `mcp list`'s JSON form, one member per host in table order; see README.
nlohmann::json inventoryJSON(const std::vector<hosts::HostInventory>& all) {
  // Starts as an explicit array, so no hosts gives `[]`; a default json value would print as null.
  // The entries list below does the same for a host without entries.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& inv : all) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& e : inv.entries) {
      entries.push_back({{"name", e.name}, {"env", e.env}, {"launcher", e.launcher}});
    }
    list.push_back({{"host", inv.host},
                    {"installed", inv.installed},
                    {"file", inv.file},
                    {"exists", inv.exists},
                    {"readable", inv.readable},
                    {"problem", inv.readable ? nlohmann::json() : nlohmann::json(inv.problem)},
                    {"entries", entries}});
  }
  return {{"hosts", list}};
}

std::unique_ptr<Command> newMcpListCmd(Globals&) {
  auto cmd = std::make_unique<Command>(
      "list", "Show every MCP host: installed or not, its config file and zindle's entries.",
      "Show, for every supported MCP host, whether it is installed here, the config\n"
      "file it reads on this system, whether that file can be read, and the zindle\n"
      "entries in it (name, env and launcher), whatever their names. Reads only.");
  cmd->args = NoArgs();
  cmd->run = [](Command&, const std::vector<std::string>&) {
    std::vector<hosts::HostInventory> all;
    // Inventories are collected before the output mode is looked at, so the JSON and the table
    // describe the same data in the same order.
    for (const auto& h : hosts::Names()) all.push_back(hosts::Inventory(h));
    if (render::JSONMode()) {
      // Paths and entry names can hold bytes that are not valid UTF-8. The default error handler
      // makes dump throw on them; `replace` writes U+FFFD instead, so one odd name does not lose
      // the whole listing.
      render::JSON(
          inventoryJSON(all).dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
      return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& inv : all) {
      // The cell starts with a status word when there is something to say about the file, and
      // entries are appended after it. An unreadable file is tested first, so its problem is shown
      // rather than "no file". With a readable file and two entries the cell reads like "a (env
      // prod, x), b (env local, y)".
      std::string entries;
      if (!inv.readable) {
        entries = "unreadable: " + inv.problem;
      } else if (!inv.exists) {
        entries = "no file";
      } else if (inv.entries.empty()) {
        entries = "none";
      }
      for (const auto& e : inv.entries) {
        if (!entries.empty()) entries += ", ";
        entries += e.name + " (env " + e.env + ", " + e.launcher + ")";
      }
      rows.push_back({inv.host, inv.installed ? "yes" : "no", inv.file, entries});
    }
    render::Table("", {"HOST", "INSTALLED", "FILE", "ZINDLE ENTRIES"}, shownCells(std::move(rows)));
  };
  return cmd;
}

std::unique_ptr<Command> newMcpRestoreCmd(Globals&) {
  auto cmd = std::make_unique<Command>(
      "restore", "Put back a host's config file as it was before zindle last changed it.",
      "Put back the newest backup of a host's config file. zindle keeps the previous\n"
      "bytes of a host's file under ~/.zindle/backups/ before it first changes it in a\n"
      "run (the last 10 per file). The file is replaced atomically with the checks of\n"
      "every write, and the bytes it held are kept first, so a restore can be undone\n"
      "by another.\n"
      "\n"
      "`--list` shows the copies kept for the host, newest first, numbered from 1;\n"
      "`--from N` puts back the N-th newest instead (`--from 2` steps back past the\n"
      "last change), and `--from ID` the copy of that id.");
  cmd->args = NoArgs();
  struct Options {
    std::string host;
    std::string from;
    bool list = false;
    bool yes = false;
  };
  // The flags write into this struct through raw pointers while parsing, and the handler reads it
  // afterwards. The handler's shared pointer keeps it alive once this function has returned.
  auto opts = std::make_shared<Options>();
  cmd->StringFlag(&opts->host, "host", 0,
                  "The MCP host whose file to restore: " + util::Join(hosts::Names(), ", ") + ".");
  cmd->OwnFlag("host")->completeValues = [] { return hosts::Names(); };
  cmd->BoolFlag(&opts->list, "list", 0,
                "List the copies kept for the host, newest first, and restore nothing.");
  cmd->StringFlag(&opts->from, "from", 0,
                  "Restore this copy: N for the N-th newest (1, the default, is the newest), or "
                  "a copy's ID from --list.");
  cmd->BoolFlag(&opts->yes, "yes", 'y',
                "Quit and reopen Claude Desktop without asking when its config must change.");
  cmd->run = [opts](Command& self, const std::vector<std::string>&) {
    if (opts->host.empty()) throw exits::New("--host is required", exits::kUsage);
    validateHosts({opts->host});
    // Refused apart from the name check above, because a restore puts back the file of a single
    // host.
    if (opts->host == "all") throw exits::New("--host takes one host", exits::kUsage);
    // An empty value that was typed, as in `--from ""` with an unset shell variable, is an error.
    // Without this test it would look the same as leaving the flag out, which means the newest
    // copy.
    if (self.Changed("from") && opts->from.empty()) {
      throw exits::New("--from needs a copy's number or ID", exits::kUsage);
    }
    if (opts->list) {
      if (self.Changed("from")) {
        throw exits::New("--list and --from cannot be used together", exits::kUsage);
      }
      const auto copies = hosts::Backups(opts->host);
      if (copies.empty()) {
        render::Muted("No backup of " + opts->host + "'s config.");
        return;
      }
      std::vector<std::vector<std::string>> rows;
      for (std::size_t i = 0; i < copies.size(); ++i) {
        // Numbered from 1 so that the N shown here is the N that --from takes: copies[0] is row 1,
        // and `--from 2` names copies[1].
        rows.push_back({std::to_string(i + 1), copies[i].time, copies[i].path, copies[i].id});
      }
      render::Table("", {"N", "TIME", "FILE", "ID"}, shownCells(std::move(rows)));
      return;
    }
    // Held in a named variable so that the object lives until the handler returns and spans the
    // whole restore below.
    const auto run = startRun(false);
    hosts::Backup restored;
    // The first callback does the restore and hands its result out through `restored`; the second
    // is the check made ahead of it. `restored` therefore has meaning only once the outcome below
    // is known to be a success.
    const AppClosedResult r = withAppClosed(
        opts->host, opts->yes, [&] { restored = hosts::Restore(opts->host, opts->from); },
        "restore",
        [&] {
          // Checked before Claude Desktop is asked to quit: a restore that
          // would be refused never costs the user the open app.
          const auto copies = hosts::Backups(opts->host);
          // With no copies there is no path to check, and the restore itself is left to deal with
          // that case.
          if (!copies.empty()) hosts::checkWritable(copies.front().path);
        });
    // An error is reported before the done flag is looked at, so its cause is kept in the wrapped
    // message. Not done without an error also exits as a failure, with the note as the reason. A
    // note left after a success is extra information and is printed last.
    if (r.error) throw exits::WrapAs(*r.error, failureText(r), exits::kFailure);
    if (!r.done) throw exits::New(r.note, exits::kFailure);
    render::Success("✓ Restored " + restored.path + " as it was at " + restored.time);
    if (!r.note.empty()) render::Echo(r.note);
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
  cmd->Add(newMcpListCmd(g));
  cmd->Add(newMcpRestoreCmd(g));
  return cmd;
}

}  // namespace zindle::cli
