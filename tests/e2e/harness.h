// The end-to-end harness: real `zindled` processes started per test group
// on free ports of 127.0.0.1 with a temporary data folder, the real `zindle`
// binary run against them in a temporary HOME, and a CONNECT proxy that
// lets the client's built-in cell hosts reach local instances.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "blackbox/process_runner.h"
#include "support/standin.h"
#include "support/testenv.h"

namespace zindle::e2e {

using nlohmann::json;

// A program running in the background, its output going to files.
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& outFile);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  int pid() const { return pid_; }
  // Sends the signal and waits for the exit; returns the exit status, or
  // 128 + the signal when it died of one.
  int Stop(int sig);
  // Waits at most `seconds` for the program to end on its own; -1 when it
  // has not.
  int Wait(double seconds);
  // What it wrote so far (standard output and error together).
  std::string Output() const;

 private:
  int pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string outFile_;
};

// One zindled process.
class Zindled {
 public:
  Zindled(const std::string& dataDir, std::vector<std::string> extraArgs);
  ~Zindled();
  const json& ready() const { return ready_; }
  std::string api() const { return ready_["api"]; }
  std::string idp() const { return ready_["idp"]; }
  std::string dashboard() const { return ready_["dashboard"]; }
  Background& process() { return *proc_; }
  // Kills it without warning (SIGKILL).
  void Kill();

 private:
  zindle::testing::TempDir scratch_;
  std::unique_ptr<Background> proc_;
  json ready_;
};

// A temporary HOME with an environments file defining the environment
// "e2e" for one zindled, and the environment the client runs in.
class ClientHome {
 public:
  ClientHome();
  const std::string& home() const { return home_.path(); }
  void UseService(const Zindled& z);
  std::map<std::string, std::string> env;
  // Runs `zindle <args>` and returns its result.
  zindle::testing::ProcessResult Run(const std::vector<std::string>& args,
                                     const std::string& stdinText = "",
                                     std::map<std::string, std::string> extraEnv = {}) const;
  std::string Credentials(const std::string& envName) const;

 private:
  zindle::testing::TempDir home_;
};

// A CONNECT proxy on 127.0.0.1: a tunnel to HOST:443 goes to the local
// port mapped for HOST, anything else is refused.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::map<std::string, int> routes);
  std::string url() const { return server_.url(); }

 private:
  std::map<std::string, int> routes_;
  zindle::testing::RawServer server_;
};

std::string ZindleBinary();
std::string ZindledBinary();
std::string SourceDir();
// Waits until `pred` holds, at most `seconds`; returns whether it held.
bool WaitFor(double seconds, const std::function<bool()>& pred);

}  // namespace zindle::e2e
