// Shared fixtures of the bridge tests: a stand-in of the service's MCP
// endpoint on 127.0.0.1 that answers per method in JSON or as an event
// stream and records every call, a runner of whole bridge sessions over
// in-memory streams, and captured log lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "support/standin.h"
#include "support/testenv.h"

namespace zindle::bridge::testing {

namespace support = zindle::testing;

// One JSON-RPC call as the stand-in received it.
struct UpstreamCall {
  std::string method;
  std::string params;  // raw; empty when absent
  std::string body;
  httplib::Headers headers;
  std::string header(const std::string& name) const;
};

using Answer = std::function<void(const UpstreamCall&, httplib::Response&)>;

// Answers built the way the service answers.
Answer JSONResult(std::string rawResult);
Answer SSEResult(std::string rawResult);
Answer RPCError(int code, std::string message, std::string rawData = "");
Answer Status(int status, std::string body, std::string contentType = "application/json");
Answer Body(std::string body, std::string contentType);

// The service's MCP endpoint: POST <url>/mcp/v1, answered by the answer
// registered for the call's method (500 for methods without one). Other
// paths can be routed with `OnPath`; their answers carry "Connection:
// close", because home-cell discovery keeps its connections for the whole
// process and a server waits for open connections when it stops.
class Upstream {
 public:
  // `threads`: the calls it serves at once.
  explicit Upstream(support::PemPair tls = {}, std::size_t threads = 64);
  ~Upstream();

  void On(const std::string& method, Answer answer);
  void OnPath(const std::string& path, Answer answer);  // any method of HTTP
  // An answer that blocks until `Release` (or 10 seconds) and then answers
  // with `then`.
  Answer Hang(Answer then);
  void Release();

  std::string url() const { return server_.url(); }
  int port() const { return server_.port(); }
  // Answers any held call and stops serving, its threads joined.
  void Stop() {
    Release();
    server_.Stop();
  }
  std::vector<UpstreamCall> calls() const;  // POST /mcp/v1 only, in order
  std::vector<std::string> methods() const;
  std::vector<std::string> paths() const;  // "GET /api/v1/me", ...

 private:
  void Route(const httplib::Request& req, httplib::Response& res);

  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, Answer> pathAnswers_;
  std::condition_variable released_;
  bool releasedFlag_ = false;
  // Last, so the server stops before the state its handlers use goes away.
  support::StandIn server_;
};

// What one bridge run wrote.
struct RunResult {
  std::vector<std::string> lines;    // standard output, split at line feeds
  std::string out;                   // standard output as written
  std::optional<std::string> error;  // the error Serve threw
  // The line answering the request with this raw id; fails the test when
  // there is not exactly one.
  std::string byID(const std::string& id) const;
};

// Runs a whole bridge session over the input.
RunResult RunBridge(const std::string& input, const std::string& env = "prod");

// Captures the bridge's log lines for the object's life.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  std::vector<std::string> lines() const;
  // Lines containing `text`.
  std::size_t count(const std::string& text) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::function<void(std::string_view)> saved_;
};

// A JSON-RPC request line.
std::string Request(const std::string& id, const std::string& method,
                    const std::string& params = "");

// Signed-in credentials for the environment, saved in the isolated home.
void SaveCredentials(const std::string& zindleURL, const std::string& env = "prod",
                     const std::string& activeOrg = "", const std::string& org = "");
std::string StoredURL(const std::string& env = "prod");

}  // namespace zindle::bridge::testing
