#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "exits/error.h"

extern char** environ;

namespace zindle::platform {

namespace {

// posix_spawn attributes and file actions, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

bool ReadFull(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

// Detaching works by a double start: a short-lived intermediate child
// starts the program in a new session and exits at once; this process reaps
// the intermediate, and the program, now an orphan, is reaped by init. So no
// zombie stays behind however long this process runs (the MCP bridge), and
// the program survives this process. The intermediate reports the start's
// result through a close-on-exec pipe, so a missing program is an error
// here. Everything the intermediate needs is prepared before the fork: it
// only calls posix_spawnp, write and _exit.
void StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) throw Error("start: no program given");
  const std::string& prog = argv[0];
  auto fail = [&](int err) { return Error("start " + prog + ": " + std::strerror(err)); };

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnSetup setup;
  posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSID);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(setup.actions(), fd, "/dev/null",
                                     fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw fail(errno);
  // Nothing buffered in stdio may be copied into the intermediate, where an
  // exit hook (sanitizer runtimes have one) could write it a second time.
  std::fflush(nullptr);

  const pid_t mid = fork();
  if (mid < 0) {
    const int err = errno;
    close(report[0]);
    close(report[1]);
    throw fail(err);
  }
  if (mid == 0) {
    pid_t child;
    int rc = posix_spawnp(&child, args[0], setup.actions(), setup.attr(), args.data(), environ);
    (void)!::write(report[1], &rc, sizeof rc);
    _exit(0);
  }

  close(report[1]);
  int rc = 0;
  const bool reported = ReadFull(report[0], &rc, sizeof rc);
  close(report[0]);
  while (waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (!reported) throw fail(ECHILD);
  if (rc != 0) throw fail(rc);
}

std::string ExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) throw Error(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> DescriptorShortage() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  return ShortageReason(errno);
}

std::optional<std::string> ShortageReason(long systemError) {
  if (systemError != EMFILE && systemError != ENFILE && systemError != ENOBUFS &&
      systemError != ENOMEM) {
    return std::nullopt;
  }
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be `buffer`.
  std::string text = strerror_r(static_cast<int>(systemError), buffer, sizeof buffer);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

long RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

}  // namespace zindle::platform
