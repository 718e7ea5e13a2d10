// JSON host configs: a top-level object whose member `key` (mcpServers, or
// servers for VS Code) maps server names to entries. Every edit goes
// through the order-preserving object, so the rest of the user's file
// survives with its order and value texts.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "hosts/configfile.h"
#include "hosts/hosts.h"
#include "jsonedit/jsonedit.h"

namespace zindle::hosts {

// What a host's own reader accepts beyond strict JSON (its record's
// `commentsAllowed`, `trailingCommasAllowed` and `byteOrderMarkAllowed`).
struct JSONSyntax {
  bool comments = false;
  bool trailingCommas = false;
  bool byteOrderMark = false;
};
JSONSyntax syntaxOf(const host& h);

struct JSONConfig {
  jsonedit::Object root;  // as plain JSON
  jsonedit::Object servers;
  // Set when the file holds comments, trailing commas or a byte-order mark
  // that the host's reader accepts: edits are made to this text in place.
  std::optional<jsonedit::Commented> commented;
};

// The file's root and servers objects. A missing file gives empty objects.
// Throws `invalid` "is not valid JSON" for a file that does not parse, or
// that holds comments, trailing commas or a byte-order mark the host's
// reader (`syntax`) does not accept; then `notAccepted`, when given, says
// which of those alone stopped it. Throws "has a <key> that is not a JSON
// object" when the servers member is anything but an object or null.
JSONConfig readJSON(const FileSnapshot& file, const std::string& key, const JSONSyntax& syntax = {},
                    jsonedit::Extensions* notAccepted = nullptr);
JSONConfig readJSON(const std::string& path, const std::string& key, const JSONSyntax& syntax = {});

// With `preview`, nothing is written: it receives the new text.
// Writes or replaces the entry `name`: plain {command, args, env: {}}, or
// typed {type: "stdio", command, args}. Other members and servers keep
// their order and text; a replaced entry keeps its position. A file with
// comments that the host accepts keeps every byte outside the entry; one
// with what the host does not accept is refused with what to add by hand.
void writeJSONEntry(const std::string& path, const std::string& key, bool typed,
                    const std::string& name, const std::string& command,
                    const std::vector<std::string>& args, std::string* preview = nullptr,
                    const JSONSyntax& syntax = {});
// The same for an entry already shaped for the host (hosts::EntryFor).
void writeJSONEntry(const std::string& path, const std::string& key, const std::string& name,
                    const nlohmann::ordered_json& entry, std::string* preview = nullptr,
                    const JSONSyntax& syntax = {});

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
// A file with comments is deleted only when no comment is left in it.
RemoveOutcome removeJSONEntries(const std::string& path, const std::string& key,
                                const std::vector<std::string>& names,
                                std::string* preview = nullptr, const JSONSyntax& syntax = {});

// The server names the file defines, in file order; empty when the file is
// missing or unreadable in any way.
std::vector<std::string> jsonServerNames(const std::string& path, const std::string& key,
                                         const JSONSyntax& syntax = {});

// The bytes written for a root: its fixed layout and one line end.
std::string jsonFileText(const jsonedit::Object& root);

// Claude Code's settings file (~/.claude/settings.json) when this program's
// Claude Code plugin ("zindle@<marketplace>") is enabled in it with the
// value true; otherwise empty.
std::string ClaudeCodePluginSettings();

}  // namespace zindle::hosts
