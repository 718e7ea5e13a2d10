#include <process.h>

#include <memory>
#include <utility>

#include "exits/error.h"
#include "platform/thread.h"
#include "platform/win32.h"

namespace zindle::platform {

namespace {

unsigned __stdcall Run(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return 0;
}

}  // namespace

Thread::Thread(std::function<void()> fn, std::size_t stackBytes) {
  auto task = std::make_unique<std::function<void()>>(std::move(fn));
  // The size reserves the stack's address space; pages are committed as
  // the stack grows.
  const std::uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), Run,
                                          task.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (h == 0) throw Error("cannot start a thread: " + win32::ErrorText(GetLastError()));
  task.release();  // the thread owns it now
  handle_ = h;
  joinable_ = true;
}

Thread::Thread(Thread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Join();
    handle_ = std::exchange(other.handle_, 0);
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

Thread::~Thread() {
  Join();
}

void Thread::Join() {
  if (!joinable_) return;
  const auto h = reinterpret_cast<HANDLE>(handle_);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  joinable_ = false;
}

// Windows has no SIGPIPE: a write to a pipe whose reader has gone already
// fails with an error.
void IgnoreBrokenPipe() {}

}  // namespace zindle::platform
