/*
 * Finds programs through PATH and PATHEXT, resolves and compares paths, and runs a child process
 * with piped streams, inside a job object where possible. The constructor builds the command line
 * with LaunchFor, merges the environment, starts the process suspended and resumes it after trying
 * to place it in the job. ReadLine and Wait both drain output through pump into stdout_ and
 * stderr_, so Wait loses no lines. Here pid_ holds the process handle, not an id, and -1 marks a
 * closed handle; when job_ is 0, a forced end reaches only the process itself.
 */
#include <algorithm>
#include <cstring>
#include <cwctype>
#include <map>
#include <thread>

#include "exits/error.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/win32.h"
#include "util/strings.h"

namespace zindle::platform {

namespace {

// Limits the stderr buffer to its newest 65,536 bytes; pump drops older text after each read that
// goes past this.
constexpr std::size_t kStderrKept = 64 * 1024;

// Kernel handles fit in 32 bits (Windows keeps them so for 32-bit
// processes), so they are kept in the portable int members.
HANDLE H(int h) {
  return LongToHandle(h);
}

void closeH(int& h) {
  if (h != -1) CloseHandle(H(h));
  h = -1;
}

// Changes ASCII letters only, so the result does not depend on the locale; 'A' (65) becomes 'a'
// (97).
std::string Lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

bool IsRegularFile(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(win32::WidePath(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Entries are lowercased to match what Extension returns, so LookPath can compare them exactly.
// The order is kept, since it decides which file wins.
std::vector<std::string> PathExtensions() {
  std::string exts = Getenv("PATHEXT");
  if (exts.empty()) exts = ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> out;
  for (const std::string& e : util::Split(exts, ';')) {
    if (!e.empty()) out.push_back(Lower(e));
  }
  return out;
}

// A separator after the last dot means the dot belongs to a folder: "a.b\tool" gives "", while
// "Run.CMD" gives ".cmd".
std::string Extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.find_first_of("/\\", dot) != std::string::npos) return "";
  return Lower(name.substr(dot));
}

// One anonymous pipe; the end the child gets is inheritable, ours is not.
struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  void open(const std::string& path, bool childReads) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (CreatePipe(&read, &write, &sa, 0) == 0) {
      throw Error("start " + path + ": " + win32::ErrorText(GetLastError()));
    }
    // CreatePipe made both ends inheritable. If the child also inherited our end of its input, it
    // would hold a writer to its own stdin and never see the end after CloseInput.
    SetHandleInformation(childReads ? write : read, HANDLE_FLAG_INHERIT, 0);
  }
  void close() {
    if (read != nullptr) CloseHandle(read);
    if (write != nullptr) CloseHandle(write);
    read = write = nullptr;
  }
};

// The environment block: this process's variables with `setEnv` on top.
// Names compare without regard to case, as Windows does.
std::wstring EnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& setEnv) {
  // Keyed by the uppercased name with the whole "name=value" as the value, so "Path" and "PATH"
  // share one slot and a later entry replaces an earlier one. The map's ordering also yields the
  // block sorted by name.
  std::map<std::wstring, std::wstring> vars;
  auto key = [](std::wstring name) {
    for (auto& c : name) c = static_cast<wchar_t>(std::towupper(c));
    return name;
  };
  std::map<std::wstring, std::wstring> names;
  if (LPWCH env = GetEnvironmentStringsW()) {
    // The block is a run of null-terminated strings ended by an empty one, so each step skips the
    // text and its terminator.
    for (const wchar_t* p = env; *p != L'\0'; p += std::wcslen(p) + 1) {
      const std::wstring_view entry(p);
      // "=C:=C:\\dir" entries keep the per-drive folders; kept as they are.
      const std::size_t eq = entry.find(L'=', 1);
      if (eq == std::wstring_view::npos) continue;
      const std::wstring name(entry.substr(0, eq));
      vars[key(name)] = std::wstring(entry);
    }
    FreeEnvironmentStringsW(env);
  }
  for (const auto& [name, value] : setEnv) {
    const std::wstring wname = win32::Widen(name);
    vars[key(wname)] = wname + L"=" + win32::Widen(value);
  }
  std::wstring block;
  for (const auto& [k, entry] : vars) {
    block += entry;
    block.push_back(L'\0');
  }
  // The additional null ends the block: two variables come out as "A=1\0B=2\0\0".
  block.push_back(L'\0');
  return block;
}

}  // namespace

