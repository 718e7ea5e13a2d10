#include <algorithm>
#include <cstring>
#include <mutex>

#include "exits/error.h"
#include "platform/stream.h"
#include "platform/win32.h"

namespace zindle::platform {

namespace {

std::string DescribeFd(int fd) {
  switch (fd) {
    case 0:
      return "standard input";
    case 1:
      return "standard output";
    case 2:
      return "standard error";
    default:
      return "fd " + std::to_string(fd);
  }
}

bool IsConsole(HANDLE h, DWORD& mode) {
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// Colour sequences are shown as colour only with virtual-terminal
// processing on; where it cannot be switched on (an older console), they
// are taken out and the text is written plain.
std::string WithoutEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && !(text[j] >= '@' && text[j] <= '~')) ++j;
      i = j;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Text for the console goes out as UTF-16, whatever the console's code
// page, so non-ASCII table cells show as they are.
bool WriteConsoleText(HANDLE h, DWORD mode, std::string_view data) {
  std::string plain;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 &&
      (SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0)) {
    plain = WithoutEscapes(data);
    data = plain;
  }
  const std::wstring wide = win32::Widen(data);
  std::size_t pos = 0;
  while (pos < wide.size()) {
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(wide.size() - pos, 16384));
    DWORD wrote = 0;
    if (WriteConsoleW(h, wide.data() + pos, part, &wrote, nullptr) == 0 || wrote == 0) {
      return false;
    }
    pos += wrote;
  }
  return true;
}

// Console input arrives as UTF-16; what does not fit the caller's buffer
// waits here for the next read.
std::mutex g_consoleMu;
std::string g_consolePending;

}  // namespace

bool FdWriter::Write(std::string_view data) {
  const HANDLE h = win32::HandleOf(fd_);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (IsConsole(h, mode)) return WriteConsoleText(h, mode, data);
  while (!data.empty()) {
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD wrote = 0;
    if (WriteFile(h, data.data(), part, &wrote, nullptr) == 0) return false;
    data.remove_prefix(wrote);
  }
  return true;
}

std::size_t FdReader::Read(char* buf, std::size_t n) {
  if (n == 0) return 0;
  const HANDLE h = win32::HandleOf(fd_);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    throw Error("read " + DescribeFd(fd_) + ": " + win32::ErrorText(ERROR_INVALID_HANDLE));
  }
  DWORD mode = 0;
  if (IsConsole(h, mode)) {
    std::lock_guard lock(g_consoleMu);
    if (g_consolePending.empty()) {
      wchar_t wide[4096];
      DWORD got = 0;
      if (ReadConsoleW(h, wide, 4096, &got, nullptr) == 0) {
        throw Error(win32::LastError("read", DescribeFd(fd_)));
      }
      std::wstring_view text(wide, got);
      // Ctrl-Z at the start of a line is the console's end of input.
      if (!text.empty() && text.front() == L'\x1a') return 0;
      g_consolePending = win32::Narrow(text);
      if (g_consolePending.empty()) return 0;
    }
    const std::size_t k = std::min(n, g_consolePending.size());
    std::memcpy(buf, g_consolePending.data(), k);
    g_consolePending.erase(0, k);
    return k;
  }
  for (;;) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (ReadFile(h, buf, want, &got, nullptr) != 0) return got;
    const DWORD err = GetLastError();
    // The writer of a pipe closed it: the end of input.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;
    throw Error("read " + DescribeFd(fd_) + ": " + win32::ErrorText(err));
  }
}

bool StringWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  buf_.append(data);
  return true;
}

std::string StringWriter::str() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buf_;
}

void StringWriter::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  buf_.clear();
}

std::size_t StringReader::Read(char* buf, std::size_t n) {
  const std::size_t k = std::min(n, data_.size() - pos_);
  if (k == 0) return 0;
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

std::string ReadAll(Reader& r) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const std::size_t n = r.Read(buf, sizeof buf);
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Writer& StdoutWriter() {
  static auto* w = new FdWriter(1);
  return *w;
}

Writer& StderrWriter() {
  static auto* w = new FdWriter(2);
  return *w;
}

Reader& StdinReader() {
  static auto* r = new FdReader(0);
  return *r;
}

// A Windows pipe's buffer is fixed when the pipe is made, by its maker.
void WidenStdioPipes(std::size_t bytes) {
  (void)bytes;
}

}  // namespace zindle::platform
