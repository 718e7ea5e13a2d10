#include "platform/win32.h"
// After windows.h, whose types they use.
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "platform/fs.h"
#include "platform/random.h"

namespace zindle::platform {

namespace {

bool IsSep(char c) {
  return c == '/' || c == '\\';
}

// The length of a path's root: "C:\" (3), "C:" (2), "\\server\share\"
// (through the share's separator), "\" (1), or 0 for a relative path.
std::size_t RootLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':') return p.size() >= 3 && IsSep(p[2]) ? 3 : 2;
  if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
    std::size_t i = 2;
    for (int parts = 0; parts < 2 && i < p.size(); ++parts) {
      while (i < p.size() && !IsSep(p[i])) ++i;
      if (i < p.size()) ++i;
    }
    return i;
  }
  return !p.empty() && IsSep(p[0]) ? 1 : 0;
}

std::size_t LastSep(std::string_view p) {
  return p.find_last_of("/\\");
}

// Permission bits that let no one but the owner in mean, on Windows, a
// protected access list that grants the current user alone (the meaning
// of 0600 and 0700). Anything wider keeps what the folder hands down.
bool OwnerOnly(unsigned mode) {
  return (mode & 077) == 0;
}

// A security descriptor granting the current user full access and no one
// else, inherited by what is made inside a folder; freed with LocalFree.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity() {
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<char[]> buf(new char[size]);
    LPWSTR sid = nullptr;
    if (GetTokenInformation(token, TokenUser, buf.get(), size, &size) != 0 &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &sid) != 0) {
      const std::wstring sddl = std::wstring(L"D:P(A;OICI;FA;;;") + sid + L")";
      LocalFree(sid);
      ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_,
                                                           nullptr);
    }
    CloseHandle(token);
  }
  ~OwnerOnlySecurity() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  // Attributes for CreateFileW/CreateDirectoryW; null when the descriptor
  // could not be made (the folder's own rules apply then).
  SECURITY_ATTRIBUTES* attributes() {
    if (sd_ == nullptr) return nullptr;
    sa_ = SECURITY_ATTRIBUTES{sizeof sa_, sd_, FALSE};
    return &sa_;
  }
  PSECURITY_DESCRIPTOR descriptor() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

bool IsDir(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(win32::WidePath(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Error SystemError(const std::string& op, const std::string& path, DWORD err) {
  return Error(op + " " + path + ": " + win32::ErrorText(err));
}

bool NotFound(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

// Another program (a search indexer, a virus scanner, the host itself)
// may hold the target open for a moment; such a replace is tried again.
bool HeldByAnother(DWORD err) {
  return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION ||
         err == ERROR_ACCESS_DENIED;
}

constexpr int kReplaceTries = 20;

}  // namespace

std::string HomeDir() {
  std::string home = Getenv("USERPROFILE");
  if (!home.empty()) return home;
  const std::string drive = Getenv("HOMEDRIVE");
  const std::string path = Getenv("HOMEPATH");
  if (!drive.empty() && !path.empty()) return drive + path;
  PWSTR folder = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder) == S_OK) {
    home = win32::Narrow(folder);
  }
  CoTaskMemFree(folder);
  return home;
}

std::string Getenv(const char* name) {
  const std::wstring wname = win32::Widen(name);
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(got < n ? got : 0);
  return win32::Narrow(value);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  const std::size_t root = RootLength(a);
  while (a.size() > std::max<std::size_t>(root, 1) && IsSep(a.back())) a.remove_suffix(1);
  while (!b.empty() && IsSep(b.front())) b.remove_prefix(1);
  std::string out(a);
  if (!IsSep(out.back()) && !(root == 2 && out.size() == 2)) out.push_back('\\');
  out.append(b);
  return out;
}

std::string DirName(std::string_view path) {
  const std::size_t root = RootLength(path);
  const std::size_t sep = LastSep(path);
  if (sep == std::string_view::npos || sep < root) {
    return root > 0 ? std::string(path.substr(0, root)) : ".";
  }
  std::string_view dir = path.substr(0, sep + 1);
  while (dir.size() > std::max<std::size_t>(root, 1) && IsSep(dir.back())) dir.remove_suffix(1);
  return std::string(dir);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  const std::size_t root = RootLength(path);
  while (path.size() > std::max<std::size_t>(root, 1) && IsSep(path.back())) path.remove_suffix(1);
  if (path.size() == root) return root == 1 ? "\\" : std::string(path);
  const std::size_t sep = LastSep(path);
  std::string_view base = sep == std::string_view::npos ? path.substr(root) : path.substr(sep + 1);
  return std::string(base);
}

void MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) throw Error("mkdir: empty path");
  OwnerOnlySecurity owner;
  SECURITY_ATTRIBUTES* sa = OwnerOnly(mode) ? owner.attributes() : nullptr;
  const std::wstring wide = win32::WidePath(path);
  if (CreateDirectoryW(wide.c_str(), sa) != 0) return;
  DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS) {
    if (IsDir(path)) return;
    throw SystemError("mkdir", path, ERROR_DIRECTORY);
  }
  if (err == ERROR_PATH_NOT_FOUND) {
    const std::string parent = DirName(path);
    if (parent != path && parent != ".") {
      MakeDirs(parent, mode);
      if (CreateDirectoryW(wide.c_str(), sa) != 0) return;
      err = GetLastError();
      if (err == ERROR_ALREADY_EXISTS && IsDir(path)) return;
    }
  }
  throw SystemError("mkdir", path, err);
}

