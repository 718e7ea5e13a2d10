// The cost of the MCP bridge: the built `zindle mcp serve` driven over its
// standard input and output, as a host drives it, against a stand-in of the
// service's MCP endpoint on 127.0.0.1, side by side with the same calls sent
// straight to the stand-in through the program's HTTP client with
// keep-alive (the baseline, no bridge).
//
// For concurrency 1, 16 and 256 and arguments of a few bytes, 64 KiB and
// 1 MiB it reports throughput, median and 99th-percentile latency, and for
// the bridge its peak resident memory (VmHWM, reset before each run) and
// the CPU seconds it used; then the time from starting the process to its
// `initialize` answer (upstream handshake included) and its resident memory
// when idle. The stand-in answers every tools/call with a result holding
// the call's params, so answers are as large as the arguments. At
// concurrency 1 a third row, "floor", runs the same calls through the
// least possible relay (this program in --relay mode: no validation, no
// JSON handling): what crossing the two pipes costs on this machine. Each
// row is the median of three rounds, bridge and baseline alternating.
//
// With --tls CERT KEY CA the stand-in speaks https with that certificate
// (bridge_bench.sh makes a throw-away authority for it); the bridge, the
// baseline and the floor trust CA through SSL_CERT_FILE, as a user behind
// a TLS-inspecting proxy would.
//
// Usage: bridge_bench <path-to-zindle> [--quick] [--only BYTES CONCURRENCY]
//                     [--tls CERT KEY CA]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace http = zindle::http;

