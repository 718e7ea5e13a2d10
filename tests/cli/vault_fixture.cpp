/*
 * Runs an HTTP server that logs what it receives and answers from a table of routes, and stores a
 * sign-in that points at it. A request is split into path and query, then logged and looked up
 * under one mutex, and answered by a copy of the handler. Tests can therefore change routes and
 * read the log while the server runs.
 */
#include "cli/vault_fixture.h"

#include <chrono>

#include "config/credentials.h"
#include "platform/fs.h"

namespace zindle::testing {

std::string SentRequest::header(const std::string& name) const {
  // An absent header and an empty one both give ""; hasHeader() tells them apart.
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

ServiceStandIn::ServiceStandIn() {
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    SentRequest sent;
    sent.method = req.method;
    // "/a?b=1" gives the path "/a" and the query "b=1". Without a '?' the whole target is the
    // path.
    const std::size_t q = req.target.find('?');
    sent.path = req.target.substr(0, q);
    if (q != std::string::npos) sent.query = req.target.substr(q + 1);
    sent.body = req.body;
    sent.headers = req.headers;
    // Copied under the lock but called after it is released, so a handler may itself call On() or
    // requests(), which take the same mutex.
    Handler handler;
    {
      std::lock_guard lock(mu_);
      sent_.push_back(sent);
      auto it = routes_.find(sent.method + " " + sent.path);
      if (it != routes_.end()) handler = it->second;
    }
    if (handler) {
      handler(req, res);
    } else {
      res.status = 418;
      res.set_content("no such route", "text/plain");
    }
    res.set_header("Connection", "close");
  };
  server_.server().Get(".*", dispatch);
  server_.server().Post(".*", dispatch);
  server_.server().Put(".*", dispatch);
  server_.server().Delete(".*", dispatch);
  server_.Start();
}

void ServiceStandIn::On(const std::string& method, const std::string& path, Answer answer) {
  On(method, path, [answer](const httplib::Request&, httplib::Response& res) {
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    res.body = answer.body;
    res.set_header("Content-Type", "application/json");
  });
}

void ServiceStandIn::On(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  // Assigning replaces an earlier handler for the same key.
  routes_[method + " " + path] = std::move(handler);
}

std::vector<SentRequest> ServiceStandIn::requests() const {
  std::lock_guard lock(mu_);
  return sent_;
}

VaultTest::VaultTest() {
  // Members are built before this body runs, so the home is already isolated and the server has
  // its address.
  SignInAt(service_.url());
}

void VaultTest::SignInAt(const std::string& url) {
  // ActiveOrgID is left unset, so signing in again also drops a selection.
  config::Credentials c;
  c.AccessToken = kVaultToken;
  c.RefreshToken = "rt-vault";
  c.ExpiresAt = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count() +
                                    10LL * 365 * 24 * 3600);
  c.Issuer = "http://127.0.0.1:9/realms/test";
  c.ClientID = "zindle-cli";
  c.ZindleURL = url;
  c.Env = "prod";
  c.Save();
}

void VaultTest::SignOut() {
  platform::RemoveFile(config::CredentialsPath("prod"));
}

SentRequest VaultTest::OnlyRequest() const {
  const auto sent = service_.requests();
  EXPECT_EQ(sent.size(), 1u);
  // Returns an empty request when none was logged, since front() needs an element.
  return sent.empty() ? SentRequest{} : sent.front();
}

}  // namespace zindle::testing
