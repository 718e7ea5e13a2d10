/*
 * Adds the MCP server entry to the config files of MCP hosts or takes it out again, and builds the
 * commands that do so. A handler checks the host names, opens the run through startRun, then calls
 * installHosts or uninstallHosts, which collect one result per reported host in a hostsOutcome.
 * That outcome feeds the printed lines, the JSON document and, last, the error for failed hosts
 * the user named. The object from startRun has to live through the whole handler, because writing
 * and wording both depend on whether a dry run is active.
 */
#include "cli/connect.h"

#include <algorithm>
#include <memory>

#include "api/api.h"
#include "auth/refresh.h"
#include "cli/closeapp.h"
#include "cli/commands.h"
#include "cli/helpers.h"
#include "cli/login.h"
#include "exits/exits.h"
#include "hosts/changes.h"
#include "hosts/coverage.h"
#include "hosts/entries.h"
#include "hosts/hosts.h"
#include "platform/clock.h"
#include "render/render.h"
#include "util/quote.h"
#include "util/strings.h"
#include "util/udiff.h"

namespace zindle::cli {

namespace {

constexpr const char* kConfigNeedsOneHost =
    "--config takes exactly one --host, whose config format it uses";

// The mark follows `ok` alone, not `done`: a host that needed no write still gets a tick, while
// one skipped as not installed gets a cross.
void printResults(const std::vector<hostResult>& results) {
  for (const auto& r : results) {
    const std::string line = render::PadRight(r.host, 15) + " " + r.detail;
    if (r.ok) {
      render::Success("✓ " + line);
    } else {
      render::Warn("✗ " + line);
    }
  }
}

// The restart advice after a change, unless Warp (which reloads by itself)
// is the only host changed.
void printRestartHints(const std::vector<std::string>& changed) {
  // Without a change there is no output here, not even the blank line. In a dry run `changed`
  // holds the hosts that would have changed, so restart advice would be false.
  if (changed.empty()) return;
  if (hosts::DryRunActive()) {
    render::Echo("");
    render::Echo("Dry run: nothing was written.");
    return;
  }
  const bool warp = std::find(changed.begin(), changed.end(), "warp") != changed.end();
  render::Echo("");
  // With {"warp"} the general advice is left out and the Warp line alone appears; with {"warp",
  // "claude-code"} both lines do.
  if (!(warp && changed.size() == 1)) {
    render::Echo("Restart the affected MCP host(s) to pick up the change.");
  }
  if (warp) render::Echo("Warp auto-detects .mcp.json on save — no restart needed.");
}

// The values in order, each once, without "all"; `all` tells whether it was
// among them.
std::vector<std::string> targetList(const std::vector<std::string>& hosts, bool& all) {
  // For example {"warp", "all", "warp"} gives {"warp"} with `all` true. Expanding "all" is left to
  // the callers, since install and uninstall choose different hosts for it.
  std::vector<std::string> out;
  all = false;
  for (const auto& h : hosts) {
    if (h == "all") {
      all = true;
      continue;
    }
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  }
  return out;
}

// Counts the values as given, before duplicates are dropped, so naming one host twice fails as
// well. The default list, claude-code alone, passes.
void requireOneHost(const std::vector<std::string>& hosts) {
  if (hosts.size() != 1 || hosts.front() == "all") {
    throw exits::New(kConfigNeedsOneHost, exits::kUsage);
  }
}

std::string serverName(const Globals& g, const std::string& name) {
  return name.empty() ? g.profile.ServerName : name;
}

}  // namespace

// Serves both the --host help and the error for an unknown host, so the two lists can't drift
// apart.
std::string hostChoices() {
  std::vector<std::string> names = hosts::Names();
  names.push_back("all");
  return util::Join(names, ", ");
}

// Runs before startRun in the handlers, so a misspelt name stops the command before the first file
// is touched, even if it follows valid ones.
void validateHosts(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    if (v != "all" && !hosts::IsKnown(v)) {
      throw exits::New("unknown --host " + util::Quote(v) + " (choose: " + hostChoices() + ")",
                       exits::kUsage);
    }
  }
}

