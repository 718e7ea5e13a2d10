// Wiring MCP hosts: `mcp install`, `mcp uninstall` and `connect`, and the
// pieces `doctor` shares with them.
#pragma once

#include <string>
#include <vector>

#include "cli/root.h"
#include "config/credentials.h"
#include "hosts/changes.h"

#include <nlohmann/json.hpp>

namespace zindle::cli {

// The host names and "all", joined by ", ".
std::string hostChoices();

// Throws exit 2 "unknown --host %q (choose: %s)" for the first value that is
// neither "all" nor a known host.
void validateHosts(const std::vector<std::string>& values);

// What happened to one host.
struct hostResult {
  std::string host;
  std::string file;    // the config file looked at; may be empty
  std::string detail;  // the file written, a note, or the reason
  bool ok = false;     // printed as a success line
  bool done = false;   // the file was changed
};

// The outcome of wiring or unwiring hosts.
struct hostsOutcome {
  std::vector<hostResult> results;  // in the order printed
  // The hosts the user named (not those that `all` added) that ended with
  // a failure line.
  std::vector<std::string> failedNamed;
};

// Writes the bridge's entry into the hosts (or into `configPath`, in the
// one named host's format) and prints one line per host (in JSON mode the
// lines go to standard error and nothing to standard output: the caller
// prints the document). `creds` (may be null) only serve the coverage
// check; `name` overrides the environment's server name. `named` says
// that --host was given: only then do its hosts count as named by the user.
hostsOutcome installHosts(const Globals& g, config::Credentials* creds,
                          const std::vector<std::string>& hosts, const std::string& configPath,
                          const std::string& name, bool named = true);

// Removes the entry named `name` (default: the environment's server name)
// from the hosts, or from `configPath`, and prints one line per host;
// other servers' entries are never touched.
hostsOutcome uninstallHosts(const Globals& g, const std::vector<std::string>& hosts,
                            const std::string& configPath, const std::string& name,
                            bool named = true);

// The outcome as the JSON document of `mcp install`/`uninstall`:
// {"hosts": [{"host", "file", "done", "ok", "detail"}, …], "failed": [names]}.
nlohmann::json outcomeJSON(const hostsOutcome& outcome);

// Throws exit 1 naming the hosts the user named that were not wired.
void failForNamed(const hostsOutcome& outcome, const std::string& what);

// `--dry-run`: while the returned object lives, host files are not changed;
// each change is printed as the unified diff that would be written (on the
// human stream). Empty when `dryRun` is false. Either way a new run of
// backups starts.
std::unique_ptr<hosts::DryRun> startRun(bool dryRun);

// The message, then " — " and the note when there is one.
std::string joinNote(const std::string& message, const std::string& note);

}  // namespace zindle::cli
