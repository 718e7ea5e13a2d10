// The zindled process itself: it stops promptly on SIGTERM with kept and
// slow connections open, and a second instance on the same port, or on
// the same cell of the same data folder, is refused with a clear message.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace zindle::e2e {
namespace {

int portOf(const std::string& url) {
  return std::stoi(url.substr(url.rfind(':') + 1));
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(ZindledProcess, StopsPromptlyOnSigtermWithConnectionsOpen) {
  zindle::testing::TempDir data;
  Zindled z(data.path(), {"--no-idp", "--no-dashboard"});
  int port = portOf(z.api());
  std::vector<int> open;
  const std::string ask = "GET /health/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < 60; ++i) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    // Kept connections that asked once, and slow ones halfway through a head.
    std::string first = i % 3 == 0 ? "POST /api/v1/memories HTTP/1.1\r\nHo" : ask;
    ASSERT_EQ(send(fd, first.data(), first.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(first.size()));
    open.push_back(fd);
  }
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(z.process().pid(), SIGTERM), 0);
  int status = z.process().Wait(10);  // bounded; the figure is in bench/zindled_conns.sh
  if (status == -1) z.Kill();
  EXPECT_EQ(status, 0) << z.process().Output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  for (int fd : open) close(fd);
}

TEST(ZindledProcess, ASecondInstanceOnTheSamePortOrCellIsRefused) {
  zindle::testing::TempDir data;
  zindle::testing::TempDir other;
  zindle::testing::TempDir scratch;
  Zindled first(data.path(), {"--no-idp", "--no-dashboard"});
  std::string port = std::to_string(portOf(first.api()));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"same port, other folder",
       {"--data", other.path(), "--port", port, "--no-idp", "--no-dashboard"},
       "zindled: cannot listen on 127.0.0.1:" + port +
           ": address already in use (for the API; is another zindled running?)"},
      {"same cell and folder, other port",
       {"--data", data.path(), "--port", "0", "--no-idp", "--no-dashboard"},
       "zindled: cannot take the data folder " + data.path() + " for the cell local: lock " +
           data.path() + "/zindled-local.lock: still held by another process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Background second(ZindledBinary(), c.args, {{"USER", "e2e"}},
                      scratch.file(std::string(c.name).substr(0, 4) + ".log"));
    int status = second.Wait(20);
    if (status == -1) second.Stop(SIGKILL);
    EXPECT_EQ(status, 1);
    EXPECT_NE(second.Output().find(c.says), std::string::npos) << second.Output();
  }
  // The first one still answers alone.
  int fd = connectTo(portOf(first.api()));
  ASSERT_GE(fd, 0);
  close(fd);
  // Another cell may share the folder.
  Zindled mumbai(data.path(), {"--no-idp", "--no-dashboard", "--cell", "mumbai"});
  EXPECT_NE(mumbai.api(), first.api());
}

}  // namespace
}  // namespace zindle::e2e
