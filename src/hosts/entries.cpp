#include "hosts/entries.h"

#include <unistd.h>

#include "exits/error.h"
#include "hosts/configfile.h"
#include "hosts/hosts.h"
#include "hosts/jsonconfig.h"
#include "hosts/tomlconfig.h"
#include "platform/fs.h"
#include "util/quote.h"
#include "util/strings.h"

namespace zindle::hosts {

namespace {

const host& known(const std::string& name) {
  const host* h = lookup(name);
  if (h == nullptr) throw Error("unknown host " + util::Quote(name));
  return *h;
}

}  // namespace

void WriteEntry(const std::string& hostName, const std::string& path, const std::string& name,
                const std::string& command, const std::vector<std::string>& args) {
  const host& h = known(hostName);
  if (h.format == Format::TOML) {
    writeTOMLEntry(path, name, command, args);
    return;
  }
  writeJSONEntry(path, h.serversKey, h.typedEntry, name, command, args);
}

void RemoveEntries(const std::string& hostName, const std::string& path,
                   const std::vector<std::string>& names) {
  const host& h = known(hostName);
  // A file emptied by the removal is deleted only if nobody wrote to it
  // since it was read; otherwise the removal is made again on the new text.
  for (int attempt = 0; attempt < kEditTries; ++attempt) {
    const RemoveOutcome outcome = h.format == Format::TOML
                                      ? removeTOMLEntries(path, names)
                                      : removeJSONEntries(path, h.serversKey, names);
    if (outcome.deletePath.empty()) return;
    if (!unchangedSince(outcome.seen)) continue;
    platform::RemoveFile(outcome.deletePath);
    removeEmptyDirs(platform::DirName(outcome.deletePath), h.dirs());
    return;
  }
  throw keptChanging(path);
}

std::vector<std::string> ZindleEntries(const std::string& hostName, const std::string& path) {
  const host* h = lookup(hostName);
  if (h == nullptr) return {};
  const std::vector<std::string> all =
      h->format == Format::TOML ? tomlServerNames(path) : jsonServerNames(path, h->serversKey);
  std::vector<std::string> ours;
  for (const auto& n : all) {
    if (n.find("zindle") != std::string::npos) ours.push_back(n);
  }
  return ours;
}

std::vector<std::string> ServerNames(const std::string& hostName, const std::string& path) {
  const host& h = known(hostName);
  if (h.format == Format::TOML) return readTOMLServerNames(path);
  return readJSON(path, h.serversKey).servers.Keys();
}

void removeEmptyDirs(const std::string& folder, const std::vector<std::string>& roots) {
  std::string dir = cleanPath(folder);
  std::string root;
  for (const auto& r : roots) {
    const std::string c = cleanPath(r);
    if (dir == c || util::StartsWith(dir, c == "/" ? c : c + "/")) {
      root = c;
      break;
    }
  }
  if (root.empty()) return;
  const std::string homeDir = cleanPath(home());
  for (;;) {
    if (dir == homeDir) return;
    if (rmdir(dir.c_str()) != 0) return;
    if (dir == root) return;
    dir = platform::DirName(dir);
  }
}

}  // namespace zindle::hosts
