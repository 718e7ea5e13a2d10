/*
 * Sets up and undoes the conditions that tests run under on Linux. The environment and limit types
 * save the current state, change it, and put it back in the destructor, so two objects over the
 * same state must end in reverse order of their making. Environment, descriptor limit and
 * file-size limit belong to the whole process, capabilities to the calling thread. IsolatedEnv is
 * built from a TempDir and a ScopedEnv.
 */
#include "support/testenv.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "render/render.h"

extern char** environ;

namespace zindle::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zindle-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders made read-only by a test must become removable again.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Done before the iterator steps on, because that step opens the folder and needs its read and
    // search bits.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first touch is saved: after Set("A", "1") and Set("A", "2"), the value from before
  // both comes back.
  if (saved_.count(name) != 0) return;
  const char* v = std::getenv(name.c_str());
  // nullopt marks a variable that was not set, which the destructor removes again; an empty value
  // is kept apart from that.
  saved_[name] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  remember(name);
  setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  remember(name);
  unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

IsolatedEnv::IsolatedEnv() {
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    if (name.rfind("ZINDLE_", 0) == 0) names.push_back(name);
  }
  // Unset only after the walk, since unsetenv changes the environ array being walked.
  for (const auto& n : names) env_.Unset(n);
  for (const char* n :
       {"NO_COLOR", "VODOD_API_KEY", "WEXA_API_KEY", "SSH_TTY", "SSH_CONNECTION", "CODEX_HOME",
        "COPILOT_HOME", "QWEN_HOME", "CRUSH_GLOBAL_CONFIG", "APPDATA", "LOCALAPPDATA", "UV",
        "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    env_.Unset(n);
  }
  // home_ is declared before env_, so the old HOME is back before the folder is removed.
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
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

NoFreeDescriptors::NoFreeDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("getrlimit failed");
  softLimit_ = limit.rlim_cur;
  const int lowestFree = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowestFree < 0) throw std::runtime_error("no descriptor to start from");
  close(lowestFree);
  // With 5 as the lowest free number the limit becomes 21, so the loop below takes whatever is
  // free from 5 to 20.
  limit.rlim_cur = static_cast<rlim_t>(lowestFree) + 16;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("setrlimit failed");
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
}

NoFreeDescriptors::~NoFreeDescriptors() {
  for (int fd : taken_) close(fd);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(softLimit_);
  setrlimit(RLIMIT_NOFILE, &limit);
}

ScopedFileSizeLimit::ScopedFileSizeLimit(unsigned long long bytes) {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  oldSoft_ = limit.rlim_cur;
  // Ignored before the limit drops and restored after it rises, so no write meets the limit while
  // the default action, which ends the process, is in force.
  oldHandler_ = signal(SIGXFSZ, SIG_IGN);
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  setrlimit(RLIMIT_FSIZE, &limit);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(oldSoft_);
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, oldHandler_);
}

namespace {

// The thread's capability sets, read and written with the raw system calls
// (glibc has no wrapper, and libcap would be a dependency for two calls).
void capabilities(__user_cap_data_struct (&data)[2], bool write) {
  // Version 3 splits each set into two 32-bit words, hence the array of two; pid 0 means the
  // calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  const long rc = write ? syscall(SYS_capset, &header, data) : syscall(SYS_capget, &header, data);
  if (rc != 0) throw std::runtime_error("capget/capset failed");
}

}  // namespace

ScopedFilePermissionsApply::ScopedFilePermissionsApply() {
  __user_cap_data_struct data[2]{};
  capabilities(data, false);
  effective_[0] = data[0].effective;
  effective_[1] = data[1].effective;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    // Capability n is bit n % 32 of word n / 32: CAP_FOWNER, 3, clears bit 3 of word 0. The
    // permitted set is left alone, which lets the destructor raise the bits again.
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  capabilities(data, true);
}

ScopedFilePermissionsApply::~ScopedFilePermissionsApply() {
  __user_cap_data_struct data[2]{};
  capabilities(data, false);
  data[0].effective = effective_[0];
  data[1].effective = effective_[1];
  capabilities(data, true);
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // directory_iterator promises no order, so sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

bool OnWindows() {
  return false;
}

void RaiseInterrupt() {
  // With no handler installed, the default action ends the process here.
  raise(SIGINT);
}

int OpenFullDevice() {
  return open("/dev/full", O_WRONLY | O_CLOEXEC);
}

void CloseDescriptor(int fd) {
  close(fd);
}

}  // namespace zindle::testing
