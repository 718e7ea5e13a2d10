/*
 * Works on paths as plain strings and on files through direct POSIX calls, turning errno into
 * Error text where a system call's failure is thrown. A replacement runs through AtomicFile: the
 * constructor creates a uniquely named temporary beside the target, Write fills it, and Commit
 * sets owner and mode, closes and renames. Those steps share fd_, done_ and the interrupt guard;
 * once done_ is set, by success or by Abandon, the destructor leaves the disk alone and further
 * calls throw.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/random.h"

namespace zindle::platform {

namespace {

Error SystemError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

// Permission changes that the file system cannot make (FAT and network
// mounts) are not a reason to give up a write.
bool ChmodUnsupported(int err) {
  return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string HomeDir() {
  std::string home = Getenv("HOME");
  if (!home.empty()) return home;
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit, so the buffer doubles and the lookup repeats; from 16384
    // it can reach 1048576 bytes, where a further ERANGE gives an empty result.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    return found->pw_dir;
  }
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  while (a.size() > 1 && a.back() == '/') a.remove_suffix(1);
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::string DirName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash + 1);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) throw Error("mkdir: empty path");
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return;
  int err = errno;
  if (err == EEXIST) {
    if (IsDir(path)) return;
    throw SystemError("mkdir", path, ENOTDIR);
  }
  if (err == ENOENT) {
    const std::string parent = DirName(path);
    // DirName settles at "/" or ".", so this test ends the recursion. For a missing "a/b", the
    // call makes "a" with the same mode, then tries "a/b" once more.
    if (parent != path && parent != ".") {
      MakeDirs(parent, mode);
      if (mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return;
      err = errno;
      // Another process may have made it meanwhile.
      if (err == EEXIST && IsDir(path)) return;
    }
  }
  throw SystemError("mkdir", path, err);
}

bool Chmod(const std::string& path, unsigned mode) {
  return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

Exposure ExposureOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Exposure::kMissing;
    throw SystemError("stat", path, errno);
  }
  if (st.st_uid != geteuid()) return Exposure::kNotOwned;
  // The widest exposure is tested first: 0660 matches the write bit 020 and is reported as
  // writable, while 0640 passes here and matches the read bit 040 below.
  if ((st.st_mode & 022) != 0) return Exposure::kOthersMayWrite;
  if ((st.st_mode & 055) != 0) return Exposure::kOthersMayRead;
  return Exposure::kOwnerOnly;
}

bool MakeOwnerOnly(const std::string& path) {
  return chmod(path.c_str(), IsDir(path) ? 0700 : 0600) == 0;
}

std::optional<std::string> ReadFileIfExists(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw SystemError("open", path, errno);
  }
  std::string out;
  struct stat st {};
  // The size is only a hint to avoid regrowing; the loop reads until end of file, so a file that
  // grows or reports size 0 is still read whole.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno before the message is built.
      const int err = errno;
      close(fd);
      throw SystemError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

bool RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw SystemError("remove", path, errno);
}

std::string TempNameFor(const std::string& path) {
  // Built by appending: GCC 12 at -O3 reports a false -Wrestrict for
  // "." + std::string.
  std::string name = ".";
  name += BaseName(path);
  name += '.';
  name += RandomToken(12);
  name += ".tmp";
  // Same folder as the target, since rename cannot cross file systems. A bare "out.txt" gives
  // "./.out.txt.", the token and ".tmp".
  return JoinPath(DirName(path), name);
}

AtomicFile::AtomicFile(const std::string& path, const AtomicWriteOptions& options)
    : path_(path), options_(options) {
  // O_EXCL never opens an existing file (nor follows a planted link); a name
  // that is taken already gets another random part.
  for (int attempt = 0;; ++attempt) {
    temp_ = TempNameFor(path);
    fd_ = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      // Armed only once this process has created the file, so an interrupt cannot remove one that
      // belongs to someone else.
      onInterrupt_.emplace(temp_);
      return;
    }
    // Only a taken name is retried, up to 101 tries in all; the destructor does not run after this
    // throw, and no file was created.
    if (errno != EEXIST || attempt == 100) throw SystemError("create", temp_, errno);
  }
}

AtomicFile::~AtomicFile() {
  if (done_) return;
  if (fd_ >= 0) close(fd_);
  // The guard member is destroyed after this body, so an interrupt before the unlink is still
  // covered.
  unlink(temp_.c_str());
}

namespace {

// Removes the temporary file of a failed write and returns the error. The
// file goes before its guard, so a signal in between finds nothing left.
Error Abandon(int& fd, const std::string& temp, bool& done, std::optional<RemoveOnInterrupt>& guard,
              Error err) {
  // Callers build err before entering, so close and unlink cannot disturb the errno it reports.
  // The fields come by reference, which leaves the object spent when the caller throws the result.
  if (fd >= 0) close(fd);
  fd = -1;
  unlink(temp.c_str());
  guard.reset();
  done = true;
  return err;
}

Error Spent(const std::string& temp) {
  return Error("write " + temp + ": file already closed");
}

}  // namespace

void AtomicFile::Write(std::string_view data) {
  if (done_) throw Spent(temp_);
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Abandon(fd_, temp_, done_, onInterrupt_, SystemError("write", temp_, errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void AtomicFile::Commit() {
  if (done_) throw Spent(temp_);
  mode_t mode = static_cast<mode_t>(options_.mode);
  // With a mask of 022, 0666 becomes 0644. Only options_.mode is masked; bits taken from an
  // existing target below replace the result unmasked.
  if (options_.applyUmask) mode &= static_cast<mode_t>(~CurrentUmask());
  struct stat st {};
  const bool existing =
      (options_.keepExistingMode || options_.keepExistingOwner) && stat(path_.c_str(), &st) == 0;
  if (existing && options_.keepExistingMode) mode = st.st_mode & 07777;
  // Before the permission: a change of owner clears the set-id bits.
  if (existing && options_.keepExistingOwner &&
      (st.st_uid != geteuid() || st.st_gid != getegid())) {
    int rc = fchown(fd_, st.st_uid, st.st_gid);
    // Changing the owner usually needs privilege, so a refusal falls back to the group alone; uid
    // -1 leaves the owner as it is. A second EPERM is tolerated and the write goes on.
    if (rc != 0 && errno == EPERM) rc = fchown(fd_, static_cast<uid_t>(-1), st.st_gid);
    if (rc != 0 && errno != EPERM) {
      throw Abandon(fd_, temp_, done_, onInterrupt_, SystemError("chown", temp_, errno));
    }
  }
  if (fchmod(fd_, mode) != 0 && !ChmodUnsupported(errno)) {
    throw Abandon(fd_, temp_, done_, onInterrupt_, SystemError("chmod", temp_, errno));
  }
  const int fd = fd_;
  // Forgotten before closing, so that Abandon does not close the same number again, which another
  // thread may have reused by then.
  fd_ = -1;
  // On Linux the descriptor is released even when close reports EINTR.
  if (close(fd) != 0 && errno != EINTR) {
    throw Abandon(fd_, temp_, done_, onInterrupt_, SystemError("close", temp_, errno));
  }
  if (rename(temp_.c_str(), path_.c_str()) != 0) {
    Error err("rename " + temp_ + " " + path_ + ": " + std::strerror(errno),
              std::make_shared<const RenameFailed>());
    throw Abandon(fd_, temp_, done_, onInterrupt_, std::move(err));
  }
  // Set so that the destructor does not unlink temp_, a name the rename has just vacated.
  done_ = true;
  onInterrupt_.reset();
}

void WriteFileAtomic(const std::string& path, std::string_view data,
                     const AtomicWriteOptions& options) {
  AtomicFile file(path, options);
  file.Write(data);
  file.Commit();
}

PathKind StatPath(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  return {true, S_ISDIR(st.st_mode), S_ISREG(st.st_mode)};
}

std::string FinalTarget(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  // realpath allocates the result with malloc, hence std::free. A dangling link resolves to null
  // and path comes back unchanged.
  std::unique_ptr<char, void (*)(void*)> resolved(realpath(path.c_str(), nullptr), std::free);
  return resolved ? std::string(resolved.get()) : path;
}

std::vector<FolderEntry> ListFolder(const std::string& path) {
  std::vector<FolderEntry> out;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return out;
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, closedir);
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not fill d_type; lstat then decides without following a link, matching
    // DT_DIR above, which a link does not have either.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = lstat(JoinPath(path, n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({n, isDir});
  }
  return out;
}

bool IsWritableDir(const std::string& path, std::string* why) {
  auto no = [&](std::string reason) {
    if (why != nullptr) *why = std::move(reason);
    return false;
  };
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return no("stat " + path + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return no(path + " is not a folder");
  if (access(path.c_str(), W_OK | X_OK) != 0) {
    return no("access " + path + ": " + std::strerror(errno));
  }
  return true;
}

unsigned CurrentUmask() {
  // Linux reports the mask in /proc/self/status ("Umask:\t0022"), which
  // reads it without touching it.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      char* end = nullptr;
      // strtoul skips the tab and reads octal, so "\t0022" gives 022; an end still at the start
      // means no digits, and the search goes on.
      const unsigned long v = std::strtoul(line.c_str() + 6, &end, 8);
      if (end != line.c_str() + 6) return static_cast<unsigned>(v) & 0777;
    }
  }
  // Without the lock, a second thread could read the temporary 0 as the mask and restore that,
  // leaving the process with no mask.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<unsigned>(mask);
}

}  // namespace zindle::platform