// BeginRun is called for real runs too. The result is null for a real run; otherwise the caller
// must keep the object while it works, as its callback prints the diff of a change.
std::unique_ptr<hosts::DryRun> startRun(bool dryRun) {
  hosts::BeginRun();
  if (!dryRun) return nullptr;
  return std::make_unique<hosts::DryRun>([](const hosts::Change& c) {
    // A new file is shown as coming from /dev/null and a deleted one as going there, the usual
    // convention of unified diffs.
    const std::string from = c.existed ? c.path : "/dev/null";
    const std::string to = c.deleted ? "/dev/null" : c.path;
    std::string diff = util::UnifiedDiff(c.before, c.after, from, to);
    // Echo ends the line itself, so the diff's own last newline would leave a blank line.
    if (!diff.empty() && diff.back() == '\n') diff.pop_back();
    render::Echo(diff);
  });
}

// Calls can be nested to chain optional notes: path "p" with notes "" and "n" becomes "p — n",
// with no stray dash for the empty one.
std::string joinNote(const std::string& message, const std::string& note) {
  return note.empty() ? message : message + " — " + note;
}

namespace {

// Records the failures of hosts the user named.
void noteFailures(hostsOutcome& out, const std::vector<std::string>& named) {
  // A host reached through "all" alone isn't in `named`: its failure is printed but doesn't make
  // the command fail.
  for (const auto& r : out.results) {
    if (r.ok) continue;
    if (std::find(named.begin(), named.end(), r.host) != named.end()) {
      out.failedNamed.push_back(r.host);
    }
  }
}

}  // namespace

nlohmann::json outcomeJSON(const hostsOutcome& outcome) {
  // Created as an array explicitly so that an outcome without results prints [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : outcome.results) {
    list.push_back(
        {{"host", r.host}, {"file", r.file}, {"done", r.done}, {"ok", r.ok}, {"detail", r.detail}});
  }
  // "failed" lists named hosts, so a host can have "ok" false above and still be absent here.
  nlohmann::json doc = {{"hosts", list}, {"failed", outcome.failedNamed}};
  // A preview's "done" means "would be changed".
  if (hosts::DryRunActive()) doc["dry_run"] = true;
  return doc;
}

// Belongs at the end of a handler, after the document is printed, because it throws. With what =
// "not wired" and two failures the text reads "not wired: warp, claude-code".
void failForNamed(const hostsOutcome& outcome, const std::string& what) {
  if (outcome.failedNamed.empty()) return;
  throw exits::New(what + ": " + util::Join(outcome.failedNamed, ", "), exits::kFailure);
}

// With a config path, exactly one file is written and the function returns early, without the
// coverage check or withAppClosed. Otherwise the hosts are handled one by one, and a failure
// reported by withAppClosed becomes a result so the rest still get their turn. `creds` may be
// null. `named` is false when --host was left at its default; failedNamed then stays empty.
hostsOutcome installHosts(const Globals& g, config::Credentials* creds,
                          const std::vector<std::string>& hostValues, const std::string& configPath,
                          const std::string& name, bool named) {
  const std::string server = serverName(g, name);
  const hosts::Launch launch = hosts::LaunchFor(g.env);
  hostsOutcome out;

  if (!configPath.empty()) {
    requireOneHost(hostValues);
    try {
      hosts::WriteEntry(hostValues.front(), configPath, server, launch.command, launch.args);
    } catch (const Error& err) {
      // Keeps the message but fixes the exit status at kFailure, so a file problem isn't reported
      // under another status.
      throw exits::WrapAs(err, err.message(), exits::kFailure);
    }
    // A dry run never says it wrote.
    render::Success(std::string(hosts::DryRunActive() ? "✓ Would write" : "✓ Wrote") +
                    " MCP server entry '" + server + "' into " + configPath);
    // The fields are host, file, detail, ok, done. The last two are both bool, so swapping them
    // compiles silently; "nothing written" results are true, false.
    out.results.push_back({hostValues.front(), configPath, configPath, true, true});
    return out;
  }

  bool all = false;
  std::vector<std::string> targets = targetList(hostValues, all);
  // Copied before "all" adds to `targets`. With `--host warp,all`, a failure of warp fails the
  // command, while one of a host found by the loop below doesn't.
  const std::vector<std::string> namedHosts = named ? targets : std::vector<std::string>{};
  std::vector<hostResult> skipped;
  if (all) {
    for (const auto& h : hosts::Names()) {
      // A host named beside "all" is already a target and is tried without asking whether it is
      // installed.
      if (std::find(targets.begin(), targets.end(), h) != targets.end()) continue;
      if (hosts::Installed(h)) {
        targets.push_back(h);
      } else {
        skipped.push_back({h, "", "not installed — skipped", false, false});
      }
    }
    // Reached when "all" finds no installed host and no other was named; `--host warp,all` goes on
    // with warp.
    if (targets.empty()) {
      throw exits::New("No supported MCP host found on this machine (" +
                           util::Join(hosts::Names(), ", ") + "). Name one explicitly with --host.",
                       exits::kFailure);
    }
  }

  // Looked up once for the whole run. A covered host counts as ok but not done, so it gets a tick,
  // no restart advice and no write.
  const auto covered = hosts::coveredElsewhere(g.env, creds, platform::Now());
  std::vector<std::string> changed;
  for (const auto& h : targets) {
    if (auto it = covered.find(h); it != covered.end()) {
      out.results.push_back({h, "", "already " + it->second + " — nothing written", true, false});
      continue;
    }
    const std::string path = hosts::ResolveConfig(h);
    // Both callbacks make the same edit. The second directs it into a string that is then dropped,
    // so it can tell withAppClosed whether the edit works, not what it looks like.
    const AppClosedResult r = withAppClosed(
        h, false, [&] { hosts::WriteEntry(h, path, server, launch.command, launch.args); },
        "install",
        [&] {
          std::string preview;
          hosts::WriteEntry(h, path, server, launch.command, launch.args, &preview);
        });
    // The error is tested first, so it wins over `done`. With neither set, the host was left
    // unchanged and the note says why; that counts as not ok, hence as a failure for a named host.
    if (r.error) {
      out.results.push_back({h, path, failureText(r), false, false});
    } else if (r.done) {
      changed.push_back(h);
      const std::string detail = joinNote(joinNote(path, r.note), hosts::InstallNote(h, launch));
      out.results.push_back({h, path, detail, true, true});
    } else {
      out.results.push_back({h, path, r.note, false, false});
    }
  }
  // Hosts that were not installed go last, below the ones that were tried.
  out.results.insert(out.results.end(), skipped.begin(), skipped.end());
  noteFailures(out, namedHosts);
  printResults(out.results);
  printRestartHints(changed);
  return out;
}

