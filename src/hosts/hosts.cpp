#include "hosts/hosts.h"

#include <algorithm>
#include <memory>

#include "platform/buildinfo.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "util/strings.h"

namespace zindle::hosts {

namespace {

// The Cline extension's global-storage folder is named by its marketplace
// identifier: publisher, a dot, "claude-dev".
constexpr const char* kClineExtension = "saoudrizwan.claude-dev";

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out = platform::JoinPath(out, p);
  return out;
}

std::string inHome(std::initializer_list<std::string_view> parts) {
  std::string out = home();
  for (std::string_view p : parts) out = platform::JoinPath(out, p);
  return out;
}

std::string vscodeUserDir() {
  return join({userConfigDir(), "Code", "User"});
}
std::string clineExtensionDir() {
  return join({vscodeUserDir(), "globalStorage", kClineExtension});
}

using Paths = std::function<std::vector<std::string>()>;

bool onWindows() {
  return std::string_view(platform::kOS) == "windows";
}

// Claude Desktop from the Microsoft Store (an MSIX package) keeps its
// roaming data inside its package folder, %LOCALAPPDATA%\Packages\Claude_<id>
// (<id> is the publisher's hash), and reads only the file there: an entry
// written to %APPDATA%\Claude is never seen by it. Each such package folder,
// in name order.
std::vector<std::string> claudeDesktopPackageConfigs() {
  const std::string packages = join({localAppData(), "Packages"});
  std::vector<std::string> names;
  for (const auto& e : platform::ListFolder(packages)) {
    if (e.dir && util::StartsWith(e.name, "Claude_")) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& n : names) {
    out.push_back(
        join({packages, n, "LocalCache", "Roaming", "Claude", "claude_desktop_config.json"}));
  }
  return out;
}

std::string claudeDesktopAppData() {
  return join({appData(), "Claude", "claude_desktop_config.json"});
}

// Every place Claude Desktop keeps its file on the system `os`, read by it
// or not: on Windows the Store package's file and the installer's.
std::vector<std::string> claudeDesktopPlaces(std::string_view os) {
  if (os != "windows") return ClaudeDesktopConfigs(os);
  std::vector<std::string> out = claudeDesktopPackageConfigs();
  out.push_back(claudeDesktopAppData());
  return out;
}

std::string windsurfAppData() {
  return join({appData(), "devin", "mcp_config.json"});
}

host jsonHost(std::string name, std::string key, Paths paths, Paths dirs = nullptr,
              EntryShape shape = EntryShape::Plain) {
  host h;
  h.name = std::move(name);
  h.format = Format::JSON;
  h.serversKey = std::move(key);
  h.shape = shape;
  h.configPaths = std::move(paths);
  h.appDirs = std::move(dirs);
  return h;
}

host tomlHost(std::string name, Paths paths) {
  host h;
  h.name = std::move(name);
  h.format = Format::TOML;
  h.configPaths = std::move(paths);
  return h;
}

// A folder named by an environment variable when it is set and not empty,
// else `fallback`.
std::string envFolder(const char* variable, const std::string& fallback) {
  const std::string v = platform::Getenv(variable);
  return !v.empty() ? v : fallback;
}

std::string copilotHome() {
  return envFolder("COPILOT_HOME", inHome({".copilot"}));
}
// QWEN_HOME may start with "~", which Qwen Code reads as the home folder.
std::string qwenHome() {
  const std::string v = envFolder("QWEN_HOME", inHome({".qwen"}));
  if (v == "~") return home();
  if (util::StartsWith(v, "~/")) return platform::JoinPath(home(), v.substr(2));
  return v;
}

// Zed keeps its settings in the roaming application data on Windows and in
// the XDG configuration folder elsewhere (macOS included).
std::string zedSettings(bool windows) {
  if (windows) return join({appData(), "Zed", "settings.json"});
  return join({xdgConfigHome(), "zed", "settings.json"});
}

// Crush: CRUSH_GLOBAL_CONFIG names the folder of its file; on Windows every
// version reads the one in the local application data.
std::string crushConfig(bool windows) {
  if (!platform::Getenv("CRUSH_GLOBAL_CONFIG").empty()) {
    return platform::JoinPath(platform::Getenv("CRUSH_GLOBAL_CONFIG"), "crush.json");
  }
  if (windows) return join({localAppData(), "crush", "crush.json"});
  return join({xdgConfigHome(), "crush", "crush.json"});
}

// The launcher a host cannot start, said once the entry is written.
std::string copilotNote(const Launch& launch) {
  if (!onWindows() || launch.command != "npx") return "";
  return "GitHub Copilot CLI cannot start npx (a .cmd file) on recent Windows releases: "
         "install zindle so that `zindle` is on PATH and run `zindle mcp install --host "
         "copilot-cli` again without ZINDLE_LAUNCHER=npx";
}

std::string zedNote(const Launch& launch) {
  if (std::string_view(platform::kOS) != "darwin" || launch.command != "zindle") return "";
  return "Zed opened from the Dock does not get your shell's PATH; if it cannot start zindle, "
         "open Zed from a terminal with `zed`";
}

std::string visualStudioNote(const Launch&) {
  return "Visual Studio adds a new server with its tools turned off: enable zindle's tools in "
         "the Copilot Chat tool list";
}

// What each JSON host's own reader accepts beyond strict JSON
// (`commentsAllowed`, `trailingCommasAllowed`, `byteOrderMarkAllowed`):
// - vscode reads mcp.json with its JSON-with-comments parser (jsonc-parser):
//   comments and trailing commas; its file reader drops a byte-order mark;
// - gemini-cli removes comments (strip-json-comments) and then calls
//   JSON.parse: comments yes; a trailing comma or a byte-order mark fails;
// - claude-code fails on a comment or a trailing comma in ~/.claude.json
//   ("JSON Parse error"), and reads a file that starts with a byte-order
//   mark;
// - opencode and kilo (built on it) read opencode.json(c) as JSON with
//   comments, trailing commas included; zed's own settings file starts with
//   comments and has trailing commas; qwen-code reads its settings as
//   gemini-cli does (comments, no trailing comma);
// - vscode-insiders is VS Code's own preview build, with the same reader;
// - claude-desktop, cursor, windsurf, cline, kiro, continue, warp,
//   antigravity, copilot-cli, auggie, crush and droid: their readers cannot
//   be looked at here, so they count as strict.
std::vector<host> makeTable() {
  std::vector<host> t;
  t.push_back(jsonHost(
      "claude-code", "mcpServers",
      [] { return std::vector<std::string>{inHome({".claude.json"})}; },
      [] { return std::vector<std::string>{inHome({".claude"})}; }));
  t.back().byteOrderMarkAllowed = true;
  // Claude Desktop reads one file on each system; a file at another
  // system's place (or, on Windows, the installer's file beside a Store
  // package) is never read, so it is never written either.
  t.push_back(
      jsonHost("claude-desktop", "mcpServers", [] { return ClaudeDesktopConfigs(platform::kOS); }));
  t.back().otherSystemPaths = [] {
    const std::vector<std::string> here = ClaudeDesktopConfigs(platform::kOS);
    std::vector<std::string> out;
    for (const char* os : {"darwin", "windows", "linux"}) {
      for (const auto& p : claudeDesktopPlaces(os)) {
        if (std::find(here.begin(), here.end(), p) == here.end() &&
            std::find(out.begin(), out.end(), p) == out.end()) {
          out.push_back(p);
        }
      }
    }
    return out;
  };
  t.push_back(tomlHost("codex", [] {
    return std::vector<std::string>{platform::JoinPath(codexHome(), "config.toml")};
  }));
  t.push_back(jsonHost("cursor", "mcpServers", [] {
    return std::vector<std::string>{inHome({".cursor", "mcp.json"})};
  }));
  t.push_back(jsonHost(
      "vscode", "servers",
      [] { return std::vector<std::string>{platform::JoinPath(vscodeUserDir(), "mcp.json")}; },
      nullptr, EntryShape::StdioTyped));
  t.back().commentsAllowed = true;
  t.back().trailingCommasAllowed = true;
  t.back().byteOrderMarkAllowed = true;
  t.push_back(jsonHost("gemini-cli", "mcpServers", [] {
    return std::vector<std::string>{inHome({".gemini", "settings.json"})};
  }));
  t.back().commentsAllowed = true;
  t.push_back(jsonHost("antigravity", "mcpServers", [] {
    return std::vector<std::string>{inHome({".gemini", "config", "mcp_config.json"})};
  }));
  // Windsurf keeps its file under the home folder; only on Windows may it
  // also be in the roaming application data.
  t.push_back(jsonHost("windsurf", "mcpServers", [] {
    std::vector<std::string> out;
    if (onWindows()) out.push_back(windsurfAppData());
    out.push_back(inHome({".codeium", "windsurf", "mcp_config.json"}));
    return out;
  }));
  t.back().otherSystemPaths = [] {
    return onWindows() ? std::vector<std::string>{} : std::vector<std::string>{windsurfAppData()};
  };
  t.push_back(jsonHost(
      "cline", "mcpServers",
      [] {
        return std::vector<std::string>{
            join({clineExtensionDir(), "settings", "cline_mcp_settings.json"}),
            inHome({".cline", "data", "settings", "cline_mcp_settings.json"})};
      },
      [] {
        return std::vector<std::string>{clineExtensionDir(), inHome({".cline"})};
      }));
  t.push_back(jsonHost(
      "kiro", "mcpServers",
      [] {
        return std::vector<std::string>{inHome({".kiro", "settings", "mcp.json"})};
      },
      [] { return std::vector<std::string>{inHome({".kiro"})}; }));
  t.push_back(tomlHost("grok", [] {
    return std::vector<std::string>{inHome({".grok", "config.toml"})};
  }));
  // Continue reads every file of its mcpServers folder; this one is ours.
  t.push_back(jsonHost(
      "continue", "mcpServers",
      [] {
        return std::vector<std::string>{inHome({".continue", "mcpServers", "zindle.json"})};
      },
      [] { return std::vector<std::string>{inHome({".continue"})}; }));
  t.push_back(jsonHost("warp", "mcpServers", [] {
    return std::vector<std::string>{inHome({".warp", ".mcp.json"})};
  }));

  // The command-line hosts below are often installed by a package manager
  // and make their folder only when first run: their programs on the
  // search path count too.
  t.push_back(jsonHost(
      "copilot-cli", "mcpServers",
      [] { return std::vector<std::string>{platform::JoinPath(copilotHome(), "mcp-config.json")}; },
      nullptr, EntryShape::LocalWithTools));
  t.back().programs = {"copilot"};
  t.back().installNote = copilotNote;
  // opencode reads both names; the one that exists is edited.
  t.push_back(jsonHost(
      "opencode", "mcp",
      [] {
        return std::vector<std::string>{join({xdgConfigHome(), "opencode", "opencode.json"}),
                                        join({xdgConfigHome(), "opencode", "opencode.jsonc"})};
      },
      nullptr, EntryShape::LocalCommandArray));
  t.back().commentsAllowed = true;
  t.back().trailingCommasAllowed = true;
  t.back().programs = {"opencode"};
  t.push_back(jsonHost("qwen-code", "mcpServers", [] {
    return std::vector<std::string>{platform::JoinPath(qwenHome(), "settings.json")};
  }));
  t.back().commentsAllowed = true;
  t.back().programs = {"qwen"};
  t.push_back(jsonHost("zed", "context_servers",
                       [] { return std::vector<std::string>{zedSettings(onWindows())}; }));
  t.back().otherSystemPaths = [] { return std::vector<std::string>{zedSettings(!onWindows())}; };
  t.back().commentsAllowed = true;
  t.back().trailingCommasAllowed = true;
  t.back().programs = {"zed", "zeditor"};
  t.back().installNote = zedNote;
  t.push_back(jsonHost(
      "vscode-insiders", "servers",
      [] {
        return std::vector<std::string>{
            join({userConfigDir(), "Code - Insiders", "User", "mcp.json"})};
      },
      nullptr, EntryShape::StdioTyped));
  t.back().commentsAllowed = true;
  t.back().trailingCommasAllowed = true;
  t.back().byteOrderMarkAllowed = true;
  t.back().programs = {"code-insiders"};
  t.push_back(jsonHost(
      "kilo", "mcp",
      [] {
        return std::vector<std::string>{join({xdgConfigHome(), "kilo", "kilo.jsonc"}),
                                        join({xdgConfigHome(), "kilo", "kilo.json"})};
      },
      nullptr, EntryShape::LocalCommandArray));
  t.back().commentsAllowed = true;
  t.back().trailingCommasAllowed = true;
  t.back().programs = {"kilo", "kilocode"};
  t.push_back(jsonHost("auggie", "mcpServers", [] {
    return std::vector<std::string>{inHome({".augment", "settings.json"})};
  }));
  t.back().programs = {"auggie"};
  t.push_back(jsonHost(
      "crush", "mcp", [] { return std::vector<std::string>{crushConfig(onWindows())}; }, nullptr,
      EntryShape::StdioTypedWithEnv));
  t.back().otherSystemPaths = [] { return std::vector<std::string>{crushConfig(!onWindows())}; };
  t.back().programs = {"crush"};
  t.push_back(jsonHost(
      "droid", "mcpServers",
      [] {
        return std::vector<std::string>{inHome({".factory", "mcp.json"})};
      },
      nullptr, EntryShape::StdioTypedWithEnv));
  t.back().programs = {"droid"};
  // Visual Studio runs only on Windows, where it reads the profile
  // folder's .mcp.json; the profile folder itself proves nothing, so
  // detection looks at Visual Studio's own folder. Elsewhere it has no file.
  t.push_back(jsonHost(
      "visual-studio", "servers",
      [] {
        return onWindows() ? std::vector<std::string>{inHome({".mcp.json"})}
                           : std::vector<std::string>{};
      },
      [] {
        return onWindows()
                   ? std::vector<std::string>{join({localAppData(), "Microsoft", "VisualStudio"})}
                   : std::vector<std::string>{};
      },
      EntryShape::StdioTyped));
  t.back().installNote = visualStudioNote;
  return t;
}

platform::PathKind statPath(const std::string& path) {
  return platform::StatPath(path);
}

bool holdsAny(const std::string& folder, const std::vector<std::string>& known) {
  const std::string prefix = withSeparator(folder);
  return std::any_of(known.begin(), known.end(),
                     [&](const std::string& k) { return util::StartsWith(k, prefix); });
}

}  // namespace

