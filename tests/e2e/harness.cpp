/*
 * Runs real programs for the end-to-end tests and connects them through files and loopback ports.
 * Background spawns and reaps a child process. Zindled builds on it, starting the service and
 * polling with WaitFor until a ready file gives its addresses. ClientHome writes those addresses
 * into the client's environments file, so UseService has to come before a Run that names that
 * environment. ConnectProxy stands apart and tunnels mapped host names to local ports.
 */
#include "e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zindle::e2e {

std::string ZindleBinary() {
  return ZINDLE_BINARY;
}
std::string ZindledBinary() {
  return ZINDLED_BINARY;
}
std::string SourceDir() {
  return ZINDLE_SOURCE_DIR;
}

// The predicate is tried once more after the deadline, so a condition that came true during the
// last 20 ms sleep still counts, and a wait of 0 seconds still checks once. The limit does not
// interrupt a slow predicate.
bool WaitFor(double seconds, const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// The child gets exactly `env` and inherits nothing from the test's own environment. posix_spawn
// does not search PATH, so `program` has to be a usable path.
Background::Background(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::string& outFile)
    : outFile_(outFile) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Duplicating descriptor 1 instead of opening the file again gives both streams one file offset,
  // so neither overwrites the other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argStrings is complete, because growing the vector would move the
  // strings and leave them dangling. envStrings follows the same order.
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
}

Background::~Background() {
  if (!reaped_) Stop(SIGKILL);
}

// Once the child is reaped its pid may be reused by the system, so reaped_ makes Wait and Stop
// return the saved status without touching the pid again.
int Background::Wait(double seconds) {
  if (reaped_) return status_;
  bool done = WaitFor(seconds, [&] {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      // An exit code is kept as it is and a fatal signal is added to 128, so death by SIGKILL (9)
      // reads as 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return true;
    }
    return false;
  });
  return done ? status_ : -1;
}

// Blocks without a time limit until the child is gone. If the child had already ended but was not
// yet reaped, the signal changes nothing and its own exit status is returned.
int Background::Stop(int sig) {
  if (reaped_) return status_;
  kill(pid_, sig);
  int st = 0;
  waitpid(pid_, &st, 0);
  reaped_ = true;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

std::string Background::Output() const {
  std::ifstream in(outFile_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Zindled::Zindled(const std::string& dataDir, std::vector<std::string> extraArgs) {
  std::string readyFile = scratch_.file("ready.json");
  std::vector<std::string> args = {"--data",
                                   dataDir,
                                   "--port",
                                   "0",
                                   "--idp-port",
                                   "0",
                                   "--dashboard-port",
                                   "0",
                                   "--device-interval",
                                   "1",
                                   "--ready-file",
                                   readyFile};
  // Port 0 lets the system pick free ports, so instances can run side by side; the real ones are
  // read from the ready file.
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  proc_ = std::make_unique<Background>(ZindledBinary(), args,
                                       std::map<std::string, std::string>{{"USER", "e2e"}},
                                       scratch_.file("zindled.log"));
  bool up = WaitFor(20, [&] {
    auto text = zindle::testing::ReadFile(readyFile);
    if (text.empty()) return false;
    // With exceptions off, a half-written file parses to a discarded value, which is not an
    // object, so the poll simply tries again.
    ready_ = json::parse(text, nullptr, false);
    return ready_.is_object();
  });
  // Throwing here skips ~Zindled, but proc_ is already built and its destructor kills the child.
  if (!up) throw std::runtime_error("zindled did not start: " + proc_->Output());
}

Zindled::~Zindled() {
  if (proc_) proc_->Stop(SIGTERM);
}

void Zindled::Kill() {
  proc_->Stop(SIGKILL);
}

ClientHome::ClientHome() {
  env["HOME"] = home_.path();
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  env["ZINDLE_HEADLESS"] = "1";
  env["NO_COLOR"] = "1";
}

void ClientHome::UseService(const Zindled& z) {
  json envs = {{"e2e",
                {{"issuer", z.idp()},
                 {"zindle_url", z.api()},
                 {"dashboard_url", z.dashboard()},
                 {"server_name", "zindle-e2e"}}}};
  std::string dir = home_.path() + "/.zindle";
  mkdir(dir.c_str(), 0700);
  zindle::testing::WriteFile(dir + "/environments.json", envs.dump());
}

zindle::testing::ProcessResult ClientHome::Run(const std::vector<std::string>& args,
                                               const std::string& stdinText,
                                               std::map<std::string, std::string> extraEnv) const {
  zindle::testing::ProcessSpec spec;
  spec.args = args;
  spec.env = env;
  // Entries in extraEnv win over env for this run only, as spec.env is a copy.
  for (auto& [k, v] : extraEnv) spec.env[k] = v;
  spec.stdinText = stdinText;
  return zindle::testing::RunProcess(ZindleBinary(), spec);
}

std::string ClientHome::Credentials(const std::string& envName) const {
  return zindle::testing::ReadFile(home_.path() + "/.zindle/credentials-" + envName);
}

namespace {

// Copies bytes both ways until either side closes.
void pump(int a, int b) {
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    // A tunnel with no traffic in either direction for 30 seconds is dropped.
    if (poll(fds, 2, 30000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        if (!zindle::testing::RawServer::SendAll(
                fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) {
          return;
        }
      }
    }
  }
}

}  // namespace

// The handler reads routes_ through `this`, so routes_ is declared before server_ and is ready
// before the server exists.
ConnectProxy::ConnectProxy(std::map<std::string, int> routes)
    : routes_(std::move(routes)),
      server_([this](int fd, const std::string& head, zindle::testing::RawServer&) {
        // "CONNECT host:443 HTTP/1.1"
        std::string first = head.substr(0, head.find("\r\n"));
        std::string target;
        // For "CONNECT a.example:443 HTTP/1.1" the target starts at 8 and the next space is at 21,
        // giving the 13 characters "a.example:443". Any other method leaves the target empty,
        // which fails the port check below and gets the 403.
        if (first.rfind("CONNECT ", 0) == 0) target = first.substr(8, first.find(' ', 8) - 8);
        std::string host = target.substr(0, target.rfind(':'));
        auto it = routes_.find(host);
        if (it == routes_.end() || target.substr(target.rfind(':') + 1) != "443") {
          zindle::testing::RawServer::SendAll(
              fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
          return;
        }
        int up = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(it->second));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          close(up);
          zindle::testing::RawServer::SendAll(
              fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
          return;
        }
        // The client waits for this answer before it uses the tunnel, so it has to go out before
        // any bytes are pumped.
        zindle::testing::RawServer::SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        pump(fd, up);
        close(up);
      }) {}

}  // namespace zindle::e2e
