// Threads whose stack size the caller chooses. A program that runs one
// thread per request keeps its address space small with stacks sized for
// the work rather than the system default (8 MiB on Linux).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace zindle::platform {

// One joinable thread. Like std::thread, except for the stack size; it must
// be joined before it goes away (the destructor joins a thread that was
// not).
class Thread {
 public:
  Thread() = default;
  // Starts `fn` on a new thread with a stack of at least `stackBytes`
  // (raised to the system's minimum). Throws zindle::Error when no thread
  // can be started; `fn` has then not run.
  Thread(std::function<void()> fn, std::size_t stackBytes);
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool Joinable() const { return joinable_; }
  // Waits until the thread has ended.
  void Join();

 private:
  std::uintptr_t handle_ = 0;
  bool joinable_ = false;
};

// Makes a write to a pipe or socket whose reader has gone fail with an
// error instead of ending the process (SIGPIPE ignored). For programs that
// must outlive the reader of their output.
void IgnoreBrokenPipe();

}  // namespace zindle::platform