double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bridge_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool WriteVectorTo(int fd, iovec* parts, int count) {
  while (count > 0) {
    const ssize_t n = writev(fd, parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return true;
}

// ------------------------------------------------------------ connections

// One TCP connection, plain or with TLS on top.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Bytes read, 0 at the end, negative on failure.
  ssize_t Read(char* buf, std::size_t n) {
    if (ssl_ == nullptr) return ::read(fd_, buf, n);
    const int got = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1u << 30)));
    return got > 0 ? got : -1;
  }

  bool WriteVector(iovec* parts, int count) {
    if (ssl_ == nullptr) return WriteVectorTo(fd_, parts, count);
    for (int i = 0; i < count; ++i) {
      const char* p = static_cast<const char*>(parts[i].iov_base);
      std::size_t left = parts[i].iov_len;
      while (left > 0) {
        const int n = SSL_write(ssl_, p, static_cast<int>(std::min<std::size_t>(left, 1u << 30)));
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

SSL_CTX* ServerContext(const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    Die("cannot load the stand-in's certificate " + cert);
  }
  return ctx;
}

SSL_CTX* ClientContext(const std::string& ca) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr || SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) {
    Die("cannot load the authority " + ca);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// ------------------------------------------------------------ the stand-in

// A minimal HTTP/1.1 server on 127.0.0.1 with keep-alive and a thread per
// connection. POST bodies are JSON-RPC envelopes; `initialize` gets
// instructions, every other method a result echoing the params.
class Upstream {
 public:
  // `tls`: a server context for https, or nullptr for plain http.
  explicit Upstream(SSL_CTX* tls) : tls_(tls) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) Die("socket");
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) Die("bind");
    if (listen(listenFd_, 1024) != 0) Die("listen");
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~Upstream() {
    stopping_ = true;
    shutdown(listenFd_, SHUT_RDWR);
    close(listenFd_);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
    for (auto& t : workers_) t.detach();  // they end when their sockets close
  }

  std::string url() const {
    return std::string(tls_ != nullptr ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_);
  }
  int port() const { return port_; }

 private:
  void Accept() {
    while (!stopping_) {
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  static std::size_t ContentLength(std::string_view head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t at = lower.find("\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::strtoull(lower.c_str() + at + 16, nullptr, 10);
  }

  void Serve(int fd) {
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return Close(fd);
      }
    }
    Conn conn(fd, ssl);
    std::string buf;
    std::vector<char> chunk(256 * 1024);
    std::size_t used = 0;  // bytes of buf already consumed
    for (;;) {
      std::size_t headEnd;
      while ((headEnd = buf.find("\r\n\r\n", used)) == std::string::npos) {
        const ssize_t n = conn.Read(chunk.data(), chunk.size());
        if (n <= 0) return Close(fd);
        buf.append(chunk.data(), static_cast<std::size_t>(n));
      }
      const std::string_view head(buf.data() + used, headEnd - used);
      const std::size_t bodyStart = headEnd + 4;
      const std::size_t length = ContentLength(head);
      while (buf.size() < bodyStart + length) {
        const ssize_t n = conn.Read(chunk.data(), chunk.size());
        if (n <= 0) return Close(fd);
        buf.append(chunk.data(), static_cast<std::size_t>(n));
      }
      const std::string_view body(buf.data() + bodyStart, length);
      std::string prefix = R"({"jsonrpc":"2.0","id":1,"result":)";
      std::string_view echoed = "{}";
      std::string suffix = "}";
      if (body.find(R"("method":"initialize")") != std::string_view::npos) {
        prefix += R"({"instructions":"bench stand-in"})";
        echoed = "";
      } else if (const std::size_t p = body.find("\"params\":"); p != std::string_view::npos) {
        prefix += R"({"echo":)";
        echoed = body.substr(p + 9, body.size() - 1 - (p + 9));
        suffix = "}}";
      }
      const std::string header =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(prefix.size() + echoed.size() + suffix.size()) + "\r\n\r\n";
      iovec parts[4] = {{const_cast<char*>(header.data()), header.size()},
                        {prefix.data(), prefix.size()},
                        {const_cast<char*>(echoed.data()), echoed.size()},
                        {suffix.data(), suffix.size()}};
      if (!conn.WriteVector(parts, 4)) return Close(fd);
      used = bodyStart + length;
      if (used == buf.size()) {
        buf.clear();
        used = 0;
      }
    }
  }

  void Close(int fd) {
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
    close(fd);
  }

  SSL_CTX* tls_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

// ------------------------------------------------------------ the floor

// The least any stdio-to-HTTP relay pays on this machine: reads a line,
// POSTs it unchanged over one kept connection, and writes the answer's
// result back under the line's id — no validation, no JSON handling, one
// request at a time, pipes widened as the bridge widens them. Run as
// `bridge_bench --relay PORT [CA]` in place of the bridge, at concurrency
// 1; with CA it speaks https and verifies the stand-in against CA.
int Relay(int port, const char* ca) {
  for (int fd : {0, 1}) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = nullptr;
  if (ca != nullptr) {
    ssl = SSL_new(ClientContext(ca));
    SSL_set_fd(ssl, sock);
    SSL_set1_host(ssl, "127.0.0.1");
    if (SSL_connect(ssl) != 1) Die("TLS handshake with the stand-in");
  }
  Conn conn(sock, ssl);
  // Fixed buffers, never cleared: their pages are touched once.
  constexpr std::size_t kCapacity = 8u << 20;
  auto in = std::make_unique_for_overwrite<char[]>(kCapacity);
  auto answer = std::make_unique_for_overwrite<char[]>(kCapacity);
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t scanned = 0;
  for (;;) {
    const void* lf = std::memchr(in.get() + scanned, '\n', end - scanned);
    if (lf == nullptr) {
      if (start == end) start = end = 0;
      if (end == kCapacity) {
        std::memmove(in.get(), in.get() + start, end - start);
        end -= start;
        start = 0;
      }
      scanned = end;
      const ssize_t n = ::read(0, in.get() + end, kCapacity - end);
      if (n <= 0) return 0;
      end += static_cast<std::size_t>(n);
      continue;
    }
    const auto stop = static_cast<std::size_t>(static_cast<const char*>(lf) - in.get());
    const std::string_view line(in.get() + start, stop - start);
    start = scanned = stop + 1;
    const std::size_t idAt = line.find("\"id\":") + 5;
    const std::string_view id = line.substr(idAt, line.find(',', idAt) - idAt);
    const std::string head =
        "POST /mcp/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(line.size()) + "\r\n\r\n";
    iovec request[2] = {{const_cast<char*>(head.data()), head.size()},
                        {const_cast<char*>(line.data()), line.size()}};
    if (!conn.WriteVector(request, 2)) Die("send");
    // The answer: its head, then Content-Length bytes of body.
    std::size_t got = 0;
    std::size_t bodyStart = 0;
    std::size_t length = 0;
    while (bodyStart == 0 || got < bodyStart + length) {
      const ssize_t n = conn.Read(answer.get() + got, kCapacity - got);
      if (n <= 0) Die("read the answer");
      got += static_cast<std::size_t>(n);
      if (bodyStart == 0) {
        const std::string_view seen(answer.get(), got);
        if (const std::size_t h = seen.find("\r\n\r\n"); h != std::string_view::npos) {
          bodyStart = h + 4;
          const std::size_t cl = seen.find("Content-Length: ");
          length = std::strtoull(answer.get() + cl + 16, nullptr, 10);
        }
      }
    }
    const std::string_view body(answer.get() + bodyStart, length);
    const std::string_view rest = body.substr(body.find("\"result\":") + 9);
    const std::string out = "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) + ",\"result\":";
    iovec response[3] = {{const_cast<char*>(out.data()), out.size()},
                         {const_cast<char*>(rest.data()), rest.size()},
                         {const_cast<char*>("\n"), 1}};
    if (!WriteVectorTo(1, response, 3)) return 0;
  }
}

// ------------------------------------------------------------ the bridge

struct ProcStats {
  long rssKiB = 0;
  long hwmKiB = 0;
  long anonKiB = 0;  // private memory, without the mapped files of libraries
  double cpuSeconds = 0;
};

ProcStats Stats(pid_t pid) {
  ProcStats s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) s.hwmKiB = std::atol(line.c_str() + 6);
    if (line.rfind("RssAnon:", 0) == 0) s.anonKiB = std::atol(line.c_str() + 8);
  }
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses: utime is the
  // 14th field of the line, stime the 15th.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::atol(field.c_str());
  }
  s.cpuSeconds = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return s;
}

