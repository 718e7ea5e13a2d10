// Helpers shared by the Windows forms of the platform seams (the
// `*_win32.cpp` files of every module); never included by portable code.
//
// The rest of the program speaks UTF-8 everywhere; Windows' own interfaces
// speak UTF-16. Every conversion happens here, at the boundary, so a user
// profile folder such as "C:\Users\Zoë Ørsted" works for every file.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zindle::platform::win32 {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring Widen(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view utf16);

// The system's text for an error code (GetLastError's numbers), without
// the trailing line end and full stop.
std::string ErrorText(DWORD code);
// "<op> <path>: <system text>" for the last error.
std::string LastError(const std::string& op, const std::string& path);

// A UTF-8 path as a std::filesystem path, and back (std::filesystem's own
// narrow forms use the code page on Windows).
inline std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(Widen(utf8));
}
inline std::string Utf8(const std::filesystem::path& p) {
  return Narrow(p.native());
}

// A path as Windows' wide file functions take it: UTF-16, forward slashes
// turned into backslashes.
std::wstring WidePath(std::string_view utf8Path);

// Owns a kernel handle; closed when it goes away.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// The Windows handle behind a C runtime descriptor (0, 1, 2 are the
// standard handles); INVALID_HANDLE_VALUE when there is none.
HANDLE HandleOf(int fd);

// Quotes one argument for a command line the way CommandLineToArgvW and
// the C runtime read it back: spaces, tabs and quotes survive, and
// backslashes are doubled only before a quote.
std::wstring QuoteArgument(std::wstring_view arg);

// How CreateProcessW starts the program at `path` with `argv` (argv[0]
// included): the module to run and its command line. A batch file (.cmd,
// .bat; the shims npm installs, `npx` among them) runs through cmd.exe
// with its command processing off (/d /e:off /v:off); an argument that
// cmd.exe would still read as a command (a quote, a percent sign, a line
// break) is refused with "start <path>: ...", never passed on.
struct Launch {
  std::wstring application;
  std::wstring commandLine;
};
Launch LaunchFor(const std::string& path, const std::vector<std::string>& argv);

// A job object that kills every process in it when its last handle closes,
// so a program started under a time limit cannot leave children behind.
HANDLE NewKillOnCloseJob();

}  // namespace zindle::platform::win32
