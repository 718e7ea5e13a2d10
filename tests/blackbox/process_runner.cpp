/*
 * Runs a program as a child process and collects its output and how it ended. Each standard stream
 * goes to its own pipe or to one pseudo-terminal shared by those that ask for it. Everything the
 * child needs is prepared before the fork. The parent then feeds standard input, runs the caller's
 * hook, drains the outputs under a deadline and reaps the child, killing it if it is still
 * running.
 */
#include "blackbox/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace zindle::testing {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const ProcessSpec& spec) {
  int master = -1;
  int slave = -1;
  const bool wantPty =
      spec.in == Attach::Terminal || spec.out == Attach::Terminal || spec.err == Attach::Terminal;
  if (wantPty) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(spec.columns);
    ws.ws_row = 24;
    check(openpty(&master, &slave, nullptr, nullptr, &ws) == 0, "openpty");
    // Raw mode: no echo and no newline translation, so bytes arrive as written.
    struct termios tio {};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
  }
  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (spec.in == Attach::Pipe) check(pipe(inPipe) == 0, "pipe");
  if (spec.out == Attach::Pipe) check(pipe(outPipe) == 0, "pipe");
  if (spec.err == Attach::Pipe) check(pipe(errPipe) == 0, "pipe");

  // Built before the fork because callers may be multithreaded: allocating in the child could
  // block on a lock another thread held. The child gets only these variables; nothing is
  // inherited.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : spec.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    if (wantPty) {
      // Only a session leader without a controlling terminal can acquire one, so setsid comes
      // before TIOCSCTTY.
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
    }
    dup2(spec.in == Attach::Pipe ? inPipe[0] : slave, 0);
    dup2(spec.out == Attach::Pipe ? outPipe[1] : slave, 1);
    dup2(spec.err == Attach::Pipe ? errPipe[1] : slave, 2);
    // Drops the originals too: a child still holding the write end of its own stdin pipe would
    // never read end of file.
    for (int fd = 3; fd < 256; ++fd) close(fd);
    execve(program.c_str(), argv.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }

  // While the parent holds these copies, the reads below would not see the streams end.
  if (slave >= 0) close(slave);
  if (inPipe[0] >= 0) close(inPipe[0]);
  if (outPipe[1] >= 0) close(outPipe[1]);
  if (errPipe[1] >= 0) close(errPipe[1]);
  if (inPipe[1] >= 0) {
    if (!spec.stdinText.empty()) {
      (void)!write(inPipe[1], spec.stdinText.data(), spec.stdinText.size());
    }
    close(inPipe[1]);
  }
  if (spec.whileRunning) spec.whileRunning(pid);

  ProcessResult result;
  struct Source {
    int fd;
    std::string* sink;
  };
  std::vector<Source> sources;
  if (outPipe[0] >= 0) sources.push_back({outPipe[0], &result.out});
  if (errPipe[0] >= 0) sources.push_back({errPipe[0], &result.err});
  if (master >= 0) sources.push_back({master, &result.terminal});
  // The limit counts from here, so time spent in whileRunning is not charged to it.
  const auto deadline = std::chrono::steady_clock::now() + spec.limit;
  auto msLeft = [&deadline] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped at 0 because a negative timeout makes poll wait forever.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  };
  while (!sources.empty()) {
    std::vector<pollfd> fds;
    for (const auto& s : sources) fds.push_back({s.fd, POLLIN, 0});
    const int n = poll(fds.data(), fds.size(), msLeft());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the deadline passed (or poll failed): stop reading
    // Backwards, so an erase shifts only entries already handled and fds[i] still matches
    // sources[i].
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = read(sources[i].fd, buf, sizeof buf);
      if (got > 0) {
        sources[i].sink->append(buf, static_cast<std::size_t>(got));
      } else {
        // End of a pipe, or EIO on the terminal once the child is gone.
        close(sources[i].fd);
        sources.erase(sources.begin() + static_cast<long>(i));
      }
    }
  }
  for (const auto& s : sources) close(s.fd);
  // Every stream has ended (or the deadline passed); the child still gets
  // the rest of its time to exit, then is killed.
  int wstatus = 0;
  pid_t reaped = 0;
  while ((reaped = waitpid(pid, &wstatus, WNOHANG)) == 0 && msLeft() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (reaped == 0) {
    kill(pid, SIGKILL);
    // Blocks until the killed child is reaped and fills wstatus for the decoding below.
    waitpid(pid, &wstatus, 0);
    result.timedOut = true;
    result.err += "\n[timed out after " + std::to_string(spec.limit.count()) +
                  " ms; the process was killed]\n";
  }
  // Exit code 2 gives status 2 and signal 0; a SIGKILL gives status -1 and signal SIGKILL.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  return result;
}

}  // namespace zindle::testing
