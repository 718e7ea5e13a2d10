// JSON host configs: a top-level object whose member `key` (mcpServers, or
// servers for VS Code) maps server names to entries. Every edit goes
// through the order-preserving object, so the rest of the user's file
// survives with its order and value texts.
#pragma once

#include <string>
#include <vector>

#include "hosts/configfile.h"
#include "jsonedit/jsonedit.h"

namespace zindle::hosts {

struct JSONConfig {
  jsonedit::Object root;
  jsonedit::Object servers;
};

// The file's root and servers objects. A missing file gives empty objects.
// Throws `invalid` "is not valid JSON" for a file that does not parse (JSON
// with comments or trailing commas included), and "has a <key> that is not
// a JSON object" when the servers member is anything but an object or null.
JSONConfig readJSON(const FileSnapshot& file, const std::string& key);
JSONConfig readJSON(const std::string& path, const std::string& key);

// With `preview`, nothing is written: it receives the new text.
// Writes or replaces the entry `name`: plain {command, args, env: {}}, or
// typed {type: "stdio", command, args}. Other members and servers keep
// their order and text; a replaced entry keeps its position.
void writeJSONEntry(const std::string& path, const std::string& key, bool typed,
                    const std::string& name, const std::string& command,
                    const std::vector<std::string>& args, std::string* preview = nullptr);

// What a removal leaves for the caller.
struct RemoveOutcome {
  // The file to delete (nothing else would be left in it); empty when the
  // file was rewritten instead.
  std::string deletePath;
  // The file as read for that decision, so the caller can make sure it did
  // not change before deleting it.
  FileSnapshot seen;
};

// Removes the entries `names`. Throws the lookup error of a missing file.
// With `preview`, nothing is written or deleted: it receives the new text
// (empty when the file would be deleted).
RemoveOutcome removeJSONEntries(const std::string& path, const std::string& key,
                                const std::vector<std::string>& names,
                                std::string* preview = nullptr);

// The server names the file defines, in file order; empty when the file is
// missing or unreadable in any way.
std::vector<std::string> jsonServerNames(const std::string& path, const std::string& key);

// The bytes written for a root: its fixed layout and one line end.
std::string jsonFileText(const jsonedit::Object& root);

// Claude Code's settings file (~/.claude/settings.json) when this program's
// Claude Code plugin ("zindle@<marketplace>") is enabled in it with the
// value true; otherwise empty.
std::string ClaudeCodePluginSettings();

}  // namespace zindle::hosts
