#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "hosts/configfile.h"
#include "platform/fs.h"

namespace zindle::hosts {

namespace {

constexpr int kMaxLinks = 40;

Error systemError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

void stamp(FileSnapshot& snap, const struct stat& st) {
  snap.dev = static_cast<std::uint64_t>(st.st_dev);
  snap.ino = static_cast<std::uint64_t>(st.st_ino);
  snap.size = static_cast<std::uint64_t>(st.st_size);
  snap.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  snap.ctimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// Whether the open file's bytes equal `want`, read in pieces so that a large
// file is compared without a second copy in memory.
bool sameBytes(int fd, std::string_view want) {
  std::vector<char> buf(64 * 1024);
  std::size_t pos = 0;
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return pos == want.size();
    const auto got = static_cast<std::size_t>(n);
    if (pos + got > want.size() || std::memcmp(buf.data(), want.data() + pos, got) != 0) {
      return false;
    }
    pos += got;
  }
}

}  // namespace

std::string finalTarget(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return p;
      throw systemError("lstat", p, errno);
    }
    if (!S_ISLNK(st.st_mode)) return p;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    for (;;) {
      const ssize_t n = readlink(p.c_str(), link.data(), link.size());
      if (n < 0) throw systemError("readlink", p, errno);
      if (static_cast<std::size_t>(n) < link.size()) {
        link.resize(static_cast<std::size_t>(n));
        break;
      }
      link.resize(link.size() * 2);
    }
    p = (!link.empty() && link.front() == '/') ? link
                                               : platform::JoinPath(platform::DirName(p), link);
  }
  throw systemError("follow", path, ELOOP);
}

FileSnapshot readSnapshot(const std::string& path) {
  FileSnapshot snap;
  snap.path = path;
  snap.target = finalTarget(path);
  const int fd = open(snap.target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) throw systemError("open", path, errno);
    snap.text = std::make_shared<const std::string>();
    return snap;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    throw systemError("stat", path, err);
  }
  stamp(snap, st);
  auto text = std::make_shared<std::string>();
  if (S_ISREG(st.st_mode) && st.st_size > 0) text->reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      throw systemError("read", path, err);
    }
    if (n == 0) break;
    text->append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  snap.exists = true;
  snap.text = std::move(text);
  return snap;
}

bool unchangedSince(const FileSnapshot& snap) {
  const int fd = open(snap.target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return !snap.exists && errno == ENOENT;
  if (!snap.exists) {
    close(fd);
    return false;
  }
  struct stat st {};
  bool same = fstat(fd, &st) == 0;
  if (same) {
    FileSnapshot now;
    stamp(now, st);
    // Equal times can hide a change made within the file system's clock
    // tick, so equal stamps are confirmed by the bytes.
    same = now.dev == snap.dev && now.ino == snap.ino && now.size == snap.size &&
           now.mtimeNs == snap.mtimeNs && now.ctimeNs == snap.ctimeNs && sameBytes(fd, *snap.text);
  }
  close(fd);
  return same;
}

namespace {

void replace(const std::string& target, std::string_view data, const FileSnapshot* snap) {
  platform::AtomicWriteOptions options;
  struct stat st {};
  if (stat(target.c_str(), &st) == 0) {
    options.mode = static_cast<unsigned>(st.st_mode) & 0777;
  } else if (errno == ENOENT) {
    options.mode = 0644;
    platform::MakeDirs(platform::DirName(target), 0755);
  } else {
    throw systemError("stat", target, errno);
  }
  platform::AtomicFile file(target, options);
  file.Write(data);
  // The last look before the rename: the window left is the permission
  // change and the close of the temporary file.
  if (snap != nullptr && !unchangedSince(*snap)) {
    throw Error(snap->path + " changed on disk while zindle was updating it",
                std::make_shared<const ChangedOnDisk>());
  }
  file.Commit();
}

}  // namespace

void writeFile(const std::string& path, std::string_view data) {
  replace(finalTarget(path), data, nullptr);
}

void writeFile(const FileSnapshot& snap, std::string_view data) {
  replace(snap.target, data, &snap);
}

Error keptChanging(const std::string& path) {
  return Error(path + " changed on disk while zindle was updating it, " +
                   std::to_string(kEditTries) +
                   " times in a row; nothing was written. Another program keeps rewriting it: "
                   "close that program (or wait until it is idle) and try again.",
               std::make_shared<const ChangedOnDisk>());
}

bool editConfig(const std::string& path,
                const std::function<std::optional<std::string>(const FileSnapshot&)>& edit) {
  for (int attempt = 0; attempt < kEditTries; ++attempt) {
    const FileSnapshot snap = readSnapshot(path);
    const std::optional<std::string> data = edit(snap);
    if (!data) return false;
    try {
      writeFile(snap, *data);
      return true;
    } catch (const Error& err) {
      if (!Has<ChangedOnDisk>(err)) throw;
    }
  }
  throw keptChanging(path);
}

}  // namespace zindle::hosts
