/*
 * Turns host-level requests into edits of one config file, and recognises this program's entries
 * when reading such a file back. Writing and removing look the host up, refuse an empty path,
 * check that the file may be written, and then pass the work to the TOML or JSON editor. During a
 * dry run both call themselves again with a text to fill, and the resulting change goes to the
 * preview sink. Entries are recognised by their command line, not their server name, so a renamed
 * entry is still found.
 */
#include "hosts/entries.h"

#include <functional>

#include <nlohmann/json.hpp>

#include "exits/error.h"
#include "hosts/changes.h"
#include "hosts/configfile.h"
#include "hosts/hosts.h"
#include "hosts/jsonconfig.h"
#include "hosts/tomlconfig.h"
#include "platform/fs.h"
#include "util/quote.h"
#include "util/strings.h"

namespace zindle::hosts {

namespace {

// The reference points into the host table, which is built once and kept for the life of the
// program, so callers may hold it.
const host& known(const std::string& name) {
  const host* h = lookup(name);
  if (h == nullptr) throw Error("unknown host " + util::Quote(name));
  return *h;
}

// A host that reads no file on this system (Visual Studio outside Windows)
// resolves to no path; nothing can be written there.
void requirePath(const host& h, const std::string& path) {
  if (!path.empty()) return;
  throw Error(h.name + " reads no config file on this system; name a file with --config");
}

// In a preview, the change that `make` (which fills a preview text, empty
// for a deletion) would make, handed to the preview's sink.
void preview(const std::string& host, const std::string& path,
             const std::function<void(std::string*)>& make) {
  std::string after;
  // `make` runs first, so a refusal thrown by the editor leaves before any change is reported.
  make(&after);
  const FileSnapshot now = readSnapshot(path);
  Change change;
  change.host = host;
  change.path = path;
  change.existed = now.exists;
  change.before = std::string(now.text);
  change.deleted = now.exists && after.empty();
  change.after = std::move(after);
  // An edit that leaves an existing file's text as it was is not reported as a change.
  if (change.existed && change.before == change.after) return;
  previewChange(change);
}

}  // namespace

nlohmann::ordered_json EntryFor(EntryShape shape, const std::string& command,
                                const std::vector<std::string>& args) {
  using json = nlohmann::ordered_json;
  // The ordered JSON type keeps members in the order they are assigned, so the order of the lines
  // in each case is the order in the file.
  json entry = json::object();
  switch (shape) {
    case EntryShape::Plain:
      entry["command"] = command;
      entry["args"] = args;
      entry["env"] = json::object();
      break;
    case EntryShape::StdioTyped:
    case EntryShape::StdioTypedWithEnv:
      entry["type"] = "stdio";
      entry["command"] = command;
      entry["args"] = args;
      if (shape == EntryShape::StdioTypedWithEnv) entry["env"] = json::object();
      break;
    case EntryShape::LocalWithTools:
      entry["type"] = "local";
      entry["command"] = command;
      entry["args"] = args;
      entry["env"] = json::object();
      entry["tools"] = json::array({"*"});
      break;
    case EntryShape::LocalCommandArray: {
      // The program and its arguments share one array here: "npx" with "-y", "zindle" becomes
      // ["npx", "-y", "zindle"].
      json line = json::array({command});
      for (const auto& a : args) line.push_back(a);
      entry["type"] = "local";
      entry["command"] = std::move(line);
      entry["enabled"] = true;
      break;
    }
  }
  return entry;
}

void WriteEntry(const std::string& hostName, const std::string& path, const std::string& name,
                const std::string& command, const std::vector<std::string>& args,
                std::string* preview) {
  const host& h = known(hostName);
  requirePath(h, path);
  // The file is looked at before the edit, so a refusal comes first even
  // where the edit itself would write nothing.
  checkWritable(path);
  // The inner call passes a non-null text, so it skips this branch and the recursion ends after
  // one level. The namespace is spelled out because the parameter `preview` hides the function of
  // that name.
  if (preview == nullptr && DryRunActive()) {
    hosts::preview(hostName, path, [&](std::string* text) {
      WriteEntry(hostName, path, name, command, args, text);
    });
    return;
  }
  // Kept in a named variable so that it lives until the function returns and thus spans the editor
  // call below. The callback captures by reference and must not outlive this call.
  const BeforeReplace keep(
      [&](const FileSnapshot& snap) { KeepBackup(hostName, path, snap.text); });
  // The TOML editor takes the command and arguments directly; the servers key and entry shape
  // matter to JSON hosts alone.
  if (h.format == Format::TOML) {
    writeTOMLEntry(path, name, command, args, preview);
    return;
  }
  writeJSONEntry(path, h.serversKey, name, EntryFor(h.shape, command, args), preview, syntaxOf(h));
}

void RemoveEntries(const std::string& hostName, const std::string& path,
                   const std::vector<std::string>& names, std::string* preview) {
  const host& h = known(hostName);
  requirePath(h, path);
  checkWritable(path);
  if (preview == nullptr && DryRunActive()) {
    hosts::preview(hostName, path,
                   [&](std::string* text) { RemoveEntries(hostName, path, names, text); });
    return;
  }
  // A preview needs the new text alone, so it leaves before the backup callback and the deletion
  // loop are set up.
  if (preview != nullptr) {
    if (h.format == Format::TOML) {
      removeTOMLEntries(path, names, preview);
    } else {
      removeJSONEntries(path, h.serversKey, names, preview, syntaxOf(h));
    }
    return;
  }
  const BeforeReplace keep(
      [&](const FileSnapshot& snap) { KeepBackup(hostName, path, snap.text); });
  // A file emptied by the removal is deleted only if nobody wrote to it
  // since it was read; otherwise the removal is made again on the new text.
  for (int attempt = 0; attempt < kEditTries; ++attempt) {
    // The editor is run afresh on each attempt, so a retry works from a new outcome and not from
    // the text seen before.
    const RemoveOutcome outcome =
        h.format == Format::TOML
            ? removeTOMLEntries(path, names)
            : removeJSONEntries(path, h.serversKey, names, nullptr, syntaxOf(h));
    // An empty `deletePath` means there is no file left to delete here, and the removal is
    // finished.
    if (outcome.deletePath.empty()) return;
    if (!unchangedSince(outcome.seen)) continue;
    // The deletion is done here and not by the editor, so the backup is made explicitly, from the
    // text the removal was based on, and before the file goes.
    KeepBackup(hostName, path, outcome.seen.text);
    platform::RemoveFile(outcome.deletePath);
    removeEmptyDirs(platform::DirName(outcome.deletePath), h.dirs());
    return;
  }
  throw keptChanging(path);
}

bool launchesBridge(const std::string& command, const std::vector<std::string>& args,
                    OurEntry& out) {
  // `skip` counts the launcher's own words in front of the bridge arguments. For npx with "-y
  // zindle --env prod mcp serve" it is 2, the size must be 2 + 4, and the environment is args[3].
  std::size_t skip = 0;
  if (command == "zindle") {
    skip = 0;
  } else if (command == "npx" && args.size() >= 2 && args[0] == "-y" && args[1] == "zindle") {
    skip = 2;
  } else if (command == "uvx" && !args.empty() && args[0] == "zindle") {
    skip = 1;
  } else {
    return false;
  }
  // The size must match exactly, so a command line with an extra argument is not taken for ours.
  // `out` is written only after every test has passed, and its name is left for the caller to
  // fill.
  if (args.size() != skip + 4 || args[skip] != "--env" || args[skip + 1].empty() ||
      args[skip + 2] != "mcp" || args[skip + 3] != "serve") {
    return false;
  }
  out.env = args[skip + 1];
  out.launcher = command;
  return true;
}

namespace {

// The command line of a JSON entry: a `command` text with an `args` array
// of texts, or (opencode, Kilo) one `command` array of texts and no `args`.
bool commandLine(const nlohmann::json& v, std::string& command, std::vector<std::string>& args) {
  // The caller must have checked that `command` exists, since indexing a const JSON object with a
  // missing key is not allowed.
  const nlohmann::json& c = v["command"];
  std::vector<std::string> words;
  auto texts = [&words](const nlohmann::json& list) {
    if (!list.is_array()) return false;
    for (const auto& a : list) {
      if (!a.is_string()) return false;
      words.push_back(a.get<std::string>());
    }
    return true;
  };
  if (c.is_string()) {
    command = c.get<std::string>();
    // A missing `args` counts as no arguments, but one that is not an array of texts refuses the
    // entry. By then `command` is already set, so the outputs mean nothing after a false return.
    if (v.contains("args") && !texts(v["args"])) return false;
    args = std::move(words);
    return true;
  }
  if (!texts(c) || words.empty() || v.contains("args")) return false;
  command = words.front();
  args.assign(words.begin() + 1, words.end());
  return true;
}

std::vector<OurEntry> jsonOurEntries(const std::string& path, const std::string& key,
                                     const JSONSyntax& syntax) {
  std::vector<OurEntry> out;
  try {
    const JSONConfig cfg = readJSON(path, key, syntax);
    for (const auto& name : cfg.servers.Keys()) {
      // Parsing with exceptions turned off yields a discarded value on bad text, which is not an
      // object and is skipped like other foreign entries.
      const nlohmann::json v = nlohmann::json::parse(cfg.servers.Raw(name), nullptr, false);
      if (!v.is_object() || !v.contains("command")) continue;
      std::string command;
      std::vector<std::string> args;
      if (!commandLine(v, command, args)) continue;
      OurEntry e;
      if (launchesBridge(command, args, e)) {
        e.name = name;
        out.push_back(std::move(e));
      }
    }
  } catch (const Error&) {
    return {};
  }
  return out;
}

}  // namespace

std::vector<OurEntry> OurEntries(const std::string& hostName, const std::string& path) {
  const host* h = lookup(hostName);
  // An unknown host gives an empty list here, where `ServerNames` throws.
  if (h == nullptr || path.empty()) return {};
  if (h->format == Format::TOML) {
    std::vector<OurEntry> out;
    for (const auto& [name, command, args] : tomlServerCommands(path)) {
      OurEntry e;
      if (launchesBridge(command, args, e)) {
        e.name = name;
        out.push_back(std::move(e));
      }
    }
    return out;
  }
  return jsonOurEntries(path, h->serversKey, syntaxOf(*h));
}

std::vector<std::string> OurEntryNames(const std::string& hostName, const std::string& path,
                                       const std::string& env) {
  std::vector<std::string> out;
  for (const auto& e : OurEntries(hostName, path)) {
    if (e.env == env) out.push_back(e.name);
  }
  return out;
}

std::vector<std::string> ServerNames(const std::string& hostName, const std::string& path) {
  const host& h = known(hostName);
  if (path.empty()) return {};  // no file on this system
  if (h.format == Format::TOML) return readTOMLServerNames(path);
  return readJSON(path, h.serversKey, syntaxOf(h)).servers.Keys();
}

HostInventory Inventory(const std::string& hostName) {
  // Called for its exception alone, so an unknown name fails before any field is filled.
  known(hostName);
  HostInventory inv;
  inv.host = hostName;
  inv.installed = Installed(hostName);
  inv.file = ResolveConfig(hostName);
  if (inv.file.empty()) return inv;  // no file on this system
  try {
    const FileSnapshot snap = readSnapshot(inv.file);
    inv.exists = snap.exists;
    // The names are thrown away; the call is made because it throws on a file that cannot be
    // parsed, while `OurEntries` would return an empty list for a JSON host. `exists` is already
    // set, so a broken file is still shown as present.
    if (snap.exists) ServerNames(hostName, inv.file);
  } catch (const Error& err) {
    inv.readable = false;
    inv.problem = err.message();
    return inv;
  }
  inv.entries = OurEntries(hostName, inv.file);
  return inv;
}

void removeEmptyDirs(const std::string& folder, const std::vector<std::string>& roots) {
  std::string dir = cleanPath(folder);
  std::string root;
  for (const auto& r : roots) {
    const std::string c = cleanPath(r);
    // The separator keeps a sibling with the same beginning out: root /u/.kiro holds
    // /u/.kiro/settings but not /u/.kiro-old. Both sides are cleaned first because the comparison
    // is plain text.
    if (dir == c || util::StartsWith(dir, withSeparator(c))) {
      root = c;
      break;
    }
  }
  // No root holds the folder, so nothing is removed.
  if (root.empty()) return;
  const std::string homeDir = cleanPath(home());
  for (;;) {
    // The home test comes before the removal and the root test after it, so the root itself may go
    // but the home folder stays. From /u/.continue/mcpServers with root /u/.continue, both folders
    // are removed if empty, and the climb ends there.
    if (dir == homeDir) return;
    // A folder that was not removed ends the climb, since its parents still hold it.
    if (!removeFolderIfEmpty(dir)) return;
    if (dir == root) return;
    dir = platform::DirName(dir);
  }
}

}  // namespace zindle::hosts
