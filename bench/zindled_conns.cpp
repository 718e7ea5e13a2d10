// Connections against the local service (bench/zindled_conns.sh): starts
// the given zindled on a free port in a fresh data folder and measures,
// over raw sockets on 127.0.0.1:
//   - new clients one after another (each a new connection, GET
//     /health/live) with nothing else open: p50, p95, max;
//   - the same while IDLE kept connections (each answered once, then left
//     open) and SLOW clients (a request head sent one byte a second) are
//     held open: how many new clients were answered within 5 s, and p50,
//     p95, max;
//   - BURST clients connecting at the same moment: refused or unanswered
//     ones, p95;
//   - the service's threads and resident memory while all that is open;
//   - the time from SIGTERM to the end of the process.
//
// Usage: zindled_conns ZINDLED [IDLE] [SLOW] [NEW] [BURST]
//        (default 1000 100 200 200)
// Every wait is bounded: a client waits at most 5 s for an answer, the
// stop at most 35 s (then SIGKILL).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAnswerWait = std::chrono::seconds(5);

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A connection, or -1 when none is made within 3 s (a full listen
// backlog drops the handshake, and a blocking connect would wait far
// longer).
int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINPROGRESS || poll(&p, 1, 3000) <= 0 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      return -1;
    }
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until a whole answer head and its Content-Length body arrived, or
// the deadline passes. True when an answer with a status line came.
bool readAnswer(int fd, Clock::time_point deadline) {
  std::string got;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
    auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::size_t length = 0;
    auto cl = got.find("Content-Length: ");
    if (cl == std::string::npos) cl = got.find("content-length: ");
    if (cl != std::string::npos && cl < end)
      length = std::strtoul(got.c_str() + cl + 16, nullptr, 10);
    if (got.size() >= end + 4 + length) return got.rfind("HTTP/1.1 ", 0) == 0;
  }
}

const std::string kHealth = "GET /health/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// One new client: connect, ask, read the answer. Milliseconds, or -1.
double oneClient(int port) {
  auto start = Clock::now();
  int fd = connectTo(port);
  if (fd < 0) return -1;
  bool ok = sendAll(fd, kHealth) && readAnswer(fd, start + kAnswerWait);
  close(fd);
  return ok ? ms(Clock::now() - start) : -1;
}

struct Figures {
  int answered = 0;
  int failed = 0;
  double p50 = 0, p95 = 0, max = 0;
};

Figures summarise(std::vector<double> lat) {
  Figures f;
  std::vector<double> ok;
  for (double v : lat) (v < 0 ? f.failed : f.answered)++, v >= 0 ? ok.push_back(v) : void();
  std::sort(ok.begin(), ok.end());
  if (!ok.empty()) {
    f.p50 = ok[ok.size() / 2];
    f.p95 = ok[std::min(ok.size() - 1, ok.size() * 95 / 100)];
    f.max = ok.back();
  }
  return f;
}

void print(const char* what, const Figures& f) {
  std::printf("%-46s answered %4d  failed %4d  p50 %8.2f ms  p95 %8.2f ms  max %8.2f ms\n", what,
              f.answered, f.failed, f.p50, f.p95, f.max);
  std::fflush(stdout);
}

Figures sequential(int port, int count) {
  std::vector<double> lat;
  for (int i = 0; i < count; ++i) lat.push_back(oneClient(port));
  return summarise(lat);
}