namespace win32 {

// Batch files need cmd.exe to run them, so they get a command line for its parser; other programs
// get one quoted argument by argument. In the batch form argv[0] is left out and the path stands
// in its place.
Launch LaunchFor(const std::string& path, const std::vector<std::string>& argv) {
  Launch launch;
  const std::string ext = Extension(path);
  if (ext == ".cmd" || ext == ".bat") {
    // cmd.exe reads its command line by rules of its own: inside quotes
    // "&|<>^()" are plain, but a quote ends the quoting and "%" expands a
    // variable there too. Those are refused; everything else is quoted.
    for (std::size_t i = 1; i < argv.size(); ++i) {
      if (argv[i].find_first_of("\"%\r\n") != std::string::npos) {
        throw Error("start " + path + ": the argument " + argv[i] +
                    " cannot be passed safely to a batch file");
      }
    }
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    // The full path under the system directory is used, so no search decides which cmd.exe starts.
    launch.application = std::wstring(system, n) + L"\\cmd.exe";
    std::wstring inner = L"\"" + WidePath(path) + L"\"";
    for (std::size_t i = 1; i < argv.size(); ++i) inner += L" \"" + Widen(argv[i]) + L"\"";
    // With /s, cmd.exe strips just the first and last quote after /c, so the inner ones survive:
    // ""C:\t\run.cmd" "a b"" runs as "C:\t\run.cmd" "a b". /d skips AutoRun commands and /v:off
    // keeps "!" plain.
    launch.commandLine = L"cmd.exe /d /e:off /v:off /s /c \"" + inner + L"\"";
    return launch;
  }
  launch.application = WidePath(path);
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) launch.commandLine.push_back(L' ');
    launch.commandLine += QuoteArgument(Widen(argv[i]));
  }
  return launch;
}

// The caller owns the returned handle and must keep it open while the program should live: closing
// the last one ends the processes in the job. Null means no job could be made.
HANDLE NewKillOnCloseJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

}  // namespace win32

std::string LookPath(std::string_view name) {
  // The colon is refused as well, because "C:tool" names a place on a drive and is not a bare
  // name.
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) return "";
  const std::string path = Getenv("PATH");
  if (path.empty()) return "";
  const std::vector<std::string> exts = PathExtensions();
  const std::string given(name);
  // A name that already carries one of PATHEXT's extensions is tried as it
  // is; otherwise each extension is tried in PATHEXT's order.
  const bool hasExt = std::find(exts.begin(), exts.end(), Extension(given)) != exts.end();
  for (const std::string& dir : util::Split(path, ';')) {
    if (dir.empty()) continue;
    const std::string base = JoinPath(dir, given);
    if (hasExt) {
      if (IsRegularFile(base)) return base;
      continue;
    }
    // All extensions are tried in one folder before the next folder. An ending that PATHEXT lacks
    // counts as part of the name: "tool.1" is looked for as "tool.1.exe".
    for (const std::string& ext : exts) {
      if (IsRegularFile(base + ext)) return base + ext;
    }
  }
  return "";
}

