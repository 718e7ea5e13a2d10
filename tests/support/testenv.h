// Test fixtures shared by every module's tests: a temporary folder that is
// removed afterwards, environment variables restored afterwards, captured
// render streams.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exits/error.h"
#include "platform/stream.h"

namespace zindle::testing {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets and unsets environment variables; restores every touched variable
// when it goes away.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// The program's own variables (ZINDLE_*, NO_COLOR, the older API-key names
// and the SSH/headless ones) cleared, and HOME pointed at a new temporary
// folder; everything restored afterwards.
class IsolatedEnv {
 public:
  IsolatedEnv();
  const std::string& home() const { return home_.path(); }
  ScopedEnv& env() { return env_; }

 private:
  TempDir home_;
  ScopedEnv env_;
};

// Render's streams captured in memory for the object's life; settings reset.
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  platform::StringWriter out_;
  platform::StringWriter err_;
};

// Every file descriptor the process may open taken, for the object's life:
// the soft limit on open files is lowered a little above the lowest free
// number and the free numbers below it are filled, so the next socket() or
// open() fails with EMFILE. Descriptors already open stay usable.
//
// UndefinedBehaviorSanitizer checks the dynamic type of a polymorphic object
// by probing its memory through a pipe; with no descriptor free the probe
// fails and sound objects are reported as invalid. A test that takes every
// descriptor starts with ZINDLE_SKIP_WHEN_PROBES_NEED_DESCRIPTORS(): it runs
// in every other build and is skipped, saying why, in that one.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors();
  ~NoFreeDescriptors();
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  unsigned long long softLimit_ = 0;
  std::vector<int> taken_;
};

#ifdef ZINDLE_UBSAN
#define ZINDLE_SKIP_WHEN_PROBES_NEED_DESCRIPTORS() \
  GTEST_SKIP() << "the sanitizer's type probe needs a free descriptor"
#else
#define ZINDLE_SKIP_WHEN_PROBES_NEED_DESCRIPTORS() static_cast<void>(0)
#endif

// Whether the tests run in the Windows build (under Wine or on Windows).
bool OnWindows();
// Skips the rest of a test in the Windows build, saying why: for checks of
// a POSIX-only behaviour (mode bits, signals, fork) whose Windows form is
// tested in tests/windows. The checks before it still count.
#define ZINDLE_SKIP_ON_WINDOWS(reason) \
  if (::zindle::testing::OnWindows()) GTEST_SKIP() << (reason)

// Interrupts this process the way Ctrl-C at its terminal or console does,
// and returns once the handlers have run: SIGINT on POSIX; on Windows the
// console's Ctrl-C event, delivered as Windows delivers it, on a new thread
// at kernelbase's CtrlRoutine, which runs the registered console handlers
// (without one, the process ends).
void RaiseInterrupt();

// A descriptor open for writing to /dev/full, where every write fails
// with ENOSPC; the caller closes it with CloseDescriptor. -1 where there is
// no such device (Windows).
int OpenFullDevice();
void CloseDescriptor(int fd);

// Limits the size of files this process may write, for the object's life,
// so that writes fail even for root (a full disk without filling one);
// SIGXFSZ is ignored meanwhile so the write returns EFBIG.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(unsigned long long bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  unsigned long long oldSoft_ = 0;
  void (*oldHandler_)(int) = nullptr;
};

// The calling thread meets file permission bits like any user, for the
// object's life, even when it runs as root: the capabilities that bypass
// them (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER) leave its
// effective set and come back afterwards. Capabilities belong to a thread,
// so the code under test must run on this one. A file of mode 0444 is then
// one the test cannot write, as root too.
class ScopedFilePermissionsApply {
 public:
  ScopedFilePermissionsApply();
  ~ScopedFilePermissionsApply();
  ScopedFilePermissionsApply(const ScopedFilePermissionsApply&) = delete;
  ScopedFilePermissionsApply& operator=(const ScopedFilePermissionsApply&) = delete;

 private:
  unsigned effective_[2] = {0, 0};
};

// Runs `fn` and returns the zindle::Error it throws; fails the test when it
// throws nothing.
template <class Fn>
Error ErrorFrom(Fn&& fn) {
  try {
    fn();
  } catch (const Error& err) {
    return err;
  }
  ADD_FAILURE() << "expected an error";
  return Error("no error");
}

// The names in a folder, sorted: a test sees that no temporary file is left.
std::vector<std::string> DirEntries(const std::string& dir);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

}  // namespace zindle::testing
