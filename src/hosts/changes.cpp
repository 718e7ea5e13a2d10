/*
 * Keeps copies of host config files, puts them back, and hands previewed changes to a sink while a
 * dry run is active. A copy is a pair of files in the host's folder, the bytes and a JSON record,
 * and only the record makes it listable. KeepBackup skips a host and path already handled in this
 * run, which it remembers in a process-wide set until BeginRun empties it. Restore sends the
 * current file through KeepBackup before it writes the chosen copy over it.
 */
#include "hosts/changes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/credentials.h"
#include "exits/error.h"
#include "hosts/configfile.h"
#include "hosts/hosts.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace zindle::hosts {

namespace {

// The one sink of the process; an empty one means that no dry run is active.
ChangeSink& sinkSlot() {
  static ChangeSink sink;
  return sink;
}

// The files this run has kept a copy of.
std::set<std::string>& keptThisRun() {
  static std::set<std::string> kept;
  return kept;
}

// Counted for one host and path together, so a host with two config files can have ten copies of
// each.
constexpr std::size_t kKeepPerFile = 10;

// "2026-12-17T23:15:00.123Z" and the same without separators, which sorts
// in time order as a file name.
std::pair<std::string, std::string> stamps(platform::TimePoint t) {
  using namespace std::chrono;
  const auto ms = time_point_cast<milliseconds>(t);
  // floor, unlike a truncating cast, keeps the time of day non-negative for dates before 1970 too.
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  char text[40];
  char name[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), long(hms.hours().count()),
                long(hms.minutes().count()), long(hms.seconds().count()),
                long(hms.subseconds().count()));
  std::snprintf(name, sizeof name, "%04d%02u%02uT%02ld%02ld%02ld.%03ldZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), long(hms.hours().count()),
                long(hms.minutes().count()), long(hms.seconds().count()),
                long(hms.subseconds().count()));
  return {text, name};
}

std::string hostDir(const std::string& host) {
  return platform::JoinPath(BackupDir(), host);
}

// The copy's record ("<id>.json") and bytes ("<id>.bak").
std::string recordPath(const std::string& host, const std::string& id) {
  return platform::JoinPath(hostDir(host), id + ".json");
}
std::string bytesPath(const std::string& host, const std::string& id) {
  return platform::JoinPath(hostDir(host), id + ".bak");
}

// Newest first. Ids begin with a fixed-width UTC stamp, so comparing them as text in descending
// order is enough; KeepBackup and Restore rely on this order.
std::vector<Backup> listBackups(const std::string& host) {
  std::vector<Backup> out;
  // Listed through the platform layer, which takes the folder's name as
  // UTF-8 (std::filesystem reads a narrow name in the ANSI code page on
  // Windows, and the folder lies in the user's profile).
  constexpr std::string_view kRecord = ".json";
  const std::string dir = hostDir(host);
  for (const platform::FolderEntry& entry : platform::ListFolder(dir)) {
    const std::string& name = entry.name;
    if (entry.dir || name.size() <= kRecord.size() ||
        name.compare(name.size() - kRecord.size(), kRecord.size(), kRecord) != 0) {
      continue;
    }
    try {
      const auto text = platform::ReadFileIfExists(platform::JoinPath(dir, name));
      if (!text) continue;
      const nlohmann::json rec = nlohmann::json::parse(*text);
      Backup b;
      b.host = rec.at("host").get<std::string>();
      b.path = rec.at("path").get<std::string>();
      b.time = rec.at("time").get<std::string>();
      b.id = name.substr(0, name.size() - kRecord.size());
      if (b.host != host) continue;
      out.push_back(std::move(b));
    } catch (const std::exception&) {
      // A record that cannot be read names no copy.
    }
  }
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.id > b.id; });
  return out;
}

// The bytes go first: if the second removal fails, the record still lists the copy and a later
// pruning can find it again.
void removeCopy(const std::string& host, const std::string& id) {
  platform::RemoveFile(bytesPath(host, id));
  platform::RemoveFile(recordPath(host, id));
}

}  // namespace

DryRun::DryRun(ChangeSink sink) {
  sinkSlot() = std::move(sink);
}

// Empties the slot instead of bringing back an earlier sink, so dry runs must not be nested.
DryRun::~DryRun() {
  sinkSlot() = nullptr;
}

bool DryRunActive() {
  return static_cast<bool>(sinkSlot());
}

