// The host-level face of the config editors: write, remove and list the
// program's entries, choosing the JSON or TOML editor by the host's format.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosts/hosts.h"

namespace zindle::hosts {

// The server entry of `shape` that launches `command` with `args`, its
// members in the order the host's own documentation writes them.
nlohmann::ordered_json EntryFor(EntryShape shape, const std::string& command,
                                const std::vector<std::string>& args);

// Writes or replaces server `name` in `path`, a config file of `host`.
// Throws "unknown host %q" for a name not in the table, an error for an
// empty `path` (a host that reads no file on this system), and the
// editors' refusals and file-system errors unchanged.
// With `preview`, the file is read and the edit made and checked (every
// refusal is thrown as for a write), but nothing is written: `preview`
// receives the new text.
void WriteEntry(const std::string& host, const std::string& path, const std::string& name,
                const std::string& command, const std::vector<std::string>& args,
                std::string* preview = nullptr);

// Removes the servers `names` from `path`. When nothing else is left in the
// file and it is not a symbolic link (a link stays, and the file it names
// keeps the emptied text), the file is deleted and then the folders above it that became
// empty, up to the host's own folder (never the home folder). A missing
// file is an error (the lookup error); a file that is already gone when it
// is to be deleted counts as deleted.
// With `preview`, nothing is written or deleted: it receives the new text,
// empty when the file would be deleted.
void RemoveEntries(const std::string& host, const std::string& path,
                   const std::vector<std::string>& names, std::string* preview = nullptr);

// One server entry of this program: one whose command line launches this
// program's bridge in one of the forms `LaunchFor` writes, whatever its
// name.
struct OurEntry {
  std::string name;      // the server's name in the file
  std::string env;       // the environment its --env names
  std::string launcher;  // "zindle", "npx" or "uvx"
};

// The environment and launcher of a command line that launches this
// program's bridge (`zindle --env E mcp serve`, `npx -y zindle --env E mcp
// serve`, `uvx zindle --env E mcp serve`); false for any other.
bool launchesBridge(const std::string& command, const std::vector<std::string>& args,
                    OurEntry& out);

// The servers in `path` that are this program's entries (`launchesBridge`),
// sorted by name for TOML hosts, in file order for JSON hosts. Empty for
// an unknown host and for a file that is missing or cannot be read or
// parsed.
std::vector<OurEntry> OurEntries(const std::string& host, const std::string& path);
// Their names, for the environment `env` only.
std::vector<std::string> OurEntryNames(const std::string& host, const std::string& path,
                                       const std::string& env);

// Every server name that `path` defines (the editor's order), empty for a
// missing file. Unlike `ZindleEntries` it does not hide a file it cannot
// read: unknown hosts, read errors and refusals are thrown, so a command
// does not report "nothing to remove" for a file it could not look into.
std::vector<std::string> ServerNames(const std::string& host, const std::string& path);

// What `mcp list` shows of one host.
struct HostInventory {
  std::string host;
  bool installed = false;
  std::string file;               // the file the host reads on this system
  bool exists = false;            // the file exists
  bool readable = true;           // the file could be read and parsed (true when missing)
  std::string problem;            // why not, when it could not
  std::vector<OurEntry> entries;  // this program's entries in it
};
// The host's inventory, for a name in the table (throws "unknown host %q").
HostInventory Inventory(const std::string& host);

// Removes `folder` and its empty ancestors up to the first of `roots` that
// holds it; nothing outside that root, and never the home folder.
void removeEmptyDirs(const std::string& folder, const std::vector<std::string>& roots);

}  // namespace zindle::hosts