std::string procStatus(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) {
      auto v = line.substr(std::strlen(field));
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zindled_conns ZINDLED [IDLE] [SLOW] [NEW] [BURST]\n");
    return 2;
  }
  int idle = argc > 2 ? std::atoi(argv[2]) : 1000;
  int slow = argc > 3 ? std::atoi(argv[3]) : 100;
  int fresh = argc > 4 ? std::atoi(argv[4]) : 200;
  int burst = argc > 5 ? std::atoi(argv[5]) : 200;
  signal(SIGPIPE, SIG_IGN);
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);

  char dirTemplate[] = "/tmp/zindled-conns-XXXXXX";
  std::string dir = mkdtemp(dirTemplate);
  std::string ready = dir + "/ready.json";
  std::vector<std::string> args = {argv[1],          "--data",    dir,
                                   "--port",         "0",         "--no-idp",
                                   "--no-dashboard", "--api-key", "zk_bench-key-0123456789abcdef",
                                   "--ready-file",   ready};
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[1], &actions, nullptr, cargs.data(), environ) != 0) {
    std::perror("spawn");
    return 1;
  }
  int port = 0;
  for (int i = 0; i < 3000 && port == 0; ++i) {
    std::ifstream in(ready);
    std::stringstream ss;
    ss << in.rdbuf();
    auto text = ss.str();
    auto at = text.find("\"api\":\"http://127.0.0.1:");
    if (at != std::string::npos) port = std::atoi(text.c_str() + at + 24);
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port == 0) {
    std::fprintf(stderr, "zindled did not start\n");
    kill(pid, SIGKILL);
    return 1;
  }
  std::printf("zindled pid %d on port %d; %d idle, %d slow, %d new, %d at once\n", pid, port, idle,
              slow, fresh, burst);
  std::printf("threads at start: %s, resident: %s\n", procStatus(pid, "Threads:").c_str(),
              procStatus(pid, "VmRSS:").c_str());
  print("new clients, nothing else open", sequential(port, fresh));

  // Idle kept connections: each answered once (or not, within 5 s), then
  // left open. Opened from a few threads so a server that answers none
  // costs 5 s per thread, not per connection.
  std::vector<int> idleFds(static_cast<std::size_t>(idle), -1);
  std::atomic<int> idleAnswered{0};
  {
    std::vector<std::thread> openers;
    constexpr int kOpeners = 50;
    for (int t = 0; t < kOpeners; ++t) {
      openers.emplace_back([&, t] {
        for (int i = t; i < idle; i += kOpeners) {
          int fd = connectTo(port);
          idleFds[static_cast<std::size_t>(i)] = fd;
          if (fd >= 0 && sendAll(fd, kHealth) &&
              readAnswer(fd, Clock::now() + std::chrono::milliseconds(200))) {
            idleAnswered++;
          }
        }
      });
    }
    for (auto& t : openers) t.join();
  }
  std::printf("idle kept connections open: %d (answered once within 200 ms: %d)\n",
              static_cast<int>(
                  std::count_if(idleFds.begin(), idleFds.end(), [](int fd) { return fd >= 0; })),
              idleAnswered.load());

  // Slow clients: a request head sent one byte a second, never finished.
  std::vector<int> slowFds;
  for (int i = 0; i < slow; ++i) {
    int fd = connectTo(port);
    if (fd >= 0 && sendAll(fd, "P")) slowFds.push_back(fd);
  }
  std::atomic<bool> stopDrip{false};
  std::thread drip([&] {
    const std::string head = "OST /api/v1/memories HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    std::size_t at = 0;
    while (!stopDrip) {
      char c = at < head.size() ? head[at] : 'a';
      ++at;
      for (int fd : slowFds) send(fd, &c, 1, MSG_NOSIGNAL);
      for (int i = 0; i < 10 && !stopDrip; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  });
  std::printf("slow clients open: %zu\n", slowFds.size());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  print("new clients, with the idle and slow ones open", sequential(port, fresh));

  // A burst: every client connects and asks at the same moment.
  {
    std::vector<double> lat(static_cast<std::size_t>(burst));
    std::vector<std::thread> clients;
    std::atomic<bool> go{false};
    for (int i = 0; i < burst; ++i) {
      clients.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        lat[static_cast<std::size_t>(i)] = oneClient(port);
      });
    }
    go = true;
    for (auto& t : clients) t.join();
    print("clients at the same moment, all of it open", summarise(lat));
  }
  std::printf("threads: %s, resident: %s, peak resident: %s\n", procStatus(pid, "Threads:").c_str(),
              procStatus(pid, "VmRSS:").c_str(), procStatus(pid, "VmHWM:").c_str());

  // SIGTERM with everything still open.
  auto start = Clock::now();
  kill(pid, SIGTERM);
  int status = 0;
  bool ended = false;
  while (Clock::now() - start < std::chrono::seconds(35)) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (ended) {
    std::printf("stop after SIGTERM: %.0f ms\n", ms(Clock::now() - start));
  } else {
    std::printf("stop after SIGTERM: not within 35 s (killed)\n");
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  stopDrip = true;
  drip.join();
  for (int fd : idleFds) {
    if (fd >= 0) close(fd);
  }
  for (int fd : slowFds) close(fd);
  std::string rm = "rm -rf '" + dir + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
