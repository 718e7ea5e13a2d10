/*
 * Spawns a child whose standard output feeds a pipe, gathers what arrives until the pipe ends or
 * the deadline passes, then reaps the child. Its wait status decides between returning the text
 * and throwing an Error.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exits/error.h"
#include "hosts/command.h"

extern char** environ;

namespace zindle::hosts {

namespace {

// Ties the spawn actions to a scope, so they are also destroyed when a throw leaves `command`.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&a_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
};

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::string command(std::chrono::milliseconds timeout, const std::string& program,
                    const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out[2];
  // The close-on-exec flag keeps both pipe ends out of the started program; the copy that dup2
  // makes as descriptor 1 lacks the flag and survives.
  if (pipe2(out, O_CLOEXEC) != 0) throw Error("start " + program + ": " + std::strerror(errno));
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out[1], 1);
  posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
  // While this process held the write end open, `read` would never report the end of the output.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw Error("start " + program + ": " + std::strerror(rc));
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string output;
  char buf[16 * 1024];
  bool timedOut = false;
  for (;;) {
    // Recomputed each round, so a program that trickles output cannot stretch the limit: with a
    // timeout of 5000 ms and 1200 ms gone, `poll` gets at most 3800.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      timedOut = true;
      break;
    }
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  // The kill must precede `waitFor`, which blocks until the child ends. `timedOut` is then tested
  // before the status, which would otherwise report this SIGKILL as the program's own end.
  if (timedOut) kill(pid, SIGKILL);
  const int status = waitFor(pid);
  if (timedOut) {
    throw Error(program + " did not finish within " + std::to_string(timeout.count()) + " ms");
  }
  if (WIFSIGNALED(status)) {
    throw Error(program + " was ended by signal " + std::to_string(WTERMSIG(status)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    throw Error(program + " exited with status " + std::to_string(WEXITSTATUS(status)));
  }
  return output;
}

}  // namespace zindle::hosts
