// The host registry: the MCP hosts this program can wire to its bridge,
// where each keeps its configuration file, how to tell that it is installed,
// and the command line every entry runs. Also the two primitives every
// config writer shares: the refusal error (`invalid`) and the atomic,
// change-checked replacement of a config file (configfile.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "exits/error.h"

namespace zindle::hosts {

enum class Format { JSON, TOML };

// The shape of one JSON server entry, as each host's reader expects it.
// `command` and `args` are those of `LaunchFor`; no shape ever carries a
// token, a key or a value of the user's environment.
enum class EntryShape {
  // {"command": C, "args": [A…], "env": {}}
  Plain,
  // {"type": "stdio", "command": C, "args": [A…]}: VS Code and Visual Studio
  StdioTyped,
  // {"type": "stdio", "command": C, "args": [A…], "env": {}}: Crush, Droid
  StdioTypedWithEnv,
  // {"type": "local", "command": C, "args": [A…], "env": {}, "tools": ["*"]}:
  // GitHub Copilot CLI, which offers none of a server's tools without
  // `tools`
  LocalWithTools,
  // {"type": "local", "command": [C, A…], "enabled": true}: opencode and
  // Kilo, whose command is one array and which refuse an `args` member
  LocalCommandArray,
};

// The command line a host entry runs to start the bridge.
struct Launch {
  std::string command;
  std::vector<std::string> args;
};

// One host. The path operations are evaluated at each use, so they see the
// environment and the home folder of that moment.
struct host {
  std::string name;  // as typed after --host; matched exactly
  Format format = Format::JSON;
  std::string serversKey;                // JSON hosts: the member holding the servers
  EntryShape shape = EntryShape::Plain;  // JSON hosts: the entry's shape
  // The files the host reads on this system, most preferred first.
  std::function<std::vector<std::string>()> configPaths;
  std::function<std::vector<std::string>()> appDirs;  // may be empty
  // Where the host keeps its file on other systems (may be empty): never
  // written, only looked at for an entry left where this host never reads.
  std::function<std::vector<std::string>()> otherSystemPaths;
  // JSON hosts whose own reader accepts `//` and `/* */` comments: a file
  // holding them is edited in place, keeping them.
  bool commentsAllowed = false;
  // ... a comma after the last member or element.
  bool trailingCommasAllowed = false;
  // ... a byte-order mark at the start of the file.
  bool byteOrderMarkAllowed = false;
  // Programs whose presence on the search path also shows that the host is
  // installed (command-line hosts installed by a package manager may have
  // created no folder yet). May be empty.
  std::vector<std::string> programs;
  // A word for the user after the entry was written, given the launch
  // command the entry runs (may be empty, and may answer nothing).
  std::function<std::string(const Launch&)> installNote;

  // `appDirs`, else the parent folder of each config path, in order.
  std::vector<std::string> dirs() const;
};

// The table, in its fixed order.
const std::vector<host>& table();
// The names in table order.
const std::vector<std::string>& Names();

// The record named exactly `name`, or null.
const host* lookup(std::string_view name);
bool IsKnown(std::string_view name);
// The files the host reads on this system.
std::vector<std::string> ConfigPaths(std::string_view name);
// Where the host keeps its file on the other systems, never read by it
// here.
std::vector<std::string> OtherSystemPaths(std::string_view name);
// The config file to read or write, always one the host reads on this
// system: the first candidate that exists (file or folder), else the first
// whose parent is a folder, else the first; empty for an unknown name.
std::string ResolveConfig(std::string_view name);
// Whether the host's own folders hold anything besides config files that
// this program may have written, or one of its programs is on the search
// path.
bool Installed(std::string_view name);
// Whether `folder` holds a file or folder that is not (and does not lead
// only to) a member of `known` (cleaned config paths).
bool hasAppFiles(const std::string& folder, const std::vector<std::string>& known);

// Base folders, recomputed at each call.
std::string home();           // the home folder, "." when unknown
std::string appData();        // APPDATA, else {home}/AppData/Roaming
std::string localAppData();   // LOCALAPPDATA, else {home}/AppData/Local
std::string userConfigDir();  // XDG_CONFIG_HOME when absolute, else {home}/.config
std::string codexHome();      // CODEX_HOME, else {home}/.codex
// XDG_CONFIG_HOME when absolute, else {home}/.config, on every system:
// where the command-line hosts that follow the XDG layout keep their files
// (on Windows too, under the profile folder).
std::string xdgConfigHome();

// The files Claude Desktop reads on the system `os` ("darwin", "windows",
// "linux"), most preferred first: Application Support on macOS; on Windows
// the file inside each Microsoft Store package folder
// ({localAppData}/Packages/Claude_<id>/LocalCache/Roaming/Claude) when there
// is one, else the installer's {appData}/Claude one; the user's configuration
// folder elsewhere. Never the macOS place on another system.
std::vector<std::string> ClaudeDesktopConfigs(std::string_view os);

// `zindle --env ENV mcp serve`, through `npx -y` when ZINDLE_LAUNCHER is
// exactly "npx", or `uvx` when this executable runs from a uv archive. The
// command is a bare name for the host to find on its search path, never
// this executable's absolute path.
Launch LaunchFor(const std::string& env);
// The path of the running executable; replaceable for tests. Throws when
// the system cannot tell.
extern std::function<std::string()> executablePath;

// What the user should know about the host once its entry, launched with
// `launch`, was written; empty when nothing.
std::string InstallNote(std::string_view name, const Launch& launch);

// True only for claude-desktop, which keeps its config in memory and writes
// it back while it runs.
bool RewritesWhileRunning(std::string_view name);

// The family of refusals: config files this program will not change.
class Refusal : public ErrorDetail {};
// "<path> <complaint>: refusing to change it — fix it first", carrying
// `Refusal`.
Error invalid(const std::string& path, const std::string& complaint);

// The path with redundant separators and "." and ".." elements removed, as
// Go's filepath.Clean: on Windows "/" and "\\" both separate, the result
// has "\\", and a drive ("C:") or share ("\\\\server\\share") prefix is kept.
std::string cleanPath(std::string_view path);
// A cleaned folder with one separator of this system after it (a root
// such as "/" or "C:\\" already ends with one): the prefix every path
// inside it starts with.
std::string withSeparator(const std::string& folder);

}  // namespace zindle::hosts