// CPU time the process's live threads have used, in milliseconds, to the
// nanosecond (the scheduler's own count): unlike the time on the clock, it
// does not grow with the load of a shared machine.
double CpuMillis(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0;
    if (schedstat >> ns) total += ns / 1e6;
  }
  return total;
}

// Starts the peak-memory count of the process afresh.
void ResetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

class Bridge {
 public:
  Bridge(const std::string& zindle, const std::vector<std::string>& env,
         std::vector<std::string> args = {"mcp", "serve"}) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    args.insert(args.begin(), zindle);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    std::vector<char*> envp;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    started = Clock::now();
    if (posix_spawn(&pid, zindle.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      Die("posix_spawn " + zindle);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toBridge = in[1];
    fromBridge = out[0];
  }

  ~Bridge() {
    if (toBridge >= 0) close(toBridge);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fromBridge);
  }

  void Send(std::string_view line) {
    if (!WriteAll(toBridge, line.data(), line.size())) Die("write to the bridge");
  }

  // The next response line, without its line feed; valid until the next
  // call. Each byte is searched for the line feed once, and the line is not
  // copied: a host reading large answers would not pay for either.
  std::string_view ReadLine() {
    if (used_ > 0) {
      buf_.erase(0, used_);
      scanned_ -= used_;
      used_ = 0;
    }
    for (;;) {
      if (const void* lf = std::memchr(buf_.data() + scanned_, '\n', buf_.size() - scanned_)) {
        const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - buf_.data());
        used_ = scanned_ = at + 1;
        return std::string_view(buf_.data(), at);
      }
      scanned_ = buf_.size();
      const std::size_t old = buf_.size();
      buf_.resize(old + kChunk);
      const ssize_t n = ::read(fromBridge, buf_.data() + old, kChunk);
      if (n <= 0) Die("the bridge closed its output");
      buf_.resize(old + static_cast<std::size_t>(n));
    }
  }

  pid_t pid = 0;
  int toBridge = -1;
  int fromBridge = -1;
  Clock::time_point started;

 private:
  static constexpr std::size_t kChunk = 256 * 1024;
  std::string buf_;
  std::size_t used_ = 0;     // bytes of buf_ returned already
  std::size_t scanned_ = 0;  // bytes of buf_ known to hold no line feed
};