std::vector<std::string> host::dirs() const {
  if (appDirs) return appDirs();
  std::vector<std::string> out;
  for (const auto& p : configPaths()) out.push_back(platform::DirName(p));
  return out;
}

const std::vector<host>& table() {
  static const std::vector<host> t = makeTable();
  return t;
}

const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& h : table()) n.push_back(h.name);
    return n;
  }();
  return names;
}

const host* lookup(std::string_view name) {
  for (const auto& h : table()) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

bool IsKnown(std::string_view name) {
  return lookup(name) != nullptr;
}

std::vector<std::string> ConfigPaths(std::string_view name) {
  const host* h = lookup(name);
  return h != nullptr ? h->configPaths() : std::vector<std::string>{};
}

std::vector<std::string> OtherSystemPaths(std::string_view name) {
  const host* h = lookup(name);
  return h != nullptr && h->otherSystemPaths ? h->otherSystemPaths() : std::vector<std::string>{};
}

std::string ResolveConfig(std::string_view name) {
  const std::vector<std::string> paths = ConfigPaths(name);
  if (paths.empty()) return "";
  for (const auto& p : paths) {
    if (statPath(p).exists) return p;
  }
  for (const auto& p : paths) {
    if (statPath(platform::DirName(p)).dir) return p;
  }
  return paths.front();
}

bool hasAppFiles(const std::string& folder, const std::vector<std::string>& known) {
  std::vector<platform::FolderEntry> entries = platform::ListFolder(folder);
  using Entry = platform::FolderEntry;
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const auto& e : entries) {
    const std::string p = platform::JoinPath(folder, e.name);
    if (std::find(known.begin(), known.end(), p) != known.end()) continue;
    if (!e.dir) return true;
    if (!holdsAny(p, known)) return true;
    if (hasAppFiles(p, known)) return true;
  }
  return false;
}

