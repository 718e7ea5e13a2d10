// File-system services used by the program. Failures are thrown as
// zindle::Error with the system's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exits/error.h"
#include "platform/signals.h"

namespace zindle::platform {

// Detail carried by the error of `WriteFileAtomic` and `AtomicFile::Commit`
// when the last step, the rename over the target, failed (the temporary
// file is gone again and the old file untouched). Callers that report the
// rename in their own words find it with `zindle::Find<RenameFailed>`.
class RenameFailed : public ErrorDetail {};

// The user's home folder: $HOME, else the password database; empty when
// neither says.
std::string HomeDir();

// Environment variable, empty when unset.
std::string Getenv(const char* name);

// `a` and `b` joined by exactly one "/"; an empty part gives the other.
std::string JoinPath(std::string_view a, std::string_view b);
// The path without its last element and trailing slashes ("a/b" → "a",
// "/a" → "/", "a" → ".", "" → "."), as Go's filepath.Dir.
std::string DirName(std::string_view path);
// The last element, trailing slashes ignored ("a/b/" → "b", "/" → "/",
// "" → "."), as Go's filepath.Base.
std::string BaseName(std::string_view path);

// Creates the folder and its missing parents with `mode`; existing folders
// are fine. Throws on failure.
void MakeDirs(const std::string& path, unsigned mode);
// Sets permission bits; returns false on failure (the caller decides).
bool Chmod(const std::string& path, unsigned mode);

// Who besides this process's user may use a file or folder: the owner-only
// state of a service's data folder is checked with this at start.
enum class Exposure {
  kMissing,
  kOwnerOnly,       // this user alone
  kOthersMayRead,   // others may read (or, for a folder, list or enter) it
  kOthersMayWrite,  // others may change it
  kNotOwned,        // it belongs to another user
};
// The exposure of `path` (of its target when it is a symbolic link).
// Throws when it cannot be examined for another reason than its absence.
Exposure ExposureOf(const std::string& path);
// Makes `path` this user's alone (0700 for a folder, 0600 for a file);
// false when that failed.
bool MakeOwnerOnly(const std::string& path);

// Reads the whole file. Returns nullopt when it does not exist (ENOENT);
// throws on any other failure ("open <path>: Permission denied",
// "read <path>: Is a directory").
std::optional<std::string> ReadFileIfExists(const std::string& path);

// Removes a file. Returns false when it did not exist; throws otherwise.
bool RemoveFile(const std::string& path);

struct AtomicWriteOptions {
  // Permission of the new file. With `keepExistingMode`, an existing
  // target's permission bits are kept instead.
  unsigned mode = 0600;
  bool keepExistingMode = false;
  // Apply the process's file-creation mask to `mode` (0666 less umask).
  bool applyUmask = false;
  // Give the new file the owner and group of the existing target, as far as
  // the system lets this process (an administrator editing a user's file
  // leaves it the user's; others keep the group when they belong to it and
  // their own owner otherwise).
  bool keepExistingOwner = false;
};

// One atomic file replacement: a temporary file "." + name + "." + random +
// ".tmp" in the same folder, written, permission set, closed (checked), then
// renamed over `path`. On any failure the temporary file is removed and the
// old file is left as it was. The caller creates the folder. A permission
// change that the file system does not support (EPERM, ENOTSUP, ENOSYS) is
// ignored; the temporary file is created with owner-only permission, so the
// data is never readable by others before the rename. Errors name the file
// and the system's reason: "create <temporary>: …", "write <temporary>: …",
// "chmod <temporary>: …", "close <temporary>: …", and for the rename
// "rename <temporary> <path>: …", which carries `RenameFailed`.
void WriteFileAtomic(const std::string& path, std::string_view data,
                     const AtomicWriteOptions& options = {});

// A temporary file in the target's folder that replaces the target only
// when committed; the destructor discards an uncommitted file and never
// commits. Used to stream large outputs (exports) without holding them in
// memory. The constructor creates the temporary file (throws on failure).
// Until it is committed or discarded, an interrupt or termination request
// removes the temporary file before the process ends (RemoveOnInterrupt),
// so a Ctrl-C never leaves a partial file beside the target.
class AtomicFile {
 public:
  AtomicFile(const std::string& path, const AtomicWriteOptions& options);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends bytes; throws on failure.
  void Write(std::string_view data);
  // Sets the permission, closes and renames over the target; throws on
  // failure (the temporary file is removed then). After a failure of
  // `Write` or `Commit` the object is spent: the temporary file is gone and
  // further calls throw.
  void Commit();
  const std::string& tempPath() const { return temp_; }

 private:
  std::string path_;
  std::string temp_;
  AtomicWriteOptions options_;
  int fd_ = -1;
  bool done_ = false;
  std::optional<RemoveOnInterrupt> onInterrupt_;
};

// The temporary name for `path`: "." + base name + "." + random + ".tmp" in
// the same folder.
std::string TempNameFor(const std::string& path);

// What a path names, links followed: nothing, a folder, a regular file,
// or something else (a device, a pipe: exists but neither dir nor regular).
struct PathKind {
  bool exists = false;
  bool dir = false;
  bool regular = false;
};
PathKind StatPath(const std::string& path);

// When `path` is a symbolic link (or, on Windows, another reparse point),
// the absolute path of the file it finally names; otherwise, or when that
// cannot be resolved, `path` itself. Writing through the result replaces
// the target and leaves the link a link.
std::string FinalTarget(const std::string& path);

// The entries of a folder ("." and ".." left out), in the system's order;
// `dir` says whether the entry itself is a folder (a link is not followed).
// Empty when the folder cannot be read.
struct FolderEntry {
  std::string name;
  bool dir = false;
};
std::vector<FolderEntry> ListFolder(const std::string& path);

// Whether a folder exists and this process may create files in it; `why`
// receives the reason when it is not ("stat <path>: <reason>", "<path> is
// not a folder", "access <path>: <reason>").
bool IsWritableDir(const std::string& path, std::string* why = nullptr);

// The process's file-creation mask. Read from /proc/self/status where the
// kernel reports it; otherwise by setting and restoring the mask under a
// lock, which other threads creating files at that moment could notice and
// which is not async-signal-safe.
unsigned CurrentUmask();

}  // namespace zindle::platform
