// Previewing and undoing changes to hosts' config files.
//
// Preview (`--dry-run`): while a `DryRun` lives, `WriteEntry` and
// `RemoveEntries` make and check their edit as for a write (every refusal
// is thrown the same way) but write and delete nothing; each change goes to
// the sink instead, with the file's bytes before and after.
//
// Undo: before the first change of a run to a host's file, the bytes it
// held are kept under ~/.zindle/backups/<host>/ (0600 files in 0700
// folders: other servers' entries may hold secrets), with the host, the
// time and the file's path; the newest 10 are kept per file.
// `RestoreNewest` puts the newest one back, `Restore` any of them.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zindle::hosts {

// One change to a file, as a preview shows it.
struct Change {
  std::string host;
  std::string path;
  bool existed = false;  // the file existed before
  bool deleted = false;  // the change deletes the file
  std::string before;    // its bytes now (empty when missing)
  std::string after;     // its bytes after the change (empty when deleted)
};
using ChangeSink = std::function<void(const Change&)>;

// While an object of this type lives, changes are previewed, never made.
class DryRun {
 public:
  explicit DryRun(ChangeSink sink);
  ~DryRun();
  DryRun(const DryRun&) = delete;
  DryRun& operator=(const DryRun&) = delete;
};
// Whether a preview is running.
bool DryRunActive();
// Hands a change to the preview's sink.
void previewChange(const Change& change);

// Starts a run: the next change to each file is backed up again.
void BeginRun();

// One kept copy of a host's file.
struct Backup {
  std::string host;
  std::string path;  // the host's file, as it was named when it was changed
  std::string time;  // UTC, RFC 3339 with milliseconds
  std::string id;    // the copy's name in the host's backup folder
};

// ~/.zindle/backups.
std::string BackupDir();

// Keeps `bytes`, the content of `path` before a change, unless this run
// already kept that file or its newest copy holds the same bytes; then
// drops the oldest copies of that file beyond 10.
void KeepBackup(const std::string& host, const std::string& path, std::string_view bytes);

// The host's copies, newest first. Copies whose record cannot be read are
// left out.
std::vector<Backup> Backups(const std::string& host);

// Puts the newest copy of the host's file back, atomically and with the
// checks of every write (a read-only file and a link to a missing file are
// refused, a link stays a link, owner and group are kept). The bytes it
// replaces are kept first, so a restore can be undone the same way.
// Throws "no backup of <host>'s config under <dir>" when there is none.
Backup RestoreNewest(const std::string& host);
// The same for the copy `which`: empty for the newest, a number N for the
// N-th newest (1 is the newest, as `Backups` lists them), or a copy's id.
// Throws "no copy <which> of <host>'s config (…)" for one that is not there.
Backup Restore(const std::string& host, const std::string& which);

}  // namespace zindle::hosts