bool Installed(std::string_view name) {
  const host* h = lookup(name);
  if (h == nullptr) return false;
  std::vector<std::string> known;
  // A file this program may have written at another system's place proves
  // nothing either.
  for (const auto& other : table()) {
    for (const auto& p : other.configPaths()) known.push_back(cleanPath(p));
    if (other.otherSystemPaths) {
      for (const auto& p : other.otherSystemPaths()) known.push_back(cleanPath(p));
    }
  }
  for (const auto& dir : h->dirs()) {
    if (hasAppFiles(cleanPath(dir), known)) return true;
  }
  return std::any_of(h->programs.begin(), h->programs.end(),
                     [](const std::string& p) { return !platform::LookPath(p).empty(); });
}

std::string home() {
  const std::string h = platform::HomeDir();
  return h.empty() ? "." : h;
}

std::string appData() {
  const std::string v = platform::Getenv("APPDATA");
  return !v.empty() ? v : inHome({"AppData", "Roaming"});
}

std::string localAppData() {
  const std::string v = platform::Getenv("LOCALAPPDATA");
  return !v.empty() ? v : inHome({"AppData", "Local"});
}

std::vector<std::string> ClaudeDesktopConfigs(std::string_view os) {
  if (os == "darwin") {
    return {inHome({"Library", "Application Support", "Claude", "claude_desktop_config.json"})};
  }
  if (os == "windows") {
    std::vector<std::string> packaged = claudeDesktopPackageConfigs();
    return !packaged.empty() ? packaged : std::vector<std::string>{claudeDesktopAppData()};
  }
  // Linux's place, the XDG configuration folder, also when looked at from
  // another system.
  return {join({xdgConfigHome(), "Claude", "claude_desktop_config.json"})};
}

