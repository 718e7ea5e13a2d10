#include "support/gate.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace zindle::testing {

Gate::Gate() {
  if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("gate: pipe failed");
}

Gate::~Gate() {
  Open();
  close(fds_[0]);
}

void Gate::Wait() {
  Open();  // this process's copy of the write end
  char c = 0;
  while (read(fds_[0], &c, 1) < 0 && errno == EINTR) {
  }
}

void Gate::Open() {
  if (fds_[1] >= 0) close(fds_[1]);
  fds_[1] = -1;
}

pid_t ForkAtGate(Gate& gate, unsigned alarmSeconds, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid != 0) return pid;
  alarm(alarmSeconds);
  gate.Wait();
  int status = 1;
  try {
    status = body();
  } catch (...) {
    status = 1;
  }
  _exit(status);
}

ChildEnd WaitForChild(pid_t pid) {
  int status = -1;
  ChildEnd end;
  if (waitpid(pid, &status, 0) != pid) return end;
  end.exited = WIFEXITED(status);
  end.status = end.exited ? WEXITSTATUS(status) : -1;
  end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return end;
}

}  // namespace zindle::testing