// Mirrors installHosts, with two differences: there is no coverage check, and "all" takes in every
// known host whether installed or not, since an entry can outlast its application. Finding nothing
// to remove is a success.
hostsOutcome uninstallHosts(const Globals& g, const std::vector<std::string>& hostValues,
                            const std::string& configPath, const std::string& name, bool named) {
  const std::string server = serverName(g, name);
  const std::string quoted = "'" + server + "'";
  hostsOutcome out;

  if (!configPath.empty()) {
    requireOneHost(hostValues);
    try {
      // Looks for the entry first, so a missing one ends as ok with done false and the file isn't
      // edited. The surrounding try covers both the reading and the removal.
      const auto names = hosts::ServerNames(hostValues.front(), configPath);
      if (std::find(names.begin(), names.end(), server) == names.end()) {
        render::Echo("No MCP server entry " + quoted + " in " + configPath +
                     " — nothing to remove.");
        out.results.push_back({hostValues.front(), configPath, "nothing to remove", true, false});
        return out;
      }
      hosts::RemoveEntries(hostValues.front(), configPath, {server});
    } catch (const Error& err) {
      throw exits::WrapAs(err, err.message(), exits::kFailure);
    }
    render::Success(std::string(hosts::DryRunActive() ? "✓ Would remove" : "✓ Removed") +
                    " MCP server entry " + quoted + " from " + configPath);
    out.results.push_back({hostValues.front(), configPath, configPath, true, true});
    return out;
  }

  bool all = false;
  std::vector<std::string> targets = targetList(hostValues, all);
  const std::vector<std::string> namedHosts = named ? targets : std::vector<std::string>{};
  if (all) {
    for (const auto& h : hosts::Names()) {
      if (std::find(targets.begin(), targets.end(), h) == targets.end()) targets.push_back(h);
    }
  }
  std::vector<std::string> changed;
  for (const auto& h : targets) {
    const std::string path = hosts::ResolveConfig(h);
    std::vector<std::string> names;
    // A config that can't be read becomes a failed result and the loop moves on, so one broken
    // file doesn't block removal from the other hosts. It is reported under "all" as well.
    try {
      names = hosts::ServerNames(h, path);
    } catch (const Error& err) {
      out.results.push_back({h, path, err.message(), false, false});
      continue;
    }
    if (std::find(names.begin(), names.end(), server) == names.end()) {
      // With all, a host without the entry is not worth a line.
      if (!all || std::find(hostValues.begin(), hostValues.end(), h) != hostValues.end()) {
        // Still ok, because the wanted state already holds. With `--host warp,all` and no entries
        // anywhere, warp gets this line and the others stay silent.
        out.results.push_back(
            {h, path, "no " + quoted + " entry in " + path + " — nothing to remove", true, false});
      }
      continue;
    }
    // Reached when the entry is known to exist. As in installHosts, the second callback rehearses
    // the edit and drops the resulting text.
    const AppClosedResult r = withAppClosed(
        h, false, [&] { hosts::RemoveEntries(h, path, {server}); }, "uninstall",
        [&] {
          std::string preview;
          hosts::RemoveEntries(h, path, {server}, &preview);
        });
    if (r.error) {
      out.results.push_back({h, path, failureText(r), false, false});
    } else if (r.done) {
      changed.push_back(h);
      out.results.push_back({h, path, joinNote("removed from " + path, r.note), true, true});
    } else {
      out.results.push_back({h, path, r.note, false, false});
    }
  }
  noteFailures(out, namedHosts);
  // Under "all", hosts without the entry leave no result, so the list can end up empty. A read
  // failure would have left one, and then this message, which would be unproven, isn't printed.
  if (out.results.empty()) {
    render::Echo("No MCP host on this machine has an entry " + quoted + " — nothing to remove.");
    return out;
  }
  printResults(out.results);
  printRestartHints(changed);
  return out;
}

