#include "hosts/jsonconfig.h"

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "hosts/hosts.h"
#include "platform/fs.h"
#include "util/strings.h"

namespace zindle::hosts {

JSONConfig readJSON(const FileSnapshot& file, const std::string& key) {
  JSONConfig cfg;
  try {
    cfg.root = jsonedit::Object::Parse(file.holder, file.text);
  } catch (const Error&) {
    throw invalid(file.path, "is not valid JSON");
  }
  try {
    cfg.servers = cfg.root.Child(key);
  } catch (const Error&) {
    throw invalid(file.path, "has a " + key + " that is not a JSON object");
  }
  return cfg;
}

JSONConfig readJSON(const std::string& path, const std::string& key) {
  return readJSON(readSnapshot(path), key);
}

std::string jsonFileText(const jsonedit::Object& root) {
  std::string out;
  root.MarshalTo(out);
  out += '\n';
  return out;
}

void writeJSONEntry(const std::string& path, const std::string& key, bool typed,
                    const std::string& name, const std::string& command,
                    const std::vector<std::string>& args, std::string* preview) {
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  if (typed) entry["type"] = "stdio";
  entry["command"] = command;
  entry["args"] = args;
  if (!typed) entry["env"] = nlohmann::ordered_json::object();
  JSONConfig cfg;
  editConfig(path, [&](const FileSnapshot& file) -> std::optional<Producer> {
    cfg = readJSON(file, key);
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
                                const std::vector<std::string>& names, std::string* preview) {
  RemoveOutcome outcome;
  editConfigText(path, [&](const FileSnapshot& file) -> std::optional<std::string> {
    if (!file.exists) throw Error("stat " + path + ": " + std::strerror(ENOENT));
    JSONConfig cfg = readJSON(file, key);
    for (const auto& n : names) cfg.servers.Delete(n);
    outcome.seen = file;
    // A file reached through a link is rewritten, never deleted: the link
    // is what the host reads, the file it names the user's managed copy.
    if (cfg.servers.Len() == 0 && file.target == file.path &&
        (cfg.root.Len() == 0 || (cfg.root.Len() == 1 && cfg.root.Has(key)))) {
      outcome.deletePath = path;
      if (preview != nullptr) preview->clear();
      return std::nullopt;
    }
    outcome.deletePath.clear();
    cfg.root.SetObject(key, cfg.servers);
    if (preview != nullptr) {
      *preview = jsonFileText(cfg.root);
      return std::nullopt;
    }
    return jsonFileText(cfg.root);
  });
  return outcome;
}

std::vector<std::string> jsonServerNames(const std::string& path, const std::string& key) {
  try {
    const auto text = platform::ReadFileIfExists(path);
    if (!text) return {};
    return jsonedit::Object::Parse(*text).Child(key).Keys();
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
      if (value.is_boolean() && value.get<bool>() && util::StartsWith(id, "zindle@")) return path;
    }
  } catch (const std::exception&) {
    // An unreadable or undecodable settings file enables nothing.
  }
  return "";
}

}  // namespace zindle::hosts