namespace {

bool isSeparator(char c) {
  return c == '/' || (onWindows() && c == '\\');
}

// Whether an XDG_CONFIG_HOME value names an absolute folder of this
// system: "/…"; on Windows also "C:\…" (or "C:/…") and "\\\\server\…".
bool absoluteFolder(std::string_view v) {
  if (util::StartsWith(v, "/")) return true;
  if (!onWindows()) return false;
  const bool drive = v.size() >= 3 &&
                     ((v[0] >= 'A' && v[0] <= 'Z') || (v[0] >= 'a' && v[0] <= 'z')) &&
                     v[1] == ':' && isSeparator(v[2]);
  return drive || (v.size() >= 2 && isSeparator(v[0]) && isSeparator(v[1]));
}

}  // namespace

// The per-user configuration folder: on Windows the roaming application
// data, where VS Code (and the extensions under its user folder) keep
// their files; elsewhere the XDG one.
std::string userConfigDir() {
  if (onWindows()) return appData();
  return xdgConfigHome();
}

std::string xdgConfigHome() {
  const std::string v = platform::Getenv("XDG_CONFIG_HOME");
  return absoluteFolder(v) ? v : inHome({".config"});
}

std::string codexHome() {
  const std::string v = platform::Getenv("CODEX_HOME");
  return !v.empty() ? v : inHome({".codex"});
}

