// Reading and replacing a host's config file safely.
//
// Two things can go wrong when another program's file is rewritten:
// - the file is a symbolic link (dotfiles kept in a repository): renaming a
//   new file over the link would replace the link with a plain file and
//   detach the user's managed copy. The replacement therefore happens at
//   the link's final target, in the target's folder, and the link stays.
// - the host rewrites the file itself while it runs (Claude Code rewrites
//   ~/.claude.json): an edit computed from an older read would silently
//   drop the host's change. Every write made from a read checks, just
//   before the rename, that the file is still what was read; if not, the
//   whole read and edit are done again (`editConfig`), a few times, and
//   then the edit is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "exits/error.h"

namespace zindle::hosts {

// A config file as it was read.
struct FileSnapshot {
  std::string path;    // as given
  std::string target;  // where its bytes live: symbolic links at the end followed
  bool exists = false;
  std::string_view text;               // the bytes read; empty when missing
  std::shared_ptr<const void> holder;  // keeps `text` alive (copies share it)
  // Identity and times of the target when it was read.
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtimeNs = 0, ctimeNs = 0;
};

// The path with every symbolic link at its end followed to the file it
// finally names (which may not exist yet). Throws for a loop of links.
std::string finalTarget(const std::string& path);

// Reads the file (following links). A missing file is a snapshot with
// `exists` false and empty text; any other failure is thrown.
FileSnapshot readSnapshot(const std::string& path);

// Whether the file is still exactly what the snapshot saw: still missing,
// or the same file with the same size, times and bytes.
bool unchangedSince(const FileSnapshot& snap);

// Detail of the error thrown when a file changed between its read and its
// replacement.
class ChangedOnDisk : public ErrorDetail {};

// The new bytes of a file, handed to a sink in pieces as they are made, so
// a large file is written without a second copy of it in memory.
using Sink = std::function<void(std::string_view)>;
using Producer = std::function<void(const Sink&)>;

// Throws a refusal (`invalid`) for a file this program must not replace:
// a symbolic link whose target does not exist (the write would create
// folders wherever the link points), and an existing file without write
// permission for its owner (a user's way of saying "leave it").
void checkWritable(const std::string& path);

// Replaces the file atomically: a temporary file in the final target's
// folder ("." + name + "." + random + ".tmp"), the old permission bits,
// owner and group kept (0644 for a new file, whose missing folders are made
// with 0755), renamed over the target. Refuses what `checkWritable`
// refuses. On any failure the old file is left as it was and the temporary
// file removed.
void writeFile(const std::string& path, std::string_view data);
// The same, made from `snap`: throws a `ChangedOnDisk` error, writing
// nothing, when the file is no longer what the snapshot saw.
void writeFile(const FileSnapshot& snap, std::string_view data);
void writeFile(const FileSnapshot& snap, const Producer& produce);

// How many times an edit is tried while the file keeps changing under it.
inline constexpr int kEditTries = 3;

// Reads the file and hands the snapshot to `edit`, which answers what makes
// the new bytes, or nothing (no write). A write that finds the file changed
// since the read starts over with a new read; after `kEditTries` such tries
// it throws "<path> changed on disk while zindle was updating it …".
// Answers whether it wrote.
bool editConfig(const std::string& path,
                const std::function<std::optional<Producer>(const FileSnapshot&)>& edit);
// The same for an edit that makes the whole text at once.
bool editConfigText(const std::string& path,
                    const std::function<std::optional<std::string>(const FileSnapshot&)>& edit);

// While an object of this type lives, `editConfig` hands it the snapshot of
// each existing file it is about to replace (the edit made, just before the
// write), so the bytes that are replaced can be kept first. One at a time;
// commands run on one thread.
class BeforeReplace {
 public:
  explicit BeforeReplace(std::function<void(const FileSnapshot&)> hook);
  ~BeforeReplace();
  BeforeReplace(const BeforeReplace&) = delete;
  BeforeReplace& operator=(const BeforeReplace&) = delete;

 private:
  std::function<void(const FileSnapshot&)> previous_;
};

// Removes the folder when it is empty; false when it is not empty or
// cannot be removed (rmdir; RemoveDirectoryW on Windows, by its UTF-8 name).
bool removeFolderIfEmpty(const std::string& path);

// The error for a file that kept changing.
Error keptChanging(const std::string& path);

}  // namespace zindle::hosts
