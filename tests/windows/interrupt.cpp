// The helpers that interrupt a program through its console (helper.h).

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/signals.h"
#include "platform/stream.h"
#include "platform/win32.h"
#include "windows/helper.h"

namespace zindle::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The sender's own handler: the event sent to the whole console reaches the
// sender too, which stays to report.
BOOL WINAPI KeepSender(DWORD) {
  return TRUE;
}

// Whether the folder holds a temporary file ("*.tmp") with bytes in it.
bool HoldsTemporaryFile(const std::string& folder) {
  for (const auto& entry : platform::ListFolder(folder)) {
    const std::string& name = entry.name;
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".tmp") != 0) continue;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(platform::win32::WidePath(platform::JoinPath(folder, name)).c_str(),
                             GetFileExInfoStandard, &data) &&
        (data.nFileSizeLow != 0 || data.nFileSizeHigh != 0)) {
      return true;
    }
  }
  return false;
}

// The program started is no helper of this test program's, unless
// ZINDLE_TEST_CHILD_HELPER names one (for the program or the programs it
// starts in turn).
void PassChildHelper() {
  const std::wstring child = platform::win32::Widen(platform::Getenv("ZINDLE_TEST_CHILD_HELPER"));
  SetEnvironmentVariableW(L"ZINDLE_TEST_HELPER", child.empty() ? nullptr : child.c_str());
}

int Report(const std::string& line, int status) {
  platform::StdoutWriter().Write(line + "\n");
  return status;
}

}  // namespace

