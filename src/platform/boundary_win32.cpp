/*
 * Converts between the program's UTF-8 strings and descriptors and what Win32 calls expect: UTF-16
 * text, backslashed paths, handles and quoted arguments. Error codes come back the other way as
 * UTF-8 text through ErrorText, which LastError prefixes with the operation and path.
 */
#include <io.h>

#include "platform/win32.h"

namespace zindle::platform::win32 {

std::wstring Widen(std::string_view utf8) {
  // The conversion call treats a length of zero as an error, so empty text returns early.
  if (utf8.empty()) return {};
  // The first call only measures. With an explicit length no terminating NUL is counted, so `n` is
  // exactly the string's size.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates `buf`, which LocalFree must release. Inserts are ignored because no
  // arguments are supplied for placeholders such as %1.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&buf),
      0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = Narrow(std::wstring_view(buf, n));
  if (buf != nullptr) LocalFree(buf);
  // System messages end in a full stop and line end: "Access is denied.\r\n" becomes "Access is
  // denied", ready to sit inside a longer message.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

std::string LastError(const std::string& op, const std::string& path) {
  // Read first, before building strings can make a system call that overwrites it.
  const DWORD code = GetLastError();
  return op + " " + path + ": " + ErrorText(code);
}

std::wstring WidePath(std::string_view utf8Path) {
  std::wstring w = Widen(utf8Path);
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  return w;
}

HANDLE HandleOf(int fd) {
  switch (fd) {
    case 0:
      return GetStdHandle(STD_INPUT_HANDLE);
    case 1:
      return GetStdHandle(STD_OUTPUT_HANDLE);
    case 2:
      return GetStdHandle(STD_ERROR_HANDLE);
    default:
      break;
  }
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

std::wstring QuoteArgument(std::wstring_view arg) {
  // An empty argument must still be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  std::wstring out = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      // Doubled, so the closing quote stays a quote.
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // Backslashes are special only before a quote: each is doubled, and one more escapes the
      // quote. So a\"b becomes "a\\\"b", while the backslash in "C:\my dir" stays single.
      out.append(backslashes * 2 + 1, L'\\');
      out.push_back(L'"');
    } else {
      out.append(backslashes, L'\\');
      out.push_back(arg[i]);
    }
  }
  out.push_back(L'"');
  return out;
}

}  // namespace zindle::platform::win32
