#include <cstdint>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "hosts/configfile.h"
#include "hosts/hosts.h"
#include "platform/fs.h"
#include "platform/win32.h"

namespace zindle::hosts {

namespace {

namespace win32 = platform::win32;

constexpr int kMaxLinks = 40;

// Opened for reading only, sharing everything, so the host that owns the
// file is never kept from writing or replacing it meanwhile.
HANDLE openForRead(const std::string& path) {
  return CreateFileW(win32::WidePath(path).c_str(), GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool notFound(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

std::int64_t nanos(LARGE_INTEGER t) {
  // 100-nanosecond ticks.
  return static_cast<std::int64_t>(t.QuadPart) * 100;
}

// The file's identity (volume and file index), size and times: the last
// write and the last change of its metadata, as POSIX's mtime and ctime.
bool stamp(HANDLE h, FileSnapshot& snap) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandle(h, &info) == 0 ||
      GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) == 0) {
    return false;
  }
  snap.dev = info.dwVolumeSerialNumber;
  snap.ino = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  snap.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  snap.mtimeNs = nanos(basic.LastWriteTime);
  snap.ctimeNs = nanos(basic.ChangeTime);
  return true;
}

bool sameBytes(HANDLE h, std::string_view want) {
  std::vector<char> buf(64 * 1024);
  std::size_t pos = 0;
  for (;;) {
    DWORD got = 0;
    if (ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr) == 0) return false;
    if (got == 0) return pos == want.size();
    if (pos + got > want.size() || std::memcmp(buf.data(), want.data() + pos, got) != 0) {
      return false;
    }
    pos += got;
  }
}

}  // namespace

std::string finalTarget(const std::string& path) {
  namespace fs = std::filesystem;
  std::string p = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(win32::FsPath(p), ec);
    if (ec || !fs::is_symlink(st)) return p;
    const fs::path link = fs::read_symlink(win32::FsPath(p), ec);
    if (ec) throw Error("readlink " + p + ": " + ec.message());
    const std::string text = platform::win32::Utf8(link);
    p = link.is_absolute() ? text : platform::JoinPath(platform::DirName(p), text);
  }
  throw Error("follow " + path + ": too many levels of symbolic links");
}

FileSnapshot readSnapshot(const std::string& path) {
  FileSnapshot snap;
  snap.path = path;
  snap.target = finalTarget(path);
  win32::Handle h(openForRead(snap.target));
  if (!h.valid()) {
    const DWORD err = GetLastError();
    // A folder cannot be opened as a file; say so as the POSIX form does
    // rather than "Access denied".
    if (err == ERROR_ACCESS_DENIED && platform::StatPath(snap.target).dir) {
      throw Error("read " + path + ": Is a directory");
    }
    if (!notFound(err)) throw Error("open " + path + ": " + win32::ErrorText(err));
    return snap;
  }
  if (!stamp(h.get(), snap)) throw Error(win32::LastError("stat", path));
  auto text = std::make_shared<std::string>();
  text->reserve(static_cast<std::size_t>(snap.size));
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    DWORD got = 0;
    if (ReadFile(h.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) == 0) {
      throw Error(win32::LastError("read", path));
    }
    if (got == 0) break;
    text->append(chunk.data(), got);
  }
  snap.exists = true;
  snap.text = *text;
  snap.holder = std::move(text);
  return snap;
}

bool unchangedSince(const FileSnapshot& snap) {
  win32::Handle h(openForRead(snap.target));
  if (!h.valid()) return !snap.exists && notFound(GetLastError());
  if (!snap.exists) return false;
  FileSnapshot now;
  // Equal times can hide a change made within the file system's clock
  // tick, so equal stamps are confirmed by the bytes.
  return stamp(h.get(), now) && now.dev == snap.dev && now.ino == snap.ino &&
         now.size == snap.size && now.mtimeNs == snap.mtimeNs && now.ctimeNs == snap.ctimeNs &&
         sameBytes(h.get(), snap.text);
}

void checkWritable(const std::string& path) {
  const std::string target = finalTarget(path);
  const DWORD attrs = GetFileAttributesW(win32::WidePath(target).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (!notFound(err)) throw Error("stat " + path + ": " + win32::ErrorText(err));
    if (target != path) {
      throw invalid(path, "is a symbolic link to " + target + ", which does not exist");
    }
    return;
  }
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) {
    throw invalid(path, "is read-only (its read-only attribute is set)");
  }
}

namespace {

// An existing file keeps its read-only attribute (which refuses the
// replace) and gets the folder's inherited access rules; a new one is made
// with its missing folders.
void replace(const std::string& target, const Producer& produce, const FileSnapshot* snap) {
  platform::AtomicWriteOptions options;
  const DWORD attrs = GetFileAttributesW(win32::WidePath(target).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    options.mode = 0644;
    options.keepExistingMode = true;
  } else if (notFound(GetLastError())) {
    options.mode = 0644;
    platform::MakeDirs(platform::DirName(target), 0755);
  } else {
    throw Error(win32::LastError("stat", target));
  }
  platform::AtomicFile file(target, options);
  produce([&](std::string_view piece) { file.Write(piece); });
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
  checkWritable(path);
  replace(finalTarget(path), bytes(data), nullptr);
}

void writeFile(const FileSnapshot& snap, std::string_view data) {
  checkWritable(snap.path);
  replace(snap.target, bytes(data), &snap);
}

void writeFile(const FileSnapshot& snap, const Producer& produce) {
  checkWritable(snap.path);
  replace(snap.target, produce, &snap);
}

bool removeFolderIfEmpty(const std::string& path) {
  return RemoveDirectoryW(win32::WidePath(path).c_str()) != 0;
}

}  // namespace zindle::hosts
