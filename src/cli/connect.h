// Wiring MCP hosts: `mcp install`, `mcp uninstall` and `connect`, and the
// pieces `doctor` shares with them.
#pragma once

#include <string>
#include <vector>

#include "cli/root.h"
#include "config/credentials.h"

namespace zindle::cli {

// The host names and "all", joined by ", ".
std::string hostChoices();

// Throws exit 2 "unknown --host %q (choose: %s)" for the first value that is
// neither "all" nor a known host.
void validateHosts(const std::vector<std::string>& values);

// Writes the bridge's entry into the hosts (or into `configPath`, in the
// one named host's format) and prints one line per host. `creds` (may be
// null) only serve the coverage check; `name` overrides the environment's
// server name.
void installHosts(const Globals& g, config::Credentials* creds,
                  const std::vector<std::string>& hosts, const std::string& configPath,
                  const std::string& name);

// Removes the entry named `name` (default: the environment's server name)
// from the hosts, or from `configPath`, and prints one line per host;
// other servers' entries are never touched.
void uninstallHosts(const Globals& g, const std::vector<std::string>& hosts,
                    const std::string& configPath, const std::string& name);

// The message, then " — " and the note when there is one.
std::string joinNote(const std::string& message, const std::string& note);

}  // namespace zindle::cli
