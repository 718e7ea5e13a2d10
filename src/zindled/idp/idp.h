// The built-in identity provider for the local service, laid out like a
// Keycloak realm (/realms/vyr-mvp): the OAuth 2.0 device authorization
// grant with PKCE (S256 only), access tokens that expire, refresh tokens
// that rotate on every use, and a small page where the person approves a
// sign-in by typing the code the CLI printed.
//
// Nothing is approved by itself: a device code waits for the page (or for a
// POST to it) unless the operator started the service with --auto-approve.
// Only the owner approves: the page and its POST require the owner's
// session (or secret, see guard/owner.h), so another local user who starts
// a sign-in cannot approve their own code.
#pragma once

#include <httplib.h>

#include "zindled/server/server.h"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "zindled/api/service.h"
#include "zindled/guard/owner.h"

namespace zindle::zindled::idp {

struct Options {
  std::string realm = "vyr-mvp";
  // The issuer URL used when the request's Host is not a loopback name.
  std::string publicIssuer;
  bool autoApprove = false;
  int interval = 5;        // seconds between polls the client is told
  int codeLifetime = 600;  // seconds a device code lives
  // Device codes that may wait at once (pending, approved or refused but
  // not yet expired); a further sign-in is refused until some expire.
  int maxWaitingCodes = 100;
  // The owner's sessions; without them nobody can approve on the page.
  guard::OwnerSessions* owner = nullptr;
};

// A form body's fields (application/x-www-form-urlencoded).
std::map<std::string, std::string> ParseForm(const std::string& body);
// The S256 challenge of a PKCE verifier: base64url(SHA-256), unpadded.
std::string S256(const std::string& verifier);
// A user code typed by a person, in the stored form ("BCDF-GHJK"): case and
// blanks ignored, the dash optional. Empty when it cannot be one.
std::string NormalizeUserCode(const std::string& typed);

class Provider {
 public:
  Provider(api::Service& service, Options options);
  void Mount(server::Server& server);

 private:
  void deviceAuthorization(const httplib::Request& req, httplib::Response& res);
  void token(const httplib::Request& req, httplib::Response& res);
  void page(const httplib::Request& req, httplib::Response& res);
  void decide(const httplib::Request& req, httplib::Response& res);
  std::string issuerFor(const httplib::Request& req) const;
  bool hostAllowed(const httplib::Request& req) const;
  bool isOwner(const httplib::Request& req, const std::map<std::string, std::string>& form,
               httplib::Response& res);
  bool tooManyAttempts(const std::string& client);
  void failedAttempt(const std::string& client);

  api::Service& service_;
  Options opt_;
  std::mutex attemptsMu_;
  // Wrong codes per client (its session), each kept for a minute.
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> failures_;
};

}  // namespace zindle::zindled::idp
