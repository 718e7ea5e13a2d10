// A stand-in service for bench/export_bench.sh: plain HTTP on 127.0.0.1,
// one connection at a time, each answered and closed.
//
//   export_standin EXPORT_BYTES SEARCH_BYTES
//
// Prints "port <n>" once it listens, then answers
//   GET  /api/v1/memories/export  200 with EXPORT_BYTES of an export-shaped
//                                 array, generated while it is sent;
//   POST /api/v1/memories/search  200 with a search answer of about
//                                 SEARCH_BYTES, built once at start;
//   anything else                 404.
// It stops by itself after 64 requests or 15 minutes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr int kMaxRequests = 64;
constexpr auto kLifetime = std::chrono::minutes(15);

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads the request head and discards its body; returns the request line.
std::string ReadRequest(int fd) {
  std::string data;
  char buf[65536];
  std::size_t headEnd = std::string::npos;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  for (std::string_view name : {"Content-Length:", "content-length:"}) {
    if (auto at = data.find(name); at != std::string::npos && at < headEnd) {
      length = std::strtoull(data.c_str() + at + name.size(), nullptr, 10);
    }
  }
  std::size_t have = data.size() - headEnd - 4;
  while (have < length) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  return data.substr(0, data.find("\r\n"));
}

std::string Head(std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

// One memory as the export and the search answer carry it.
std::string Memory(long i) {
  char buf[512];
  const int n = std::snprintf(
      buf, sizeof buf,
      R"({"memory_id":"3f1c2a9e-%012ld","namespace":"project:zindle","content_type":"text",)"
      R"("content":"Deploys go through ArgoCD only; \"%ld\" rollbacks are \u00e9 manual.",)"
      R"("created_at":"2025-01-31T08:00:00Z","score":0.%04ld,"tags":["deploy","ops"],)"
      R"("metadata":{"pinned":%s,"ttl":null}})",
      i, i * 7, i % 10000, i % 2 == 0 ? "true" : "false");
  return std::string(buf, static_cast<std::size_t>(n));
}

// Sends `total` bytes: "[", memories separated by commas, "]" (the last
// memory may be cut where the size ends; the export is opaque to the client).
void SendExport(int fd, std::size_t total) {
  std::string block;
  for (long i = 0; block.size() < (1u << 20); ++i) block += Memory(i) + ",";
  if (!SendAll(fd, Head(total)) || !SendAll(fd, "[")) return;
  std::size_t left = total - 2;
  while (left > 0) {
    const std::size_t n = left < block.size() ? left : block.size();
    if (!SendAll(fd, std::string_view(block).substr(0, n))) return;
    left -= n;
  }
  SendAll(fd, "]");
}

std::string SearchAnswer(std::size_t bytes) {
  std::string body = R"({"items":[)";
  body.reserve(bytes + 1024);
  long i = 0;
  for (; body.size() < bytes; ++i) {
    if (i > 0) body += ',';
    body += Memory(i);
  }
  body += R"(],"total":)" + std::to_string(i) + R"(,"total_mode":"corpus"})";
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: export_standin EXPORT_BYTES SEARCH_BYTES\n");
    return 2;
  }
  const std::size_t exportBytes = std::strtoull(argv[1], nullptr, 10);
  const std::string search = SearchAnswer(std::strtoull(argv[2], nullptr, 10));

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("export_standin: listen on 127.0.0.1");
    return 1;
  }
  std::printf("port %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  const auto deadline = std::chrono::steady_clock::now() + kLifetime;
  for (int served = 0; served < kMaxRequests && std::chrono::steady_clock::now() < deadline;) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++served;
    const std::string line = ReadRequest(fd);
    if (line.rfind("GET /api/v1/memories/export ", 0) == 0) {
      SendExport(fd, exportBytes);
    } else if (line.rfind("POST /api/v1/memories/search ", 0) == 0) {
      if (SendAll(fd, Head(search.size()))) SendAll(fd, search);
    } else {
      SendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    shutdown(fd, SHUT_WR);
    close(fd);
  }
  close(listener);
  return 0;
}
