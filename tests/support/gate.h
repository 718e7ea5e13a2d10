// A gate for forked test processes. A child forked while another thread
// holds a lock can find it held for good (glibc's allocator guards against
// that, GCC's AddressSanitizer allocator does not), so a test forks its
// children before it starts any stand-in's threads, and the children wait
// here until the parent, its servers running, opens the gate.
#pragma once

#include <sys/types.h>

#include <functional>

namespace zindle::testing {

class Gate {
 public:
  Gate();
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  // In a child: waits until the parent opens the gate (or goes away).
  void Wait();
  // In the parent: lets every waiting child go. Closing the pipe's one
  // write end ends every child's read at once.
  void Open();

 private:
  int fds_[2] = {-1, -1};
};

// Forks a child that waits at `gate`, runs `body` and exits with the status
// it returns (1 when it throws). An alarm ends the child after
// `alarmSeconds`, so a child that hangs fails its test instead of hanging
// the program. Returns the child's process id, in the parent.
pid_t ForkAtGate(Gate& gate, unsigned alarmSeconds, const std::function<int()>& body);

// How a forked child ended.
struct ChildEnd {
  bool exited = false;  // by exit, with `status`; else by `signal`
  int status = -1;
  int signal = 0;
};
// Waits for the child `pid` to end.
ChildEnd WaitForChild(pid_t pid);

// Windows has no fork: there (gate_win32.cpp) these throw, and the tests
// that fork skip before with ZINDLE_SKIP_ON_WINDOWS.

}  // namespace zindle::testing
