// What the libcurl client needs to know of a POSIX system.
#include <dirent.h>

#include "http/curl_api.h"

namespace zindle::http::detail {

namespace {

// Debian's, Ubuntu's and Alpine's folder, which OpenSSL is built to use.
constexpr const char* kSystemCAFolder = "/etc/ssl/certs";

// "5ad8a5d6.0": eight hex digits, a dot, a number.
bool IsHashName(const char* name) {
  for (int i = 0; i < 8; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (name[8] != '.' || name[9] < '0' || name[9] > '9') return false;
  for (const char* p = name + 10; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

std::optional<std::string> FindHashedFolder() {
  DIR* dir = opendir(kSystemCAFolder);
  if (dir == nullptr) return std::nullopt;
  bool hashed = false;
  while (const dirent* entry = readdir(dir)) {
    if (IsHashName(entry->d_name)) {
      hashed = true;
      break;
    }
  }
  closedir(dir);
  if (!hashed) return std::nullopt;
  return std::string(kSystemCAFolder);
}

}  // namespace

const char* CurlLibraryName() {
  return "libcurl.so.4";
}

std::optional<std::string> HashedCAFolder() {
  static const std::optional<std::string> folder = FindHashedFolder();
  return folder;
}

long PosixConnectErrno(long osErrno) {
  return osErrno;
}

}  // namespace zindle::http::detail
