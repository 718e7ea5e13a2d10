// Stand-ins for the programs that play Claude Desktop and list it
// (helper.h).

#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/stream.h"
#include "platform/win32.h"
#include "windows/helper.h"
// After windows.h, whose types it uses.
#include <tlhelp32.h>

namespace zindle::testing {

namespace {

// Changes one UTF-16 unit at a time, so the length stays the same. The filter and the process
// names both go through it, which makes their comparison ignore case, as "Claude.exe" and
// "claude.exe" must match.
std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(towlower(c));
  return s;
}

// A close request does not destroy the window here: it posts WM_QUIT, which ends the message loop
// in RunStandInApp and so gives exit code 0.
LRESULT CALLBACK StandInWindow(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

// One line appended to the file named by ZINDLE_TEST_TRACE, if any.
void Trace(const std::string& line) {
  const std::string path = platform::Getenv("ZINDLE_TEST_TRACE");
  if (path.empty()) return;
  // FILE_APPEND_DATA puts the line after what is already there, OPEN_ALWAYS creates a missing
  // file, and the sharing flags let a test read the trace meanwhile.
  platform::win32::Handle h(CreateFileW(platform::win32::WidePath(path).c_str(), FILE_APPEND_DATA,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  const std::string text = line + "\n";
  DWORD wrote = 0;
  if (h.valid()) WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
}

}  // namespace

int RunStandInApp() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = StandInWindow;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"ZindleStandIn";
  RegisterClassW(&wc);
  CreateWindowW(L"ZindleStandIn", L"Claude", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                wc.hInstance, nullptr);
  // Written after CreateWindowW has returned, because StandInClaude::WaitForWindow takes this line
  // as the sign that a close request can arrive.
  Trace("start " + std::to_string(GetCurrentProcessId()));
  // At most a minute, so a stand-in nobody closes still goes away.
  SetTimer(nullptr, 0, 60000, nullptr);
  MSG msg;
  // The timer belongs to no window, so its message is seen in this loop and not in StandInWindow.
  // Zero means WM_QUIT and -1 an error; both end the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER) {
      Trace("timed out");
      return 1;
    }
    DispatchMessageW(&msg);
  }
  Trace("closed");
  return 0;
}

int RunStandInTasklist(const std::vector<std::string>& args) {
  // Only the form this program uses: /FI "IMAGENAME eq NAME" and /NH.
  std::wstring image;
  bool header = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::wstring a = Lower(platform::win32::Widen(args[i]));
    if (a == L"/nh") header = false;
    if (a == L"/fi" && i + 1 < args.size()) {
      const std::wstring filter = Lower(platform::win32::Widen(args[++i]));
      const std::wstring prefix = L"imagename eq ";
      // "IMAGENAME eq Claude.exe" is lowered first, then loses its 13-character prefix and leaves
      // "claude.exe". Another kind of filter ends with 1.
      if (filter.rfind(prefix, 0) != 0) return 1;
      image = filter.substr(prefix.size());
    }
  }
  platform::win32::Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return 1;
  std::string out;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snap.get(), &entry); more;
       more = Process32NextW(snap.get(), &entry)) {
    if (!image.empty() && Lower(entry.szExeFile) != image) continue;
    std::string name = platform::win32::Narrow(entry.szExeFile);
    // Pads short names to 25 characters; a longer name is kept whole.
    name.resize(std::max<std::size_t>(name.size(), 25), ' ');
    out += name + " " + std::to_string(entry.th32ProcessID) + " Console 1 10,000 K\r\n";
  }
  // No match still exits with 0, so a caller has to read the text.
  if (out.empty()) {
    out = "INFO: No tasks are running which match the specified criteria.\r\n";
  } else if (header) {
    out = "\r\nImage Name                     PID Session Name        Session#    Mem Usage\r\n" +
          out;
  }
  platform::StdoutWriter().Write(out);
  return 0;
}

}  // namespace zindle::testing