// The id of an answer line; the bridge writes it near the start.
long IdOf(std::string_view line) {
  const std::size_t at = line.substr(0, 64).find("\"id\":");
  return at == std::string_view::npos ? -1 : std::atol(line.data() + at + 5);
}

// Whether an answer is the stand-in's echo and not an error result: the
// echo member opens the result, and an error result ends with its isError
// member, so only the two ends of a large line are looked at.
bool IsEcho(std::string_view line) {
  const std::string_view head = line.substr(0, 96);
  const std::string_view tail = line.substr(line.size() - std::min<std::size_t>(line.size(), 64));
  return head.find("\"echo\"") != std::string_view::npos &&
         tail.find("\"isError\"") == std::string_view::npos;
}

// ------------------------------------------------------------ runs

struct Result {
  double seconds = 0;
  double perSecond = 0;
  double p50 = 0;
  double p99 = 0;
  ProcStats stats;
  bool ok = true;
};

Result Summarise(std::vector<double>& latencies, Clock::duration elapsed) {
  Result r;
  std::sort(latencies.begin(), latencies.end());
  r.seconds = std::chrono::duration<double>(elapsed).count();
  r.perSecond = static_cast<double>(latencies.size()) / r.seconds;
  r.p50 = latencies[latencies.size() / 2];
  r.p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  return r;
}

std::string Payload(std::size_t bytes) {
  std::string text(bytes, 'x');
  for (std::size_t i = 0; i < bytes; i += 61) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// `calls` tools/call requests with at most `concurrency` in flight.
Result RunBridge(Bridge& bridge, const std::string& payload, int concurrency, int calls,
                 long& nextId) {
  const std::string prefix = R"({"jsonrpc":"2.0","id":)";
  const std::string suffix =
      R"(,"method":"tools/call","params":{"name":"bench","arguments":{"text":")" + payload +
      "\"}}}\n";
  const long firstId = nextId;
  nextId += calls;
  std::vector<Clock::time_point> sent(static_cast<std::size_t>(calls));
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(calls));
  std::mutex mu;
  std::condition_variable room;
  int inFlight = 0;
  bool ok = true;

  const ProcStats before = Stats(bridge.pid);
  ResetPeak(bridge.pid);
  const Clock::time_point start = Clock::now();
  std::thread writer([&] {
    std::string line;
    for (int i = 0; i < calls; ++i) {
      {
        std::unique_lock lock(mu);
        room.wait(lock, [&] { return inFlight < concurrency; });
        ++inFlight;
        sent[static_cast<std::size_t>(i)] = Clock::now();
      }
      // The large suffix is sent from where it lies, as the baseline's
      // body is: the client copies no argument per call.
      line.clear();
      line += prefix;
      line += std::to_string(firstId + i);
      if (suffix.size() > 4096) {
        bridge.Send(line);
        bridge.Send(suffix);
      } else {
        line += suffix;
        bridge.Send(line);
      }
    }
  });
  for (int received = 0; received < calls; ++received) {
    const std::string_view line = bridge.ReadLine();
    const Clock::time_point now = Clock::now();
    const long id = IdOf(line);
    if (id < firstId || id >= firstId + calls || !IsEcho(line)) ok = false;
    std::lock_guard lock(mu);
    if (id >= firstId && id < firstId + calls) {
      latencies.push_back(Millis(now - sent[static_cast<std::size_t>(id - firstId)]));
    }
    --inFlight;
    room.notify_one();
  }
  const Clock::duration elapsed = Clock::now() - start;
  writer.join();
  Result r = Summarise(latencies, elapsed);
  const ProcStats after = Stats(bridge.pid);
  r.stats.hwmKiB = after.hwmKiB;
  r.stats.rssKiB = after.rssKiB;
  r.stats.cpuSeconds = after.cpuSeconds - before.cpuSeconds;
  r.ok = ok;
  return r;
}

