// A flood of calls through the MCP bridge against a slow service: the
// built `zindle mcp serve` gets CALLS tools/call requests as fast as a host
// can write them, while a stand-in of the service's MCP endpoint answers
// each one only after DELAY milliseconds. Reports how many calls were
// answered with the service's result, how many failed (and how many of
// those blamed the URL, "Cannot connect to zindle"), the bridge's peak
// thread count, open descriptors and resident memory (sampled every 20 ms,
// VmHWM at the end), and the time the flood took. With --nofile N the
// bridge runs with that limit on open descriptors (`ulimit -n N`).
//
// Usage: bridge_flood <path-to-zindle> CALLS [--delay MS] [--nofile N]
//        [--limit SECONDS]
// Bounded: the run ends after --limit seconds (default 900) whatever is
// left, and the stand-in serves on 127.0.0.1 only.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bridge_flood: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// ------------------------------------------------------------ the stand-in

// One thread, epoll, any number of connections: each request is answered
// `delay` after it arrived, so every call the bridge lets through is in
// flight at once, as with a slow service.
class SlowUpstream {
 public:
  explicit SlowUpstream(std::chrono::milliseconds delay) : delay_(delay) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) Die("socket");
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) Die("bind");
    if (listen(listenFd_, 4096) != 0) Die("listen");
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    Watch(listenFd_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~SlowUpstream() {
    stop_ = true;
    thread_.join();
    for (auto& [fd, c] : conns_) close(fd);
    close(listenFd_);
    close(epoll_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  struct Conn {
    std::string in;
  };
  struct Due {
    Clock::time_point at;
    int fd;
    bool initialize;
  };

  void Watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }

  void Loop() {
    std::vector<epoll_event> events(1024);
    while (!stop_) {
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 5);
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == listenFd_) {
          for (;;) {
            const int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) break;
            conns_[c] = Conn{};
            Watch(c);
          }
          continue;
        }
        Read(fd);
      }
      const auto now = Clock::now();
      while (!due_.empty() && due_.front().at <= now) {
        const Due d = due_.front();
        due_.pop_front();
        if (conns_.count(d.fd) == 0) continue;
        const std::string body =
            d.initialize ? R"({"jsonrpc":"2.0","id":1,"result":{"instructions":"flood"}})"
                         : R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text",)"
                           R"("text":"stored"}]}})";
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        // Small answers into an empty socket buffer: one write does.
        if (::write(d.fd, answer.data(), answer.size()) < 0) Drop(d.fd);
      }
    }
  }

  void Read(int fd) {
    char buf[16384];
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        it->second.in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return Drop(fd);
      break;
    }
    std::string& in = it->second.in;
    for (;;) {
      const std::size_t head = in.find("\r\n\r\n");
      if (head == std::string::npos) return;
      std::size_t length = 0;
      const std::size_t cl = in.find("Content-Length: ");
      if (cl != std::string::npos && cl < head)
        length = std::strtoull(in.c_str() + cl + 16, nullptr, 10);
      if (in.size() < head + 4 + length) return;
      const bool initialize = in.find(R"("method":"initialize")", head + 4) < head + 4 + length;
      due_.push_back({Clock::now() + delay_, fd, initialize});
      in.erase(0, head + 4 + length);
    }
  }

  void Drop(int fd) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    conns_.erase(fd);
  }

  std::chrono::milliseconds delay_;
  int listenFd_ = -1;
  int epoll_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::map<int, Conn> conns_;
  std::deque<Due> due_;  // in arrival order, which is also time order
};

// ------------------------------------------------------------ the bridge

struct Peak {
  long threads = 0;
  long fds = 0;
  long rssKiB = 0;
};