std::function<std::string()> executablePath = [] { return platform::ExecutablePath(); };

namespace {

// uvx runs a tool from an unpacked archive in its cache ("…/archive-v0/…").
bool runningUnderUVX() {
  if (platform::Getenv("UV").empty()) return false;
  std::string exe;
  try {
    exe = executablePath();
  } catch (const Error&) {
    return false;
  }
  std::replace(exe.begin(), exe.end(), '\\', '/');
  for (const auto& segment : util::Split(exe, '/')) {
    if (util::StartsWith(segment, "archive-v")) return true;
  }
  return false;
}

}  // namespace

Launch LaunchFor(const std::string& env) {
  std::vector<std::string> bridge = {"--env", env, "mcp", "serve"};
  Launch l;
  if (platform::Getenv("ZINDLE_LAUNCHER") == "npx") {
    l.command = "npx";
    l.args = {"-y", "zindle"};
  } else if (runningUnderUVX()) {
    l.command = "uvx";
    l.args = {"zindle"};
  } else {
    l.command = "zindle";
  }
  l.args.insert(l.args.end(), bridge.begin(), bridge.end());
  return l;
}

std::string InstallNote(std::string_view name, const Launch& launch) {
  const host* h = lookup(name);
  return h != nullptr && h->installNote ? h->installNote(launch) : "";
}

bool RewritesWhileRunning(std::string_view name) {
  return name == "claude-desktop";
}

Error invalid(const std::string& path, const std::string& complaint) {
  return Error(path + " " + complaint + ": refusing to change it — fix it first",
               std::make_shared<const Refusal>());
}

std::string cleanPath(std::string_view path) {
  const char sep = onWindows() ? '\\' : '/';
  // Windows: a drive ("C:") or a share ("\\\\server\\share") stays in front.
  std::string volume;
  if (onWindows()) {
    if (path.size() >= 2 && path[1] == ':') {
      volume = std::string(path.substr(0, 2));
      path.remove_prefix(2);
    } else if (path.size() > 2 && isSeparator(path[0]) && isSeparator(path[1]) &&
               !isSeparator(path[2])) {
      std::size_t end = 2;
      for (int part = 0; part < 2; ++part) {
        while (end < path.size() && !isSeparator(path[end])) ++end;
        if (part == 0 && end < path.size()) ++end;
      }
      volume = std::string(path.substr(0, end));
      std::replace(volume.begin(), volume.end(), '/', '\\');
      path.remove_prefix(end);
    }
  }
  if (path.empty()) return volume.empty() ? "." : volume + (volume.size() > 2 ? "" : ".");
  const bool rooted = isSeparator(path.front());
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && isSeparator(path[i])) ++i;
    std::size_t j = i;
    while (j < path.size() && !isSeparator(path[j])) ++j;
    const std::string_view part = path.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = volume;
  if (rooted) out += sep;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  return out == volume ? volume + "." : out;
}

std::string withSeparator(const std::string& folder) {
  if (!folder.empty() && isSeparator(folder.back())) return folder;
  return folder + (onWindows() ? '\\' : '/');
}

}  // namespace zindle::hosts