// The same calls straight to the stand-in, one shared client, keep-alive.
Result RunBaseline(http::Client& client, const std::string& url, const std::string& payload,
                   int concurrency, int calls) {
  http::Request request;
  request.method = "POST";
  request.url = url + "/mcp/v1";
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"},
                     {"User-Agent", "bridge-bench/1"},
                     {"X-API-Key", "bench-key"}};
  request.body =
      R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"text":")" + payload +
      R"("},"name":"bench"}})";
  request.timeout = 120s;
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::vector<double>> perThread(static_cast<std::size_t>(concurrency));
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < concurrency; ++t) {
    threads.emplace_back([&, t] {
      while (next.fetch_add(1) < calls) {
        const Clock::time_point begin = Clock::now();
        try {
          http::Response res = client.Do(request);
          if (res.status != 200 || !IsEcho(res.body)) ok = false;
        } catch (const std::exception&) {
          ok = false;
        }
        perThread[static_cast<std::size_t>(t)].push_back(Millis(Clock::now() - begin));
      }
    });
  }
  for (auto& t : threads) t.join();
  const Clock::duration elapsed = Clock::now() - start;
  std::vector<double> latencies;
  for (auto& v : perThread) latencies.insert(latencies.end(), v.begin(), v.end());
  Result r = Summarise(latencies, elapsed);
  r.ok = ok;
  return r;
}

// The round whose total time is the median; every round's answers must
// have been right.
Result MedianRound(std::vector<Result> rounds) {
  bool ok = true;
  for (const Result& r : rounds) ok = ok && r.ok;
  std::sort(rounds.begin(), rounds.end(),
            [](const Result& a, const Result& b) { return a.seconds < b.seconds; });
  Result median = rounds[rounds.size() / 2];
  median.ok = ok;
  return median;
}

std::string SizeName(std::size_t bytes) {
  if (bytes >= (1u << 20)) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10)) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " B";
}

