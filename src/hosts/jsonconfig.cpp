/*
 * Adds, replaces, removes and lists server entries in the JSON config files of hosts. A read tries
 * the strict parser first and falls back to the comment-aware one, so an edit works either on an
 * object tree that is serialized again or on the user's text in place. Writers hand a callback to
 * `editConfig` or `editConfigText`; it gets the file's snapshot and returns the new content, or
 * nothing when a preview was filled or the file is left for the caller to delete. Files that
 * cannot be edited surface as thrown errors, with the manual step added when only the host's
 * syntax limits stand in the way.
 */
#include "hosts/jsonconfig.h"

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "hosts/hosts.h"
#include "platform/fs.h"
#include "util/rawjson.h"
#include "util/strings.h"

namespace zindle::hosts {

// The initializer is positional and all three members are bool, so reordering the fields of
// `JSONSyntax` would still compile but mix up the permissions.
JSONSyntax syntaxOf(const host& h) {
  return JSONSyntax{h.commentsAllowed, h.trailingCommasAllowed, h.byteOrderMarkAllowed};
}

JSONConfig readJSON(const FileSnapshot& file, const std::string& key, const JSONSyntax& syntax,
                    jsonedit::Extensions* notAccepted) {
  JSONConfig cfg;
  try {
    cfg.root = jsonedit::Object::Parse(file.holder, file.text);
  } catch (const Error&) {
    std::optional<jsonedit::Commented> doc;
    try {
      doc.emplace(std::string(file.text));
    } catch (const Error&) {
      // `notAccepted` stays untouched here, which is how `readForEdit` tells a broken file from
      // one that merely uses unsupported syntax.
      throw invalid(file.path, "is not valid JSON");
    }
    const jsonedit::Extensions found = doc->Found();
    jsonedit::Extensions refused;
    // Only what the file really holds and the host does not accept counts: a file with comments
    // and a trailing comma, for a host accepting comments alone, is refused with just
    // `trailingCommas` set.
    refused.comments = found.comments && !syntax.comments;
    refused.trailingCommas = found.trailingCommas && !syntax.trailingCommas;
    refused.byteOrderMark = found.byteOrderMark && !syntax.byteOrderMark;
    if (refused.any()) {
      if (notAccepted != nullptr) *notAccepted = refused;
      throw invalid(file.path, "is not valid JSON");
    }
    // Both forms are kept: the plain one answers lookups and counts, the commented one is the text
    // that gets edited and written.
    cfg.root = doc->Plain();
    cfg.commented = std::move(doc);
  }
  try {
    cfg.servers = cfg.root.Child(key);
  } catch (const Error&) {
    throw invalid(file.path, "has a " + key + " that is not a JSON object");
  }
  return cfg;
}

JSONConfig readJSON(const std::string& path, const std::string& key, const JSONSyntax& syntax) {
  return readJSON(readSnapshot(path), key, syntax);
}

namespace {

// What the file holds that the host's reader refuses, in words.
std::string notAcceptedText(const jsonedit::Extensions& e) {
  // Three parts come out as "A, B and C", two as "A and B".
  std::vector<std::string> parts;
  if (e.comments) parts.emplace_back("comments");
  if (e.trailingCommas) parts.emplace_back("commas after a last member or element");
  if (e.byteOrderMark) parts.emplace_back("a byte-order mark");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

// Reads the file for an edit. A refusal for what only the host's reader
// does not accept says so, and what to do by hand (`byHand`).
JSONConfig readForEdit(const FileSnapshot& file, const std::string& key, const JSONSyntax& syntax,
                       const std::string& byHand) {
  jsonedit::Extensions refused;
  try {
    return readJSON(file, key, syntax, &refused);
  } catch (const Error& err) {
    // Nothing was refused for syntax alone, so the original error goes on unchanged; this also
    // covers a servers member of the wrong type.
    if (!refused.any()) throw;
    throw Error(err.message() + "\nIt holds " + notAcceptedText(refused) +
                    ", which this host's own reader does not accept either (it reads strict "
                    "JSON), so the file is not valid for the host as it is; zindle edits such a "
                    "file only for hosts whose reader accepts it. Remove them, or " +
                    byHand,
                std::make_shared<const Refusal>());
  }
}

// The JSON string form, so that a member shown in a refusal can be pasted into the file as it
// stands.
std::string quoted(const std::string& s) {
  return util::EncodeString(s);
}

}  // namespace

// `writeJSONEntry` streams the same bytes in pieces; the two must stay alike or a preview would
// differ from the file written.
std::string jsonFileText(const jsonedit::Object& root) {
  std::string out;
  root.MarshalTo(out);
  out += '\n';
  return out;
}

void writeJSONEntry(const std::string& path, const std::string& key, bool typed,
                    const std::string& name, const std::string& command,
                    const std::vector<std::string>& args, std::string* preview,
                    const JSONSyntax& syntax) {
  // The ordered type keeps insertion order, so `type` comes first in the written entry.
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  if (typed) entry["type"] = "stdio";
  entry["command"] = command;
  entry["args"] = args;
  if (!typed) entry["env"] = nlohmann::ordered_json::object();
  writeJSONEntry(path, key, name, entry, preview, syntax);
}

void writeJSONEntry(const std::string& path, const std::string& key, const std::string& name,
                    const nlohmann::ordered_json& entry, std::string* preview,
                    const JSONSyntax& syntax) {
  const std::string byHand = "add this member to the " + quoted(key) + " object by hand:\n\n" +
                             quoted(name) + ": " + entry.dump(2);
  // Declared outside the callback because the returned producers hold it by reference and run
  // after the callback has returned.
  JSONConfig cfg;
  editConfig(path, [&](const FileSnapshot& file) -> std::optional<Producer> {
    cfg = readForEdit(file, key, syntax, byHand);
    if (cfg.commented) {
      cfg.commented->Set({key, name}, entry);
      if (preview != nullptr) {
        *preview = cfg.commented->Text();
        return std::nullopt;
      }
      return Producer([&cfg](const Sink& sink) { sink(cfg.commented->Text()); });
    }
    // The servers object is edited apart from the root and must be put back, or the change would
    // be missing from the output.
    cfg.servers.SetValue(name, entry);
    cfg.root.SetObject(key, cfg.servers);
    if (preview != nullptr) {
      *preview = jsonFileText(cfg.root);
      return std::nullopt;
    }
    // Written out in pieces: a large file (Claude Code's) is never held
    // twice.
    return Producer([&cfg](const Sink& sink) {
      cfg.root.MarshalTo(sink);
      sink("\n");
    });
  });
}

RemoveOutcome removeJSONEntries(const std::string& path, const std::string& key,
                                const std::vector<std::string>& names, std::string* preview,
                                const JSONSyntax& syntax) {
  RemoveOutcome outcome;
  std::string byHand = "remove the member";
  if (names.size() != 1) byHand += "s";
  for (std::size_t i = 0; i < names.size(); ++i) byHand += (i > 0 ? ", " : " ") + quoted(names[i]);
  byHand += " from the " + quoted(key) + " object by hand.";
  editConfigText(path, [&](const FileSnapshot& file) -> std::optional<std::string> {
    if (!file.exists) throw Error("stat " + path + ": " + std::strerror(ENOENT));
    JSONConfig cfg = readForEdit(file, key, syntax, byHand);
    // Done for commented files too, since the deletion test below counts what is left in
    // `cfg.servers`.
    for (const auto& n : names) cfg.servers.Delete(n);
    outcome.seen = file;
    std::string text;
    bool commentsLeft = false;
    if (cfg.commented) {
      for (const auto& n : names) cfg.commented->Delete({key, n});
      text = cfg.commented->Text();
      // Asked after the entries are gone, so only comments still in the text keep the file from
      // being deleted.
      commentsLeft = cfg.commented->Found().comments;
    }
    // A file reached through a link is rewritten, never deleted: the link
    // is what the host reads, the file it names the user's managed copy.
    // Nor is a file that still holds the user's comments.
    if (cfg.servers.Len() == 0 && file.target == file.path && !commentsLeft &&
        (cfg.root.Len() == 0 || (cfg.root.Len() == 1 && cfg.root.Has(key)))) {
      // With "zindle" removed, {"mcpServers": {"zindle": {}}} ends up here, while a file that also
      // has a "theme" member has two root members and is rewritten with an empty servers object.
      outcome.deletePath = path;
      if (preview != nullptr) preview->clear();
      return std::nullopt;
    }
    // `outcome` outlives a single call of the callback, so a path set by an earlier call must not
    // remain once the file is to be rewritten.
    outcome.deletePath.clear();
    if (!cfg.commented) {
      cfg.root.SetObject(key, cfg.servers);
      text = jsonFileText(cfg.root);
    }
    if (preview != nullptr) {
      *preview = std::move(text);
      return std::nullopt;
    }
    return text;
  });
  return outcome;
}

// Under the default strict syntax a file with comments yields no names, so pass the host's own
// syntax to see its entries.
std::vector<std::string> jsonServerNames(const std::string& path, const std::string& key,
                                         const JSONSyntax& syntax) {
  try {
    const FileSnapshot file = readSnapshot(path);
    if (!file.exists) return {};
    return readJSON(file, key, syntax).servers.Keys();
  } catch (const Error&) {
    return {};
  }
}

std::string ClaudeCodePluginSettings() {
  const std::string path =
      platform::JoinPath(platform::JoinPath(home(), ".claude"), "settings.json");
  try {
    const auto text = platform::ReadFileIfExists(path);
    if (!text) return "";
    const nlohmann::json doc = nlohmann::json::parse(*text);
    if (!doc.is_object()) return "";
    const auto it = doc.find("enabledPlugins");
    if (it == doc.end() || it->is_null()) return "";
    if (!it->is_object()) return "";
    for (const auto& [id, value] : it->items()) {
      // The value must be the boolean true, not the string "true", and the "@" in the prefix keeps
      // out an id such as "zindle-extra@shop".
      if (value.is_boolean() && value.get<bool>() && util::StartsWith(id, "zindle@")) return path;
    }
  } catch (const std::exception&) {
    // An unreadable or undecodable settings file enables nothing.
  }
  return "";
}

}  // namespace zindle::hosts
