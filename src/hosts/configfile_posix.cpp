#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "hosts/configfile.h"
#include "hosts/hosts.h"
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

namespace {

// Files at least this large are read into memory mapped for them alone and
// marked for large pages. Why: in a virtual machine each first touch of a
// page is an expensive fault, and a 20 MB ~/.claude.json read into heap
// memory costs some five thousand of them; with 2 MB pages it costs ten.
constexpr std::size_t kLargeFile = 4u << 20;
constexpr std::size_t kLargePage = 2u << 20;

class MappedBuffer {
 public:
  explicit MappedBuffer(std::size_t capacity) {
    size_ = (capacity + kLargePage) / kLargePage * kLargePage + kLargePage;
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<char*>(p);
    // Large pages need an aligned start; the extra page leaves room for it.
    const auto addr = reinterpret_cast<std::uintptr_t>(base_);
    data_ = base_ + ((kLargePage - addr % kLargePage) % kLargePage);
    capacity_ = size_ - static_cast<std::size_t>(data_ - base_);
    madvise(data_, capacity_, MADV_HUGEPAGE);
  }
  ~MappedBuffer() { munmap(base_, size_); }
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  char* data() { return data_; }
  std::size_t capacity() const { return capacity_; }

 private:
  char* base_ = nullptr;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Reads from `fd` until the end into `buf`; false when `buf` filled up
// before the end (the file grew since its size was taken).
bool readInto(int fd, char* buf, std::size_t capacity, std::size_t& n, const std::string& path) {
  n = 0;
  for (;;) {
    if (n == capacity) {
      char probe;
      const ssize_t r = read(fd, &probe, 1);
      if (r == 0) return true;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw systemError("read", path, errno);
      return false;
    }
    const ssize_t r = read(fd, buf + n, capacity - n);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw systemError("read", path, errno);
    }
    if (r == 0) return true;
    n += static_cast<std::size_t>(r);
  }
}

}  // namespace

FileSnapshot readSnapshot(const std::string& path) {
  FileSnapshot snap;
  snap.path = path;
  snap.target = finalTarget(path);
  const int fd = open(snap.target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) throw systemError("open", path, errno);
    return snap;
  }
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    close(*f);
    delete f;
  });
  struct stat st {};
  if (fstat(fd, &st) != 0) throw systemError("stat", path, errno);
  stamp(snap, st);
  const auto size =
      S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  if (size >= kLargeFile) {
    auto buf = std::make_shared<MappedBuffer>(size + size / 16);
    std::size_t n = 0;
    if (readInto(fd, buf->data(), buf->capacity(), n, path)) {
      snap.exists = true;
      snap.text = std::string_view(buf->data(), n);
      snap.holder = std::move(buf);
      return snap;
    }
    // It grew past the room made for it: read it again the plain way.
    if (lseek(fd, 0, SEEK_SET) != 0) throw systemError("seek", path, errno);
  }
  auto text = std::make_shared<std::string>();
  text->reserve(size);
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t r = read(fd, chunk, sizeof chunk);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw systemError("read", path, errno);
    }
    if (r == 0) break;
    text->append(chunk, static_cast<std::size_t>(r));
  }
  snap.exists = true;
  snap.text = *text;
  snap.holder = std::move(text);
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
           now.mtimeNs == snap.mtimeNs && now.ctimeNs == snap.ctimeNs && sameBytes(fd, snap.text);
  }
  close(fd);
  return same;
}

void checkWritable(const std::string& path) {
  const std::string target = finalTarget(path);
  struct stat st {};
  if (stat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) throw systemError("stat", path, errno);
    struct stat link {};
    if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      throw invalid(path, "is a symbolic link to " + target + ", which does not exist");
    }
    return;
  }
  if ((st.st_mode & S_IWUSR) == 0) {
    throw invalid(path, "is read-only (its owner has no write permission)");
  }
}

namespace {

void replace(const std::string& path, const std::string& target, const Producer& produce,
             const FileSnapshot* snap) {
  checkWritable(path);
  platform::AtomicWriteOptions options;
  options.keepExistingOwner = true;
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
  produce([&](std::string_view piece) { file.Write(piece); });
  // The last look before the rename: the window left is the permission
  // change and the close of the temporary file.
  if (snap != nullptr && !unchangedSince(*snap)) {
    throw Error(snap->path + " changed on disk while zindle was updating it",
                std::make_shared<const ChangedOnDisk>());
  }
  file.Commit();
}

Producer bytes(std::string_view data) {
  return [data](const Sink& sink) { sink(data); };
}

}  // namespace

void writeFile(const std::string& path, std::string_view data) {
  replace(path, finalTarget(path), bytes(data), nullptr);
}

void writeFile(const FileSnapshot& snap, std::string_view data) {
  replace(snap.path, snap.target, bytes(data), &snap);
}

void writeFile(const FileSnapshot& snap, const Producer& produce) {
  replace(snap.path, snap.target, produce, &snap);
}

bool removeFolderIfEmpty(const std::string& path) {
  return rmdir(path.c_str()) == 0;
}

}  // namespace zindle::hosts
