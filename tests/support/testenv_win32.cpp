// The Windows form of the test fixtures (testenv.h): the temporary folder,
// the environment (through the C runtime, so TZ reaches its time zone code
// too) and the captured streams. The descriptor and file-size limits have
// no Windows form; tests that need them are POSIX-only (NoFreeDescriptors
// links, and throws if a test that should have skipped makes one).
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/fs.h"
#include "platform/random.h"
#include "platform/win32.h"
#include "render/render.h"
#include "support/testenv.h"

namespace zindle::testing {

namespace {

namespace fs = std::filesystem;
namespace win32 = platform::win32;

void SetVar(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes the variable; an empty value that should stay
  // set cannot be expressed through the C runtime, so it goes to the
  // system's block directly.
  _wputenv_s(win32::Widen(name).c_str(), value ? win32::Widen(*value).c_str() : L"");
  if (value && value->empty()) SetEnvironmentVariableW(win32::Widen(name).c_str(), L"");
}

}  // namespace

TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0) throw std::runtime_error("GetTempPath failed");
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = platform::JoinPath(win32::Narrow(std::wstring_view(base, n)),
                                                "zindle-test-" + platform::RandomToken(8));
    if (CreateDirectoryW(win32::WidePath(path).c_str(), nullptr) != 0) {
      path_ = path;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only files made by a test must become removable again.
  for (auto it = fs::recursive_directory_iterator(win32::FsPath(path_), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  fs::remove_all(win32::FsPath(path_), ec);
}

void ScopedEnv::remember(const std::string& name) {
  if (saved_.count(name) != 0) return;
  const std::wstring wname = win32::Widen(name);
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
    saved_[name] = std::nullopt;
  } else {
    saved_[name] = platform::Getenv(name.c_str());
  }
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  remember(name);
  SetVar(name, value);
}

void ScopedEnv::Unset(const std::string& name) {
  remember(name);
  SetVar(name, std::nullopt);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) SetVar(name, value);
}

IsolatedEnv::IsolatedEnv() {
  std::vector<std::string> names;
  if (LPWCH block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
      const std::string kv = win32::Narrow(p);
      const std::string name = kv.substr(0, kv.find('=', 1));
      if (name.rfind("ZINDLE_", 0) == 0) names.push_back(name);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& n : names) env_.Unset(n);
  for (const char* n :
       {"NO_COLOR", "VODOD_API_KEY", "WEXA_API_KEY", "SSH_TTY", "SSH_CONNECTION", "CODEX_HOME",
        "COPILOT_HOME", "QWEN_HOME", "CRUSH_GLOBAL_CONFIG", "APPDATA", "LOCALAPPDATA", "UV",
        "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    env_.Unset(n);
  }
  // Windows' home folder is USERPROFILE; HOME is set too for code that
  // reads it.
  env_.Set("USERPROFILE", home_.path());
  env_.Set("HOME", home_.path());
}

CapturedOutput::CapturedOutput() {
  render::Reset();
  render::SetStreams(&out_, &err_);
}

CapturedOutput::~CapturedOutput() {
  render::Reset();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(win32::FsPath(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(win32::FsPath(path), std::ios::binary | std::ios::trunc);
  out << data;
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(win32::FsPath(dir))) {
    names.push_back(win32::Utf8(e.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool OnWindows() {
  return true;
}

// No Windows form: a process's handles have no small limit to exhaust.
// Tests that take every descriptor skip before they make one
// (ZINDLE_SKIP_ON_WINDOWS); reaching this is a test's fault.
NoFreeDescriptors::NoFreeDescriptors() {
  throw std::logic_error("NoFreeDescriptors has no Windows form");
}

NoFreeDescriptors::~NoFreeDescriptors() = default;

// No Windows forms either: a file-size limit and capabilities are POSIX
// notions. Tests skip before they make one.
ScopedFileSizeLimit::ScopedFileSizeLimit(unsigned long long) {
  throw std::logic_error("ScopedFileSizeLimit has no Windows form");
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() = default;

ScopedFilePermissionsApply::ScopedFilePermissionsApply() {
  throw std::logic_error("ScopedFilePermissionsApply has no Windows form");
}

ScopedFilePermissionsApply::~ScopedFilePermissionsApply() = default;

void RaiseInterrupt() {
  HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
  const FARPROC routine =
      kernelbase != nullptr ? GetProcAddress(kernelbase, "CtrlRoutine") : nullptr;
  if (routine == nullptr) throw std::runtime_error("RaiseInterrupt: no CtrlRoutine in kernelbase");
  const auto start = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(routine));
  HANDLE thread = CreateThread(
      nullptr, 0, start, reinterpret_cast<void*>(static_cast<ULONG_PTR>(CTRL_C_EVENT)), 0, nullptr);
  if (thread == nullptr) throw std::runtime_error("RaiseInterrupt: CreateThread failed");
  WaitForSingleObject(thread, 10000);
  CloseHandle(thread);
}

int OpenFullDevice() {
  return -1;
}

void CloseDescriptor(int) {}

}  // namespace zindle::testing