double MiB(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: bridge_bench <path-to-zindle> [--quick] [--only BYTES CONCURRENCY]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (std::string(argv[1]) == "--relay" && (argc == 3 || argc == 4)) {
    return Relay(std::atoi(argv[2]), argc == 4 ? argv[3] : nullptr);
  }
  const std::string zindle = argv[1];
  bool quick = false;
  std::size_t onlyBytes = 0;
  int onlyConcurrency = 0;
  std::string cert, key, ca;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") quick = true;
    if (arg == "--only" && i + 2 < argc) {
      onlyBytes = std::strtoull(argv[i + 1], nullptr, 10);
      onlyConcurrency = std::atoi(argv[i + 2]);
      i += 2;
    }
    if (arg == "--tls" && i + 3 < argc) {
      cert = argv[i + 1];
      key = argv[i + 2];
      ca = argv[i + 3];
      i += 3;
    }
  }
  const bool https = !ca.empty();

  Upstream upstream(https ? ServerContext(cert, key) : nullptr);
  char home[] = "/tmp/bridge-bench-XXXXXX";
  if (mkdtemp(home) == nullptr) Die("mkdtemp");
  std::vector<std::string> env = {"HOME=" + std::string(home), "ZINDLE_URL=" + upstream.url(),
                                  "ZINDLE_API_KEY=bench-key", "PATH=/usr/bin:/bin"};
  // Only the throw-away authority is named, through the variable users set;
  // this process's own client (the baseline) reads the same.
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"}) unsetenv(name);
  if (https) {
    env.push_back("SSL_CERT_FILE=" + ca);
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
  }
  std::printf("mode: %s\n\n", https ? "https (throw-away CA through SSL_CERT_FILE)" : "plain http");
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("clientInfo":{"name":"bridge-bench","version":"1"}}})"
      "\n";

  // Start-up: spawn to the initialize answer, handshake included.
  std::vector<double> startups;
  std::vector<double> startupCPU;
  ProcStats idle;
  for (int i = 0; i < (quick ? 5 : 30); ++i) {
    Bridge b(zindle, env);
    b.Send(initialize);
    const std::string answer(b.ReadLine());
    startups.push_back(Millis(Clock::now() - b.started));
    startupCPU.push_back(CpuMillis(b.pid));
    if (answer.find("bench stand-in") == std::string::npos) {
      std::fprintf(stderr, "bridge_bench: unexpected initialize answer: %s\n", answer.c_str());
      return 1;
    }
    if (i == 0) {
      b.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
             "\n");
      b.ReadLine();
      std::this_thread::sleep_for(200ms);
      idle = Stats(b.pid);
    }
  }
  std::sort(startups.begin(), startups.end());
  std::sort(startupCPU.begin(), startupCPU.end());

  Bridge bridge(zindle, env);
  bridge.Send(initialize);
  bridge.ReadLine();
  long nextId = 1;
  http::Client client(http::ClientOptions{.connectTimeout = 10s, .maxIdleHandles = 256});

  std::printf("%-7s %4s  %-8s %9s %9s %9s %9s %8s %8s  %s\n", "size", "conc", "", "calls/s",
              "p50 ms", "p99 ms", "total s", "peak MiB", "CPU s", "");
  struct Row {
    std::size_t bytes;
    int concurrency;
    Result bridge;
    Result base;
    Result floor;  // at concurrency 1 only
  };
  std::vector<Row> rows;
  bool allOK = true;
  std::vector<std::size_t> sizes = {16, 64u << 10, 1u << 20};
  std::vector<int> levels = {1, 16, 256};
  if (onlyBytes > 0) {
    sizes = {onlyBytes};
    levels = {onlyConcurrency};
  }
  for (std::size_t bytes : sizes) {
    const std::string payload = Payload(bytes);
    for (int concurrency : levels) {
      int calls = bytes >= (1u << 20) ? 200 : bytes >= (64u << 10) ? 1000 : 4000;
      calls = std::max(calls, 2 * concurrency);
      if (quick) calls = std::max(calls / 10, concurrency);
      const int rounds = quick ? 1 : 3;
      // Warm both paths at this concurrency (connections, handles, pages).
      RunBridge(bridge, payload, concurrency, std::min(calls, concurrency * 2), nextId);
      RunBaseline(client, upstream.url(), payload, concurrency, std::min(calls, concurrency * 2));
      // Alternate rounds of the two, so a burst of load elsewhere on the
      // machine hits both; each side reports its median round.
      std::vector<Result> bridgeRounds;
      std::vector<Result> baseRounds;
      for (int round = 0; round < rounds; ++round) {
        bridgeRounds.push_back(RunBridge(bridge, payload, concurrency, calls, nextId));
        baseRounds.push_back(RunBaseline(client, upstream.url(), payload, concurrency, calls));
      }
      Row row{bytes, concurrency, MedianRound(bridgeRounds), MedianRound(baseRounds), Result{}};
      allOK = allOK && row.bridge.ok && row.base.ok;
      std::printf("%-7s %4d  %-8s %9.0f %9.3f %9.3f %9.3f %8.1f %8.2f  %s\n",
                  SizeName(bytes).c_str(), concurrency, "bridge", row.bridge.perSecond,
                  row.bridge.p50, row.bridge.p99, row.bridge.seconds, MiB(row.bridge.stats.hwmKiB),
                  row.bridge.stats.cpuSeconds, row.bridge.ok ? "" : "ANSWERS WRONG");
      std::printf("%-7s %4d  %-8s %9.0f %9.3f %9.3f %9.3f %8s %8s  %s\n", "", concurrency,
                  "baseline", row.base.perSecond, row.base.p50, row.base.p99, row.base.seconds, "",
                  "", row.base.ok ? "" : "ANSWERS WRONG");
      if (concurrency == 1) {
        // The floor: the same calls through the least possible relay.
        std::vector<std::string> relayArgs = {"--relay", std::to_string(upstream.port())};
        if (https) relayArgs.push_back(ca);
        Bridge floor("/proc/self/exe", env, relayArgs);
        RunBridge(floor, payload, 1, 10, nextId);
        std::vector<Result> floorRounds;
        for (int round = 0; round < rounds; ++round) {
          floorRounds.push_back(RunBridge(floor, payload, 1, calls, nextId));
        }
        row.floor = MedianRound(floorRounds);
        allOK = allOK && row.floor.ok;
        std::printf("%-7s %4d  %-8s %9.0f %9.3f %9.3f %9.3f %8s %8s  %s\n", "", concurrency,
                    "floor", row.floor.perSecond, row.floor.p50, row.floor.p99, row.floor.seconds,
                    "", "", row.floor.ok ? "" : "ANSWERS WRONG");
      }
      std::fflush(stdout);
      rows.push_back(row);
    }
  }

  const double startup = startups[startups.size() / 2];
  std::printf(
      "\nspawn to initialize answer: median %.2f ms, min %.2f ms (%zu starts); CPU used by "
      "then: median %.2f ms\n",
      startup, startups.front(), startups.size(), startupCPU[startupCPU.size() / 2]);
  std::printf(
      "idle RSS after initialize: %.1f MiB (private %.1f MiB, the rest mapped library files)\n\n",
      MiB(idle.rssKiB), MiB(idle.anonKiB));

  if (onlyBytes > 0) return allOK ? 0 : 1;
  auto find = [&](std::size_t bytes, int concurrency) -> const Row& {
    for (const Row& r : rows) {
      if (r.bytes == bytes && r.concurrency == concurrency) return r;
    }
    throw std::logic_error("no such row");
  };
  struct Target {
    std::string what;
    bool met;
    std::string detail;
  };
  const Row& c1 = find(16, 1);
  const Row& c256 = find(16, 256);
  const Row& big = find(1u << 20, 1);
  std::vector<Target> targets = {
      {"added median per call at concurrency 1 <= 0.3 ms", c1.bridge.p50 - c1.base.p50 <= 0.3,
       std::to_string(c1.bridge.p50 - c1.base.p50) + " ms"},
      {"throughput at 256 >= 70% of the baseline's",
       c256.bridge.perSecond >= 0.7 * c256.base.perSecond,
       std::to_string(100.0 * c256.bridge.perSecond / c256.base.perSecond) + " %"},
      {"1 MiB arguments at 1: total time <= 1.5x the floor's",
       big.bridge.seconds <= 1.5 * big.floor.seconds,
       std::to_string(big.bridge.seconds / big.floor.seconds) + "x"},
      {"peak RSS, small messages at 256 < 16 MiB", MiB(c256.bridge.stats.hwmKiB) < 16.0,
       std::to_string(MiB(c256.bridge.stats.hwmKiB)) + " MiB"},
      {"idle RSS <= 16 MiB", MiB(idle.rssKiB) <= 16.0, std::to_string(MiB(idle.rssKiB)) + " MiB"},
      {"spawn to initialize answer <= 30 ms", startup <= 30.0, std::to_string(startup) + " ms"},
  };
  for (int concurrency : {16, 256}) {
    const Row& r = find(1u << 20, concurrency);
    targets.push_back({"1 MiB arguments at " + std::to_string(concurrency) +
                           ": total time <= 1.5x the baseline's",
                       r.bridge.seconds <= 1.5 * r.base.seconds,
                       std::to_string(r.bridge.seconds / r.base.seconds) + "x"});
  }
  for (std::size_t bytes : sizes) {
    const Row& r = find(bytes, 1);
    std::printf("     %-58s %.2fx bridge, %.2fx floor\n",
                ("time against the baseline, " + SizeName(bytes) + " at 1:").c_str(),
                r.bridge.seconds / r.base.seconds, r.floor.seconds / r.base.seconds);
  }
  for (const Target& t : targets) {
    std::printf("%-4s %-58s %s\n", t.met ? "ok" : "MISS", t.what.c_str(), t.detail.c_str());
  }
  if (!allOK) std::printf("\nsome answers were wrong: the figures above are not valid\n");
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return allOK ? 0 : 1;
}
