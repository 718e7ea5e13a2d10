/*
 * Finds programs on PATH, resolves and compares paths, and runs a child process whose three
 * standard streams are pipes. The constructor spawns the child and keeps this process's pipe ends;
 * Write and CloseInput feed it. ReadLine and Wait both move output through pump into stdout_ and
 * stderr_, so lines that arrive during Wait stay buffered for a later ReadLine. A descriptor of -1
 * is closed, and reaped_ records that the process must not be waited for or killed again.
 */
#include "platform/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "exits/error.h"
#include "platform/fs.h"
#include "util/strings.h"

extern char** environ;

namespace zindle::platform {

namespace {

constexpr std::size_t kStderrKept = 64 * 1024;

// Resetting to -1 makes a second call harmless: it cannot close a number the system has since
// given to another file.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The regular-file test is needed because directories usually pass the X_OK check too.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Pipe ends are close-on-exec, so a started program gets only the three it
// is handed.
struct Pipe {
  int read = -1;
  int write = -1;
  void open(const std::string& path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Error("start " + path + ": " + std::strerror(errno));
    read = fds[0];
    write = fds[1];
  }
  void close() {
    closeFd(read);
    closeFd(write);
  }
};

}  // namespace

std::string LookPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return "";
  const std::string path = Getenv("PATH");
  if (path.empty()) return "";
  for (const std::string& dir : util::Split(path, ':')) {
    // An empty PATH entry is searched as the current directory, the POSIX convention.
    const std::string candidate = JoinPath(dir.empty() ? "." : dir, name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return "";
}

std::optional<std::string> RealPath(const std::string& path) {
  // With a null buffer realpath allocates the result itself, hence the free after copying.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Compares device and inode, so hard links and symlinks to one file match. If either path cannot
// be examined the answer is false, even for two equal strings.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Child::Child(const std::string& path, const std::vector<std::string>& argv,
             const std::vector<std::pair<std::string, std::string>>& setEnv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Names in setEnv win over inherited ones: with HOME=/root inherited and HOME set to /tmp, only
  // HOME=/tmp is passed on.
  std::set<std::string> replaced;
  std::vector<std::string> envText;
  for (const auto& [name, value] : setEnv) {
    replaced.insert(name);
    envText.push_back(name + "=" + value);
  }
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (replaced.count(std::string(entry.substr(0, entry.find('=')))) == 0) {
      envText.emplace_back(entry);
    }
  }
  // Pointers are taken only once envText is complete, since a growing vector moves its strings and
  // would leave them dangling.
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  Pipe in;
  Pipe out;
  Pipe err;
  try {
    in.open(path);
    out.open(path);
    err.open(path);
  } catch (const Error&) {
    in.close();
    out.close();
    err.close();
    throw;
  }

  // The duplicates on 0, 1 and 2 do not carry close-on-exec, so they survive into the program
  // while the original pipe ends close.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here: while this process held a write end of the output pipes,
  // reading them would never report the end.
  closeFd(in.read);
  closeFd(out.write);
  closeFd(err.write);
  // posix_spawn returns the error number itself, so rc is used rather than errno.
  if (rc != 0) {
    closeFd(in.write);
    closeFd(out.read);
    closeFd(err.read);
    throw Error("start " + path + ": " + std::strerror(rc));
  }
  pid_ = pid;
  in_ = in.write;
  out_ = out.read;
  err_ = err.read;
}

Child::~Child() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

bool Child::Write(std::string_view data) {
  if (in_ < 0) return false;
  // A program that has gone would otherwise end this process with SIGPIPE:
  // the signal is blocked for this thread while writing, and one that the
  // write raised is taken back before it is unblocked.
  sigset_t pipeOnly;
  sigset_t old;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  bool ok = true;
  while (!data.empty()) {
    const ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (errno == EPIPE) {
        // The zero timeout takes a pending SIGPIPE without waiting for one that is not there.
        const timespec zero{0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

void Child::CloseInput() {
  closeFd(in_);
}

void Child::pump(Clock::time_point deadline) {
  pollfd fds[2];
  // Maps a poll slot back to its member, because closed pipes are skipped: with out_ closed, err_
  // sits in slot 0.
  int* owners[2];
  nfds_t n = 0;
  for (int* fd : {&out_, &err_}) {
    if (*fd < 0) continue;
    fds[n] = pollfd{*fd, POLLIN, 0};
    owners[n] = fd;
    ++n;
  }
  // Rounding up turns 0.4 ms left into 1 ms, not a busy loop of zero waits. The clamp turns a
  // passed deadline into 0, since a negative timeout would make poll wait forever.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  const int timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
  // With both pipes closed there is nothing to poll; the short sleep keeps Wait from spinning
  // until the program exits.
  if (n == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout, 10)));
    return;
  }
  const int ready = ::poll(fds, n, timeout);
  if (ready <= 0) return;
  char buf[16384];
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    const ssize_t got = ::read(*owners[i], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      closeFd(*owners[i]);
      continue;
    }
    std::string& into = owners[i] == &out_ ? stdout_ : stderr_;
    into.append(buf, static_cast<std::size_t>(got));
    // Keeps the newest part: 65,536 bytes held plus 1,000 read drops the oldest 1,000.
    if (owners[i] == &err_ && stderr_.size() > kStderrKept) {
      stderr_.erase(0, stderr_.size() - kStderrKept);
    }
  }
}

// Buffered lines are handed out before the deadline is looked at. Output "a\nb" followed by the
// end gives kLine with "a", then kEnded with the unfinished "b".
Child::ReadStatus Child::ReadLine(std::string& line, Clock::time_point deadline) {
  for (;;) {
    const std::size_t end = stdout_.find('\n');
    if (end != std::string::npos) {
      line.assign(stdout_, 0, end);
      stdout_.erase(0, end + 1);
      return ReadStatus::kLine;
    }
    if (out_ < 0) {
      line = std::move(stdout_);
      stdout_.clear();
      return ReadStatus::kEnded;
    }
    if (Clock::now() >= deadline) return ReadStatus::kTimeout;
    pump(deadline);
  }
}

std::optional<int> Child::Wait(Clock::time_point deadline) {
  while (!reaped_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    // A failed waitpid also counts as reaped, as there is no child left to wait for; status_ is
    // then left alone, as it is when a signal ended the program.
    if (r == pid_ || r < 0) {
      reaped_ = true;
      if (r == pid_ && WIFEXITED(status)) status_ = WEXITSTATUS(status);
      break;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      break;
    }
    // Keep the pipes drained, so a program writing at its end never blocks.
    pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
  }
  return status_;
}

}  // namespace zindle::platform