// Owner-only bits give the file or folder a protected access list for the
// current user alone; wider bits hand it back to the folder's inherited
// rules. A mode without the owner's write bit sets the read-only attribute.
bool Chmod(const std::string& path, unsigned mode) {
  const std::wstring wide = win32::WidePath(path);
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    const DWORD want = (mode & 0200) != 0 ? (attrs & ~DWORD{FILE_ATTRIBUTE_READONLY})
                                          : (attrs | FILE_ATTRIBUTE_READONLY);
    if (want != attrs && SetFileAttributesW(wide.c_str(), want) == 0) return false;
  }
  if (!OwnerOnly(mode)) return true;
  OwnerOnlySecurity owner;
  if (owner.descriptor() == nullptr) return false;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (GetSecurityDescriptorDacl(owner.descriptor(), &present, &dacl, &defaulted) == 0) return false;
  return SetNamedSecurityInfoW(const_cast<LPWSTR>(wide.c_str()), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
}

std::optional<std::string> ReadFileIfExists(const std::string& path) {
  win32::Handle h(CreateFileW(win32::WidePath(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    const DWORD err = GetLastError();
    if (NotFound(err)) return std::nullopt;
    throw SystemError("open", path, err);
  }
  std::string out;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h.get(), &size) != 0 && size.QuadPart > 0) {
    out.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  char buf[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (ReadFile(h.get(), buf, sizeof buf, &got, nullptr) == 0) {
      throw SystemError("read", path, GetLastError());
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

bool RemoveFile(const std::string& path) {
  if (DeleteFileW(win32::WidePath(path).c_str()) != 0) return true;
  const DWORD err = GetLastError();
  if (NotFound(err)) return false;
  throw SystemError("remove", path, err);
}

std::string TempNameFor(const std::string& path) {
  std::string name = ".";
  name += BaseName(path);
  name += '.';
  name += RandomToken(12);
  name += ".tmp";
  return JoinPath(DirName(path), name);
}

namespace {

HANDLE H(int h) {
  return LongToHandle(h);
}

}  // namespace

AtomicFile::AtomicFile(const std::string& path, const AtomicWriteOptions& options)
    : path_(path), options_(options) {
  // A file that only its owner may read is owner-only from its creation,
  // so its data is never readable by others, not even before the rename.
  OwnerOnlySecurity owner;
  SECURITY_ATTRIBUTES* sa =
      OwnerOnly(options.mode) && !options.keepExistingMode ? owner.attributes() : nullptr;
  for (int attempt = 0;; ++attempt) {
    temp_ = TempNameFor(path);
    // Shared for deletion only: an interrupt removes the file by its name
    // from the console's handler thread while this handle is still open
    // (RemoveOnInterrupt), which a file opened without FILE_SHARE_DELETE
    // refuses (a sharing violation). It is then gone once the process has
    // ended and the handle is closed.
    HANDLE h = CreateFileW(win32::WidePath(temp_).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, sa,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      fd_ = HandleToLong(h);
      onInterrupt_.emplace(temp_);
      return;
    }
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS || attempt == 100) throw SystemError("create", temp_, err);
  }
}

AtomicFile::~AtomicFile() {
  if (done_) return;
  if (fd_ != -1) CloseHandle(H(fd_));
  DeleteFileW(win32::WidePath(temp_).c_str());
}

namespace {

Error Abandon(int& fd, const std::string& temp, bool& done, std::optional<RemoveOnInterrupt>& guard,
              Error err) {
  if (fd != -1) CloseHandle(H(fd));
  fd = -1;
  DeleteFileW(win32::WidePath(temp).c_str());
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
  while (!data.empty()) {
    DWORD wrote = 0;
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (WriteFile(H(fd_), data.data(), part, &wrote, nullptr) == 0) {
      const DWORD err = GetLastError();
      throw Abandon(fd_, temp_, done_, onInterrupt_, SystemError("write", temp_, err));
    }
    data.remove_prefix(wrote);
  }
}

void AtomicFile::Commit() {
  if (done_) throw Spent(temp_);
  const HANDLE h = H(fd_);
  fd_ = -1;
  if (CloseHandle(h) == 0) {
    const DWORD err = GetLastError();
    throw Abandon(fd_, temp_, done_, onInterrupt_, SystemError("close", temp_, err));
  }
  const std::wstring from = win32::WidePath(temp_);
  const std::wstring to = win32::WidePath(path_);
  // A read-only target stays as it is: the replace is refused, as the
  // system refuses it, and not tried again.
  const DWORD attrs = GetFileAttributesW(to.c_str());
  const bool readOnly = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  // Checked here rather than left to MoveFileExW, which some systems
  // (Wine) let replace a read-only file.
  DWORD err = readOnly ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  auto pause = std::chrono::milliseconds(5);
  for (int attempt = 0; !readOnly && attempt < kReplaceTries; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
        0) {
      done_ = true;
      onInterrupt_.reset();
      return;
    }
    err = GetLastError();
    if (!HeldByAnother(err)) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  Error failed("rename " + temp_ + " " + path_ + ": " + win32::ErrorText(err),
               std::make_shared<const RenameFailed>());
  throw Abandon(fd_, temp_, done_, onInterrupt_, std::move(failed));
}

void WriteFileAtomic(const std::string& path, std::string_view data,
                     const AtomicWriteOptions& options) {
  AtomicFile file(path, options);
  file.Write(data);
  file.Commit();
}

PathKind StatPath(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(win32::WidePath(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return {};
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A link: what it names decides.
    win32::Handle h(CreateFileW(win32::WidePath(path).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h.valid() || GetFileInformationByHandle(h.get(), &info) == 0) return {};
    const bool dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return {true, dir, !dir && GetFileType(h.get()) == FILE_TYPE_DISK};
  }
  const bool dir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return {true, dir, !dir && (attrs & FILE_ATTRIBUTE_DEVICE) == 0};
}

std::string FinalTarget(const std::string& path) {
  const std::wstring wide = win32::WidePath(path);
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return path;
  }
  win32::Handle h(CreateFileW(wide.c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return path;
  std::wstring out(MAX_PATH, L'\0');
  for (int tries = 0; tries < 2; ++tries) {
    const DWORD n = GetFinalPathNameByHandleW(h.get(), out.data(), static_cast<DWORD>(out.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return path;
    if (n < out.size()) {
      out.resize(n);
      // "\\?\C:\…" and "\\?\UNC\server\…" are the long forms of
      // "C:\…" and "\\server\…".
      if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        out = L"\\\\" + out.substr(8);
      } else if (out.rfind(L"\\\\?\\", 0) == 0) {
        out = out.substr(4);
      }
      return win32::Narrow(out);
    }
    out.assign(n, L'\0');
  }
  return path;
}

std::vector<FolderEntry> ListFolder(const std::string& path) {
  std::vector<FolderEntry> out;
  WIN32_FIND_DATAW found{};
  HANDLE h = FindFirstFileW(win32::WidePath(JoinPath(path, "*")).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    const std::string n = win32::Narrow(found.cFileName);
    if (n == "." || n == "..") continue;
    const bool link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    out.push_back({n, !link && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (FindNextFileW(h, &found) != 0);
  FindClose(h);
  return out;
}

bool IsWritableDir(const std::string& path, std::string* why) {
  auto no = [&](std::string reason) {
    if (why != nullptr) *why = std::move(reason);
    return false;
  };
  const DWORD attrs = GetFileAttributesW(win32::WidePath(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return no(win32::LastError("stat", path));
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return no(path + " is not a folder");
  // Windows decides by the folder's access list, which only an attempt
  // reads faithfully: a file made there and gone again when closed.
  const std::string probe = TempNameFor(JoinPath(path, "probe"));
  HANDLE h = CreateFileW(win32::WidePath(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return no(win32::LastError("access", path));
  CloseHandle(h);
  return true;
}

// Windows has no file-creation mask; this is the mask a POSIX user usually
// has, so modes computed from it keep their usual meaning.
unsigned CurrentUmask() {
  return 022;
}

}  // namespace zindle::platform
