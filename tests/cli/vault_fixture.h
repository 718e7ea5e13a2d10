// A stand-in memory service on 127.0.0.1 and a signed-in user pointing at
// it, for the tests of the vault commands (remember, recall, ls, show,
// forget, namespaces, export, ask).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/standin.h"
#include "support/testenv.h"

namespace zindle::testing {

// One request as the program sent it.
struct SentRequest {
  std::string method;
  std::string path;  // as sent, escapes kept, without the query
  std::string query;
  std::string body;
  httplib::Headers headers;
  bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const;
};

// What a route answers.
struct Answer {
  int status = 200;
  std::string body;
  httplib::Headers headers = {};
};

// The service. Routes are keyed by method and path as sent; a request to
// any other route is answered 418, which no command expects. Every answer
// carries "Connection: close": the program's client keeps connections for
// the whole process, and a stand-in holding its side open would wait for
// them when it stops. (A keep-alive time-out of 0 would not do: the server
// then drops a new connection whose request has not arrived at once.)
class ServiceStandIn {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  ServiceStandIn();
  void On(const std::string& method, const std::string& path, Answer answer);
  void On(const std::string& method, const std::string& path, Handler handler);
  std::string url() const { return server_.url(); }
  std::vector<SentRequest> requests() const;

 private:
  StandIn server_;
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<SentRequest> sent_;
};

// A user signed in to the default environment with credentials that stay
// valid for years (no refresh is ever attempted), pointing at `service_`.
class VaultTest : public ::testing::Test {
 protected:
  VaultTest();
  // Stores credentials for `url` instead.
  void SignInAt(const std::string& url);
  void SignOut();
  // The one request the command sent; fails the test unless exactly one.
  SentRequest OnlyRequest() const;

  IsolatedEnv iso_;
  ServiceStandIn service_;
};

inline constexpr const char* kVaultToken = "tok-vault-7f3a";

}  // namespace zindle::testing