void previewChange(const Change& change) {
  if (sinkSlot()) sinkSlot()(change);
}

void BeginRun() {
  keptThisRun().clear();
}

std::string BackupDir() {
  return platform::JoinPath(config::Dir(), "backups");
}

void KeepBackup(const std::string& host, const std::string& path, std::string_view bytes) {
  // The same key form as in Restore, which erases it; the two must stay alike.
  const std::string key = host + "\n" + cleanPath(path);
  if (keptThisRun().count(key) != 0) return;
  const std::vector<Backup> all = listBackups(host);
  std::vector<Backup> same;
  for (const auto& b : all) {
    if (cleanPath(b.path) == cleanPath(path)) same.push_back(b);
  }
  if (!same.empty()) {
    // Only the newest copy is compared. Content equal to an older one is stored again, so the
    // newest copy always matches what was last kept.
    const auto newest = platform::ReadFileIfExists(bytesPath(host, same.front().id));
    if (newest && *newest == bytes) {
      keptThisRun().insert(key);
      return;
    }
  }
  platform::MakeDirs(hostDir(host), 0700);
  const auto [time, name] = stamps(platform::Now());
  // A second copy within the same millisecond gets the next number.
  std::string id;
  // The record decides whether an id is taken. Ids look like 20261217T231500.123Z-000, then -001,
  // and the zero padding keeps them in order as text.
  for (int n = 0;; ++n) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%03d", n);
    id = name + suffix;
    if (!platform::ReadFileIfExists(recordPath(host, id))) break;
  }
  // Bytes before record, so a failure between the two writes leaves no listed copy without its
  // content. The key is added only after both, so a failed attempt can be repeated in the same
  // run.
  platform::WriteFileAtomic(bytesPath(host, id), bytes);
  const nlohmann::json rec = {{"host", host}, {"time", time}, {"path", path}};
  platform::WriteFileAtomic(recordPath(host, id), rec.dump(2) + "\n");
  keptThisRun().insert(key);
  same.insert(same.begin(), Backup{host, path, time, id});
  // With the new copy in front, an eleventh copy puts the oldest at index 10, where this loop
  // starts removing.
  for (std::size_t i = kKeepPerFile; i < same.size(); ++i) removeCopy(host, same[i].id);
}

std::vector<Backup> Backups(const std::string& host) {
  return listBackups(host);
}

Backup RestoreNewest(const std::string& host) {
  return Restore(host, "");
}

// An empty `which` takes the host's newest copy, whatever path it belongs to. Up to five digits
// are a position counted from 1 in the newest-first list, so "2" means all[1]; the length limit
// also keeps std::stoul in range. Anything else must equal an id exactly.
Backup Restore(const std::string& host, const std::string& which) {
  const std::vector<Backup> all = listBackups(host);
  if (all.empty()) throw Error("no backup of " + host + "'s config under " + hostDir(host));
  const Backup* chosen = nullptr;
  if (which.empty()) {
    chosen = &all.front();
  } else if (which.find_first_not_of("0123456789") == std::string::npos && which.size() < 6) {
    const std::size_t n = std::stoul(which);
    if (n >= 1 && n <= all.size()) chosen = &all[n - 1];
  } else {
    for (const auto& b : all) {
      if (b.id == which) chosen = &b;
    }
  }
  if (chosen == nullptr) {
    throw Error("no copy " + which + " of " + host + "'s config (there are " +
                std::to_string(all.size()) + "; `zindle mcp restore --host " + host +
                " --list` shows them)");
  }
  const Backup picked = *chosen;
  // Read before KeepBackup runs below: when the chosen copy is the oldest of ten, keeping the
  // current file prunes it from the disk.
  const auto bytes = platform::ReadFileIfExists(bytesPath(host, picked.id));
  if (!bytes) {
    throw Error("the backup " + bytesPath(host, picked.id) + " is missing");
  }
  checkWritable(picked.path);
  const FileSnapshot now = readSnapshot(picked.path);
  if (now.exists && now.text == *bytes) return picked;
  if (now.exists) {
    // Without this, KeepBackup would return early for a file already kept in this run, and the
    // content about to be replaced would be lost.
    keptThisRun().erase(host + "\n" + cleanPath(picked.path));
    KeepBackup(host, picked.path, now.text);
  }
  writeFile(now, *bytes);
  return picked;
}

}  // namespace zindle::hosts
