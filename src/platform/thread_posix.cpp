/*
 * Starts a pthread on a heap copy of the caller's function and keeps its id as an integer beside a
 * joinable flag. The constructor hands the copy to Run, which destroys it once the function
 * returns. Join, the destructor and move assignment all wait through the same flag, so a thread is
 * joined at most once.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <memory>
#include <utility>

#include "exits/error.h"

namespace zindle::platform {

namespace {

// pthread_t is an integer here and a pointer elsewhere: kept as its bytes.
static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));

std::uintptr_t ToHandle(pthread_t id) {
  std::uintptr_t handle = 0;
  std::memcpy(&handle, &id, sizeof id);
  return handle;
}

pthread_t FromHandle(std::uintptr_t handle) {
  pthread_t id{};
  std::memcpy(&id, &handle, sizeof id);
  return id;
}

void* Run(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

Thread::Thread(std::function<void()> fn, std::size_t stackBytes) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    throw Error(std::string("cannot start a thread: ") + std::strerror(rc));
  }
  // A constant on older C libraries, a sysconf() call on newer ones.
  const long minimum = PTHREAD_STACK_MIN;
  // pthread_attr_setstacksize refuses a size below the minimum and would leave the default stack
  // size in place.
  if (minimum > 0 && stackBytes < static_cast<std::size_t>(minimum)) {
    stackBytes = static_cast<std::size_t>(minimum);
  }
  pthread_attr_setstacksize(&attr, stackBytes);
  auto task = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_t id{};
  // On failure Run never starts, so `task` still owns the function and frees it when the throw
  // below unwinds.
  const int rc = pthread_create(&id, &attr, Run, task.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) throw Error(std::string("cannot start a thread: ") + std::strerror(rc));
  task.release();  // the thread owns it now
  handle_ = ToHandle(id);
  joinable_ = true;
}

Thread::Thread(Thread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Ends the thread held so far first; overwriting its handle would leave nothing to join it by.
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
  // The flag decides, not the handle: default-made, moved-from and already joined objects return
  // at once.
  if (!joinable_) return;
  pthread_join(FromHandle(handle_), nullptr);
  joinable_ = false;
}

void IgnoreBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace zindle::platform