std::optional<std::string> RealPath(const std::string& path) {
  // Access 0 is enough to ask about a file, and FILE_FLAG_BACKUP_SEMANTICS is what allows a
  // directory to be opened.
  win32::Handle h(CreateFileW(win32::WidePath(path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::nullopt;
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED);
    if (n == 0) return std::nullopt;
    // On success n is the length without the terminator; when the buffer is too small it is the
    // size needed with it. A path of 300 characters first gives 301 against 260, so the buffer
    // grows and the call is repeated.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  // "\\?\C:\dir" → "C:\dir"; "\\?\UNC\server\share" → "\\server\share".
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    // The prefix is 8 characters long; the two leading backslashes of a share path are put back.
    buf = L"\\\\" + buf.substr(8);
  } else if (buf.rfind(L"\\\\?\\", 0) == 0) {
    buf = buf.substr(4);
  }
  return win32::Narrow(buf);
}

// Compares volume serial number and file index, so different names for one file match. A path that
// cannot be opened matches nothing, itself included.
bool SameFile(const std::string& a, const std::string& b) {
  auto identity = [](const std::string& p, BY_HANDLE_FILE_INFORMATION& info) {
    win32::Handle h(CreateFileW(win32::WidePath(p).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return h.valid() && GetFileInformationByHandle(h.get(), &info) != 0;
  };
  BY_HANDLE_FILE_INFORMATION ia{};
  BY_HANDLE_FILE_INFORMATION ib{};
  if (!identity(a, ia) || !identity(b, ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

Child::Child(const std::string& path, const std::vector<std::string>& argv,
             const std::vector<std::pair<std::string, std::string>>& setEnv) {
  win32::Launch launch = win32::LaunchFor(path, argv);
  std::wstring env = EnvironmentBlock(setEnv);
  Pipe in;
  Pipe out;
  Pipe err;
  try {
    in.open(path, true);
    out.open(path, false);
    err.open(path, false);
  } catch (const Error&) {
    in.close();
    out.close();
    err.close();
    throw;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in.read;
  si.hStdOutput = out.write;
  si.hStdError = err.write;
  PROCESS_INFORMATION pi{};
  // Started suspended, so it is in the job before it can start anything.
  const BOOL ok =
      CreateProcessW(launch.application.c_str(), launch.commandLine.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NO_WINDOW, env.data(),
                     nullptr, &si, &pi);
  // Read before the CloseHandle calls below, which could overwrite the error.
  const DWORD startErr = GetLastError();
  // Once our copies of the child's ends are gone, the output pipes break when the last writer
  // exits, which is how pump notices the end.
  CloseHandle(in.read);
  CloseHandle(out.write);
  CloseHandle(err.write);
  if (ok == 0) {
    CloseHandle(in.write);
    CloseHandle(out.read);
    CloseHandle(err.read);
    throw Error("start " + path + ": " + win32::ErrorText(startErr));
  }
  // The job is optional: if it cannot be made or joined, the program still runs and is ended
  // through its process handle.
  if (HANDLE job = win32::NewKillOnCloseJob()) {
    if (AssignProcessToJobObject(job, pi.hProcess) != 0) {
      job_ = reinterpret_cast<std::intptr_t>(job);
    } else {
      CloseHandle(job);
    }
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  pid_ = HandleToLong(pi.hProcess);
  in_ = HandleToLong(in.write);
  out_ = HandleToLong(out.read);
  err_ = HandleToLong(err.read);
}

Child::~Child() {
  closeH(in_);
  closeH(out_);
  closeH(err_);
  // A program not yet waited for is ended and then waited on, so it is gone before its handle is
  // closed.
  if (!reaped_ && pid_ != -1) {
    if (job_ != 0) {
      TerminateJobObject(reinterpret_cast<HANDLE>(job_), 1);
    } else {
      TerminateProcess(H(pid_), 1);
    }
    WaitForSingleObject(H(pid_), INFINITE);
  }
  if (pid_ != -1) CloseHandle(H(pid_));
  // Closing the job ends whatever the program started and left running.
  if (job_ != 0) CloseHandle(reinterpret_cast<HANDLE>(job_));
}

bool Child::Write(std::string_view data) {
  if (in_ == -1) return false;
  while (!data.empty()) {
    DWORD wrote = 0;
    // WriteFile takes a 32-bit length, so data goes in pieces of at most 1 MiB: 2.5 MiB takes at
    // least three calls.
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
    if (WriteFile(H(in_), data.data(), part, &wrote, nullptr) == 0) return false;
    data.remove_prefix(wrote);
  }
  return true;
}

void Child::CloseInput() {
  closeH(in_);
}

// Anonymous pipes cannot be waited on, so they are looked at in turns: a
// read only when PeekNamedPipe says bytes are there, a short pause when
// neither pipe has any.
void Child::pump(Clock::time_point deadline) {
  for (;;) {
    // Set when a pipe gave bytes or was closed. Either may change what ReadLine finds, so pump
    // returns then instead of waiting on. With both pipes closed it stays false, and pump sleeps
    // until the deadline.
    bool any = false;
    for (int* h : {&out_, &err_}) {
      if (*h == -1) continue;
      DWORD avail = 0;
      if (PeekNamedPipe(H(*h), nullptr, 0, nullptr, &avail, nullptr) == 0) {
        closeH(*h);  // the program closed its end
        any = true;
        continue;
      }
      if (avail == 0) continue;
      char buf[16384];
      DWORD got = 0;
      // Asking for no more than the bytes already available keeps ReadFile from blocking past the
      // deadline.
      if (ReadFile(H(*h), buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr) == 0 ||
          got == 0) {
        closeH(*h);
        any = true;
        continue;
      }
      any = true;
      std::string& into = h == &out_ ? stdout_ : stderr_;
      into.append(buf, got);
      if (h == &err_ && stderr_.size() > kStderrKept) {
        stderr_.erase(0, stderr_.size() - kStderrKept);
      }
    }
    if (any || Clock::now() >= deadline) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
  }
}

// Lines are cut at "\n" alone, so "ok\r\n" arrives as "ok\r". After the end, kEnded carries the
// remaining text once and an empty line on later calls.
Child::ReadStatus Child::ReadLine(std::string& line, Clock::time_point deadline) {
  for (;;) {
    const std::size_t end = stdout_.find('\n');
    if (end != std::string::npos) {
      line.assign(stdout_, 0, end);
      stdout_.erase(0, end + 1);
      return ReadStatus::kLine;
    }
    if (out_ == -1) {
      line = std::move(stdout_);
      stdout_.clear();
      return ReadStatus::kEnded;
    }
    if (Clock::now() >= deadline) return ReadStatus::kTimeout;
    pump(deadline);
  }
}

std::optional<int> Child::Wait(Clock::time_point deadline) {
  while (!reaped_) {
    // A zero timeout only tests whether the process has ended; the waiting happens in pump.
    if (WaitForSingleObject(H(pid_), 0) == WAIT_OBJECT_0) {
      DWORD code = 0;
      if (GetExitCodeProcess(H(pid_), &code) != 0) status_ = static_cast<int>(code);
      reaped_ = true;
      break;
    }
    // A program ended here for running too long has no exit code stored in status_.
    if (Clock::now() >= deadline) {
      if (job_ != 0) {
        TerminateJobObject(reinterpret_cast<HANDLE>(job_), 1);
      } else {
        TerminateProcess(H(pid_), 1);
      }
      WaitForSingleObject(H(pid_), INFINITE);
      reaped_ = true;
      break;
    }
    // Draining in slices of at most 20 ms keeps a program from blocking on a full pipe and lets
    // its exit be noticed soon.
    pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
  }
  return status_;
}

}  // namespace zindle::platform