int RunInterruptSender(const std::vector<std::string>& args) {
  if (args.size() < 3) return Report("usage: c|break FOLDER PROGRAM [ARGS...]", 2);
  const bool breakEvent = args[0] == "break";
  const std::string& folder = args[1];
  const std::vector<std::string> argv(args.begin() + 2, args.end());

  // Where the sender's output goes, kept across the change of console.
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  // A console of its own: only the sender and the program it starts are
  // attached to it, so an event sent to the whole console reaches no other
  // process (a program started from a Unix shell under Wine has none).
  FreeConsole();
  if (!AllocConsole()) {
    return Report("AllocConsole failed: " + platform::win32::ErrorText(GetLastError()), 3);
  }
  SetStdHandle(STD_INPUT_HANDLE, in);
  SetStdHandle(STD_OUTPUT_HANDLE, out);
  SetStdHandle(STD_ERROR_HANDLE, err);
  // Ctrl-C enabled for the program, as in a console where a person types it.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(KeepSender, TRUE);

  PassChildHelper();

  platform::win32::Launch launch = platform::win32::LaunchFor(argv[0], argv);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  for (HANDLE h : {out, err}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  si.hStdInput = nullptr;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  // Ctrl-Break is sent to the program's own process group; Ctrl-C to the
  // whole console (a new group would start with Ctrl-C disabled).
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (breakEvent ? CREATE_NEW_PROCESS_GROUP : 0);
  if (!CreateProcessW(launch.application.c_str(), launch.commandLine.data(), nullptr, nullptr, TRUE,
                      flags, nullptr, nullptr, &si, &pi)) {
    return Report("cannot start " + argv[0] + ": " + platform::win32::ErrorText(GetLastError()), 3);
  }
  platform::win32::Handle process(pi.hProcess);
  CloseHandle(pi.hThread);
  auto endProgram = [&](const std::string& why) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), 10000);
    return Report(why, 1);
  };

  // The program is interrupted once its temporary file holds its first
  // bytes.
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (!HoldsTemporaryFile(folder)) {
    DWORD code = 0;
    if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
      GetExitCodeProcess(process.get(), &code);
      return Report("ended before its temporary file appeared, status " + std::to_string(code), 1);
    }
    if (Clock::now() > until) return endProgram("no temporary file within 60 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const DWORD event = breakEvent ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
  const DWORD group = breakEvent ? pi.dwProcessId : 0;
  if (!GenerateConsoleCtrlEvent(event, group)) {
    const DWORD why = GetLastError();
    return endProgram("GenerateConsoleCtrlEvent(" +
                      std::string(breakEvent ? "CTRL_BREAK_EVENT" : "CTRL_C_EVENT") +
                      ") failed: error " + std::to_string(why));
  }
  if (WaitForSingleObject(process.get(), 20000) != WAIT_OBJECT_0) {
    return endProgram("still running 20 s after the event");
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  return Report("status " + std::to_string(code), 0);
}

int RunWithConsoleInput(const std::vector<std::string>& args) {
  if (args.size() < 2) return Report("usage: INPUT PROGRAM [ARGS...]", 2);
  const std::wstring typed = platform::win32::Widen(args[0]);
  const std::vector<std::string> argv(args.begin() + 1, args.end());
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  FreeConsole();
  if (!AllocConsole()) {
    return Report("AllocConsole failed: " + platform::win32::ErrorText(GetLastError()), 3);
  }
  SetStdHandle(STD_OUTPUT_HANDLE, out);
  SetStdHandle(STD_ERROR_HANDLE, err);
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  platform::win32::Handle in(CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                         OPEN_EXISTING, 0, nullptr));
  if (!in.valid())
    return Report("cannot open CONIN$: " + platform::win32::ErrorText(GetLastError()), 3);
  // The keys, typed before the program reads them.
  std::vector<INPUT_RECORD> keys;
  for (const wchar_t c : typed) {
    for (const BOOL down : {TRUE, FALSE}) {
      INPUT_RECORD r{};
      r.EventType = KEY_EVENT;
      r.Event.KeyEvent.bKeyDown = down;
      r.Event.KeyEvent.wRepeatCount = 1;
      r.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : 0;
      r.Event.KeyEvent.uChar.UnicodeChar = c;
      keys.push_back(r);
    }
  }
  DWORD wrote = 0;
  if (!keys.empty() &&
      !WriteConsoleInputW(in.get(), keys.data(), static_cast<DWORD>(keys.size()), &wrote)) {
    return Report("WriteConsoleInputW failed: " + platform::win32::ErrorText(GetLastError()), 3);
  }
  for (HANDLE h : {out, err}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PassChildHelper();
  platform::win32::Launch launch = platform::win32::LaunchFor(argv[0], argv);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in.get();
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(launch.application.c_str(), launch.commandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi)) {
    return Report("cannot start " + argv[0] + ": " + platform::win32::ErrorText(GetLastError()), 3);
  }
  platform::win32::Handle process(pi.hProcess);
  CloseHandle(pi.hThread);
  if (WaitForSingleObject(process.get(), 120000) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), 10000);
    return Report("still running after 120 s", 1);
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  return Report("status " + std::to_string(code), 0);
}

int RunAtomicWriter(const std::string& target, bool raiseClose, bool noteInterrupts) {
  // As export -o opens its file.
  platform::AtomicWriteOptions options;
  options.mode = 0666;
  options.applyUmask = true;
  options.keepExistingMode = true;
  platform::AtomicFile file(target, options);
  // As import holds its report file while it notes a first Ctrl-C.
  std::optional<platform::InterruptRequest> interrupt;
  if (noteInterrupts) interrupt.emplace();
  file.Write("[{\"content\": \"the first memory\"}");
  if (raiseClose) {
    // What Windows does when the console window is closed: a new thread of
    // this process at kernelbase's CtrlRoutine, which runs the registered
    // handlers with the event.
    HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
    const FARPROC routine =
        kernelbase != nullptr ? GetProcAddress(kernelbase, "CtrlRoutine") : nullptr;
    if (routine == nullptr) return 3;
    const auto start = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(routine));
    HANDLE thread =
        CreateThread(nullptr, 0, start,
                     reinterpret_cast<void*>(static_cast<ULONG_PTR>(CTRL_CLOSE_EVENT)), 0, nullptr);
    if (thread == nullptr) return 3;
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    return 4;  // the handler did not end the process
  }
  // Stops here, as an export waiting for the next bytes; at most a minute.
  std::this_thread::sleep_for(std::chrono::seconds(60));
  file.Write("]");
  file.Commit();
  return 0;
}

}  // namespace zindle::testing
