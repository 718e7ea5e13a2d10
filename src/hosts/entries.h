// The host-level face of the config editors: write, remove and list the
// program's entries, choosing the JSON or TOML editor by the host's format.
#pragma once

#include <string>
#include <vector>

namespace zindle::hosts {

// Writes or replaces server `name` in `path`, a config file of `host`.
// Throws "unknown host %q" for a name not in the table, and the editors'
// refusals and file-system errors unchanged.
void WriteEntry(const std::string& host, const std::string& path, const std::string& name,
                const std::string& command, const std::vector<std::string>& args);

// Removes the servers `names` from `path`. When nothing else is left in the
// file, the file is deleted and then the folders above it that became
// empty, up to the host's own folder (never the home folder). A missing
// file is an error (the lookup error); a file that is already gone when it
// is to be deleted counts as deleted.
void RemoveEntries(const std::string& host, const std::string& path,
                   const std::vector<std::string>& names);

// The servers in `path` whose names contain "zindle": sorted for TOML
// hosts, in file order for JSON hosts. Empty for an unknown host and for a
// file that is missing or cannot be read or parsed.
std::vector<std::string> ZindleEntries(const std::string& host, const std::string& path);

// Every server name that `path` defines (the editor's order), empty for a
// missing file. Unlike `ZindleEntries` it does not hide a file it cannot
// read: unknown hosts, read errors and refusals are thrown, so a command
// does not report "nothing to remove" for a file it could not look into.
std::vector<std::string> ServerNames(const std::string& host, const std::string& path);

// Removes `folder` and its empty ancestors up to the first of `roots` that
// holds it; nothing outside that root, and never the home folder.
void removeEmptyDirs(const std::string& folder, const std::vector<std::string>& roots);

}  // namespace zindle::hosts