void Sample(pid_t pid, Peak& peak) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0)
      peak.threads = std::max(peak.threads, std::atol(line.c_str() + 8));
    if (line.rfind("VmHWM:", 0) == 0)
      peak.rssKiB = std::max(peak.rssKiB, std::atol(line.c_str() + 6));
  }
  std::error_code ec;
  long fds = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  peak.fds = std::max(peak.fds, fds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: bridge_flood <path-to-zindle> CALLS [--delay MS] [--nofile N] "
                 "[--limit SECONDS]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string zindle = argv[1];
  const long calls = std::atol(argv[2]);
  long delayMs = 200;
  long nofile = 0;
  long limitSeconds = 900;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--delay") delayMs = std::atol(argv[i + 1]);
    if (arg == "--nofile") nofile = std::atol(argv[i + 1]);
    if (arg == "--limit") limitSeconds = std::atol(argv[i + 1]);
  }
  // The stand-in holds a connection for every call the bridge lets
  // through: as many descriptors as this process may have.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  SlowUpstream upstream{std::chrono::milliseconds(delayMs)};
  char home[] = "/tmp/bridge-flood-XXXXXX";
  if (mkdtemp(home) == nullptr) Die("mkdtemp");
  std::vector<std::string> env = {"HOME=" + std::string(home), "ZINDLE_URL=" + upstream.url(),
                                  "ZINDLE_API_KEY=flood-key", "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The descriptor limit goes through the shell, as a user's ulimit would.
  std::string script = (nofile > 0 ? "ulimit -n " + std::to_string(nofile) + " && " : "") +
                       std::string("exec \"$0\" mcp serve");
  std::vector<std::string> args = {"/bin/sh", "-c", script, zindle};
  std::vector<char*> argvp;
  for (auto& s : args) argvp.push_back(s.data());
  argvp.push_back(nullptr);

  int toChild[2];
  int fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) Die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, argvp.data(), envp.data()) != 0) {
    Die("spawn");
  }
  close(toChild[0]);
  close(fromChild[1]);
  close(devnull);

  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(limitSeconds);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    std::string batch = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"
                        "\n";
    for (long i = 1; i <= calls; ++i) {
      batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
               R"(,"method":"tools/call","params":{"name":"remember","arguments":{"content":"x"}}})"
               "\n";
      if (batch.size() > 64 * 1024 || i == calls) {
        std::size_t off = 0;
        while (off < batch.size()) {
          const ssize_t n = ::write(toChild[1], batch.data() + off, batch.size() - off);
          if (n <= 0) {
            writing = false;
            return;
          }
          off += static_cast<std::size_t>(n);
        }
        batch.clear();
      }
    }
    writing = false;
    // The input stays open until every answer is in, as a host keeps it.
  });

  long answered = 0;
  long failed = 0;
  long blamedURL = 0;
  long otherLines = 0;
  std::map<std::string, long> failures;
  Peak peak;
  std::atomic<bool> reading{true};
  std::thread sampler([&] {
    while (reading) {
      Sample(pid, peak);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::string pending;
  char buf[65536];
  long lines = 0;
  fcntl(fromChild[0], F_SETFL, O_NONBLOCK);
  while (lines < calls + 1 && Clock::now() < deadline) {
    const ssize_t n = ::read(fromChild[0], buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t lf;
    while ((lf = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      ++lines;
      if (line.find(R"("id":0,)") != std::string::npos) continue;  // initialize
      if (line.find("\"text\":\"stored\"") != std::string::npos) {
        ++answered;
      } else if (line.find("\"isError\":true") != std::string::npos) {
        ++failed;
        if (line.find("Cannot connect to zindle") != std::string::npos) ++blamedURL;
        const std::size_t t = line.find("\"text\":\"");
        std::string text = t == std::string::npos ? line : line.substr(t + 8, 60);
        ++failures[text];
      } else {
        ++otherLines;
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  reading = false;
  sampler.join();
  close(toChild[1]);
  writer.join();
  int status = 0;
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(fromChild[0]);

  std::printf(
      "calls %ld  delay %ld ms  nofile %s\n"
      "  answered %ld  failed %ld (blaming the URL: %ld)  other lines %ld  missing %ld\n"
      "  peak threads %ld  peak descriptors %ld  peak RSS %.1f MiB  time %.1f s\n",
      calls, delayMs, nofile > 0 ? std::to_string(nofile).c_str() : "as inherited", answered,
      failed, blamedURL, otherLines, calls - answered - failed - otherLines, peak.threads, peak.fds,
      static_cast<double>(peak.rssKiB) / 1024.0, seconds);
  for (const auto& [text, count] : failures) {
    std::printf("    %6ld x %s\n", count, text.c_str());
  }
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}