namespace {

// --host: a list (comma-separated values and repeated options add to it),
// completed with the host names and "all".
void addHostFlag(Command& cmd, std::vector<std::string>* values, const std::string& help) {
  // The flag must be declared before OwnFlag can find it. It keeps the raw pointer `values`, so
  // the vector has to live as long as the command.
  cmd.StringSliceFlag(values, "host", 0, help + hostChoices() + ".");
  cmd.OwnFlag("host")->completeValues = [] {
    std::vector<std::string> v = hosts::Names();
    v.push_back("all");
    return v;
  };
}

// In JSON mode, the outcome as one document on standard output.
void printDocument(const hostsOutcome& outcome) {
  if (!render::JSONMode()) return;
  // Paths and error texts may hold bytes that aren't valid UTF-8. The replace handler substitutes
  // them, where the default one would throw and lose the document.
  render::JSON(outcomeJSON(outcome).dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

// In JSON mode, the document for a --config run that failed: its one host
// and the reason.
void printFailureDocument(const std::vector<std::string>& hostValues, const std::string& config,
                          const Error& err) {
  // Limited to --config because there a failure is thrown before an outcome is returned; without
  // it, failures of single hosts are already in the outcome.
  if (!render::JSONMode() || config.empty() || hostValues.size() != 1) return;
  hostsOutcome outcome;
  outcome.results.push_back({hostValues.front(), config, err.message(), false, false});
  // Filled directly, not through noteFailures, so the host is listed even when it came from the
  // default.
  outcome.failedNamed.push_back(hostValues.front());
  printDocument(outcome);
}

// The options of mcp install and mcp uninstall.
struct EntryOptions {
  std::vector<std::string> hosts{"claude-code"};
  // Empty means the host's own config file.
  std::string config;
  // Empty means the server name of the env's profile.
  std::string name;
  bool dryRun = false;
};

constexpr const char* kDryRunHelp =
    "Print the unified diff of each file that would change, and write nothing.";

struct checkResult {
  bool ok = false;
  std::string who;     // when ok
  std::string reason;  // when not
};

// `connect`'s check call: who the service says the user is.
// `wrote`: whether some host's file was changed, which the warnings below
// state only when it is true.
checkResult checkConnection(config::Credentials& creds, const std::vector<std::string>& notWired,
                            bool wrote) {
  checkResult check;
  // Three cases: a file was changed, a dry run, or a real run that changed none, for instance
  // because the host was already covered. The caller passes `wrote` as false in a dry run, so the
  // first wording can't appear there.
  const std::string before = wrote                   ? "Host config written, but"
                             : hosts::DryRunActive() ? "Dry run, nothing written; and"
                                                     : "No host config written, and";
  api::Response resp;
  // A failed check is a warning and a reason, not an exception: the host entries already written
  // stand, and the JSON document can still report them.
  try {
    resp = api::Get(creds, "/api/v1/me");
  } catch (const Error& err) {
    render::Warn("⚠ " + before + " the check call failed (" + err.message() +
                 "). Run `zindle doctor`.");
    check.reason = err.message();
    return check;
  }
  if (resp.Status != 200) {
    render::Warn("⚠ " + before + " the check call returned " + std::to_string(resp.Status) +
                 ". Run `zindle doctor` to diagnose.");
    check.reason = "the check call returned " + std::to_string(resp.Status);
    return check;
  }
  // Declared outside the try so that an email already read survives if reading the user id throws.
  std::string email;
  std::string userID;
  try {
    const auto me = resp.JSON();
    email = api::getString(me, "email");
    userID = api::getString(me, "user_id");
  } catch (const Error&) {
    // An answer that is not JSON leaves who the user is unknown.
  }
  const std::string who = firstNonEmpty({email, userID, "your account"});
  // The name comes from the service, so control characters are made visible before it reaches the
  // terminal. `check.who` keeps the raw text, since the JSON writer does its own escaping.
  const std::string shown = util::VisibleControls(who, util::LineBreaks::kEscape);
  check.ok = true;
  check.who = who;
  // The list holds named hosts. If just a host found through "all" failed, the message below still
  // says connected.
  if (!notWired.empty()) {
    // The sign-in works; the hosts are what failed.
    render::Success("✓ Signed in as " + shown + " — the sign-in works");
    return check;
  }
  render::Success("✓ Connected as " + shown);
  return check;
}

// Signs in if needed, wires the hosts, then makes the check call, which runs even when some hosts
// failed. A failed check alone doesn't change the exit status; a failed named host does.
void connect(const Globals& g, const std::vector<std::string>& hostValues, bool noBrowser,
             bool local, bool named) {
  std::optional<config::Credentials> creds = auth::ValidCredentials(g.env, false);
  if (creds) {
    render::Success("✓ Already logged in to '" + g.env + "'");
  } else {
    render::Echo("No credentials for env '" + g.env + "' — starting login…");
    // --local takes precedence; --no-browser matters to the device flow alone.
    if (local) {
      loginLocal(g);
    } else {
      loginDeviceFlow(g, !noBrowser);
    }
    // Neither login function's result is used here, so the credentials are fetched again, and
    // going on without them would dereference an empty optional below.
    creds = auth::ValidCredentials(g.env, false);
    if (!creds) {
      throw exits::New("Login did not produce credentials; aborting connect.", exits::kNotSignedIn);
    }
  }
  // The empty strings select the hosts' own config files and the env's server name, as connect has
  // no options for either.
  const hostsOutcome outcome = installHosts(g, &*creds, hostValues, "", "", named);
  // In a dry run `done` means "would be changed", so it proves a write only when no dry run is
  // active.
  const bool wrote =
      !hosts::DryRunActive() && std::any_of(outcome.results.begin(), outcome.results.end(),
                                            [](const hostResult& r) { return r.done; });
  const checkResult check = checkConnection(*creds, outcome.failedNamed, wrote);
  if (render::JSONMode()) {
    nlohmann::json doc = outcomeJSON(outcome);
    // Constant, because a failed sign-in has left this function by an exception before this point.
    doc["signed_in"] = true;
    doc["check"] = check.ok ? nlohmann::json{{"ok", true}, {"who", check.who}}
                            : nlohmann::json{{"ok", false}, {"reason", check.reason}};
    render::JSON(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  failForNamed(outcome, "signed in, but not wired");
}

}  // namespace

std::unique_ptr<Command> newConnectCmd(Globals& g) {
  auto cmd = std::make_unique<Command>(
      "connect", "Connect an MCP host to Zindle in one command.",
      "Sign in when needed, write the MCP server entry, and check the connection.\n"
      "Safe to re-run: every step is idempotent.");
  cmd->args = NoArgs();
  struct Options {
    std::vector<std::string> hosts{"claude-code"};
    bool noBrowser = false;
    bool local = false;
    bool dryRun = false;
  };
  // The flags store raw pointers into this record and the run handler holds a share of it, which
  // keeps the values alive after this function returns. `g` is captured by reference and must
  // outlive the command.
  auto opts = std::make_shared<Options>();
  addHostFlag(*cmd, &opts->hosts, "MCP host(s) to configure: ");
  cmd->BoolFlag(&opts->noBrowser, "no-browser", 0, "Print the sign-in URL but don't open it.");
  cmd->BoolFlag(
      &opts->local, "local", 0,
      "Use a machine-local API key from ZINDLE_API_KEY instead of signing in (dev mode).");
  cmd->BoolFlag(&opts->dryRun, "dry-run", 0, kDryRunHelp);
  cmd->run = [&g, opts](Command& self, const std::vector<std::string>&) {
    validateHosts(opts->hosts);
    const auto run = startRun(opts->dryRun);
    // Changed tells an explicit `--host claude-code` from the same value as default; only the
    // explicit one makes a failure fatal.
    connect(g, opts->hosts, opts->noBrowser, opts->local, self.Changed("host"));
  };
  return cmd;
}

std::unique_ptr<Command> newMcpInstallCmd(Globals& g) {
  auto cmd = std::make_unique<Command>(
      "install", "Write the zindle MCP server entry into one or more MCP hosts.",
      "Write the zindle MCP server entry into MCP hosts. The entry only starts the\n"
      "bridge; no token or key is written into the host's config, so it is safe to\n"
      "commit or sync. `--host all` wires every supported host installed here.");
  cmd->args = NoArgs();
  auto opts = std::make_shared<EntryOptions>();
  addHostFlag(*cmd, &opts->hosts, "MCP host(s) to configure: ");
  cmd->StringFlag(&opts->config, "config", 0,
                  "Write to this config file, in the --host's format, instead of the host's own.");
  cmd->StringFlag(&opts->name, "name", 0,
                  "Server name in the host's config (default: the env's, so envs don't collide).");
  cmd->BoolFlag(&opts->dryRun, "dry-run", 0, kDryRunHelp);
  cmd->run = [&g, opts](Command& self, const std::vector<std::string>&) {
    validateHosts(opts->hosts);
    const auto run = startRun(opts->dryRun);
    // Credentials only serve the coverage check: none, or unusable ones,
    // are fine here.
    std::optional<config::Credentials> creds;
    try {
      creds = auth::ValidCredentials(g.env, false);
    } catch (const Error&) {
    }
    hostsOutcome outcome;
    try {
      outcome = installHosts(g, creds ? &*creds : nullptr, opts->hosts, opts->config, opts->name,
                             self.Changed("host"));
    } catch (const Error& err) {
      // In JSON mode the reason goes out as a document first; the bare throw then passes on the
      // same exception, with its exit status.
      printFailureDocument(opts->hosts, opts->config, err);
      throw;
    }
    // Printed before failForNamed, which may throw, so a partly failed run still delivers its
    // results.
    printDocument(outcome);
    failForNamed(outcome, "not wired");
  };
  return cmd;
}

std::unique_ptr<Command> newMcpUninstallCmd(Globals& g) {
  auto cmd = std::make_unique<Command>(
      "uninstall", "Remove the zindle MCP server entry from one or more MCP hosts.",
      "Remove the zindle MCP server entry from MCP hosts. Only the entry named after\n"
      "the env (or --name) is removed; other servers stay as they are, and a file or\n"
      "folder that zindle created is deleted again when nothing else is left in it.\n"
      "`--host all` removes the entry from every host that has it.");
  cmd->args = NoArgs();
  auto opts = std::make_shared<EntryOptions>();
  addHostFlag(*cmd, &opts->hosts, "MCP host(s) to remove the entry from: ");
  cmd->StringFlag(&opts->config, "config", 0,
                  "Remove from this config file, in the --host's format, instead of the host's "
                  "own.");
  cmd->StringFlag(&opts->name, "name", 0, "Server name in the host's config (default: the env's).");
  cmd->BoolFlag(&opts->dryRun, "dry-run", 0, kDryRunHelp);
  // Unlike install, this needs no credentials: they serve the coverage check, which removal
  // doesn't make.
  cmd->run = [&g, opts](Command& self, const std::vector<std::string>&) {
    validateHosts(opts->hosts);
    const auto run = startRun(opts->dryRun);
    hostsOutcome outcome;
    try {
      outcome = uninstallHosts(g, opts->hosts, opts->config, opts->name, self.Changed("host"));
    } catch (const Error& err) {
      printFailureDocument(opts->hosts, opts->config, err);
      throw;
    }
    printDocument(outcome);
    failForNamed(outcome, "entry not removed");
  };
  return cmd;
}

}  // namespace zindle::cli
