// Signing in with the OAuth 2.0 device authorization grant (RFC 8628),
// protected by PKCE (RFC 7636, S256), against an OpenID Connect identity
// provider laid out like Keycloak (endpoints under
// <issuer>/protocol/openid-connect/).
//
// Every request to the identity provider goes through `postForm`: one
// shared HTTP client, redirects never followed, one deadline per request.
// Failures of the flow are thrown as `zindle::Error` carrying a `FlowError`
// or a `RedirectError` detail, which the login command finds with
// `zindle::Find`. Tokens never appear in any error text.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "config/credentials.h"
#include "exits/error.h"
#include "platform/stream.h"

namespace zindle::auth {

// The device authorization response.
struct DeviceCode {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  int ExpiresIn = 0;  // seconds until the device code expires
  int Interval = 0;   // seconds between polls
};

// The token endpoint's success response.
struct Token {
  std::string AccessToken;
  std::string RefreshToken;
  int ExpiresIn = 0;  // seconds
};

// What a form POST yields besides its body.
struct Reply {
  int StatusCode = 0;
  std::string Location;  // the Location header; empty when absent
};

// A form POST's reply and whole body.
struct FormResult {
  Reply reply;
  std::string body;
};

// A sign-in failure. Thrown as zindle::Error(Message, detail).
class FlowError : public ErrorDetail {
 public:
  explicit FlowError(std::string message) : Message(std::move(message)) {}
  std::string Message;
};

// The identity provider answered with a redirect, which is never followed:
// the request carries credentials, and the issuer URL is most likely stale.
class RedirectError : public ErrorDetail {
 public:
  RedirectError(std::string what, int status, std::string location)
      : What(std::move(what)), Status(status), Location(std::move(location)) {}
  // The explanation shown to the user.
  std::string Text() const;

  std::string What;  // which request failed
  int Status;
  std::string Location;
};

// The error thrown for a flow failure with this text.
Error NewFlowError(std::string message);

// issuer (trailing "/" removed) + "/protocol/openid-connect/" + name.
std::string endpoint(const std::string& issuer, const std::string& name);

// POSTs the fields form-encoded (sorted by name) with the sign-in deadline.
// A transport failure (the body read included) is thrown as the HTTP
// client's error; any status, 3xx included, is returned.
FormResult postForm(const std::string& url, const std::map<std::string, std::string>& fields);

// Throws a RedirectError for a 3xx reply; does nothing otherwise.
void checkRedirect(const std::string& what, const Reply& reply);

// Asks for a device code; the PKCE challenge is sent only when not empty.
// Empty verification_uri_complete, zero expires_in and a zero (or negative)
// interval become the plain URI, 600 and 5.
DeviceCode RequestDeviceCode(const std::string& issuer, const std::string& clientID,
                             const std::string& challenge);

// Polls the token endpoint until the person approves, the code expires or
// the provider refuses. Waits between polls through the poll wait.
Token PollForToken(const std::string& issuer, const std::string& clientID, const DeviceCode& dc,
                   const std::string& verifier);

// The whole sign-in: prints the URL and code to `out`, opens the browser
// when `openBrowser` is set and the session is not headless, waits for
// approval, and saves the new credentials of `env` (replacing any earlier
// file). Returns the saved credentials.
config::Credentials Login(const std::string& issuer, const std::string& clientID,
                          const std::string& apiURL, const std::string& env, bool openBrowser,
                          platform::Writer& out);

// now + expiresIn seconds (300 when 0) as seconds since the epoch, to the
// microsecond.
double expiry(int expiresIn);

// ZINDLE_HEADLESS is exactly "1", or SSH_TTY or SSH_CONNECTION is non-empty.
bool isHeadless();

// ---- replaceable pieces (tests)

// The wait between polls; by default the thread sleeps. An empty function
// restores the default.
void SetPollWait(std::function<void(std::chrono::nanoseconds)> wait);
// The browser opener used by Login; by default `openBrowser`. An empty
// function restores the default.
void SetBrowserOpener(std::function<void(const std::string& url)> opener);
// The deadline of each request to the identity provider; 10 seconds unless
// changed. Zero or less restores the default.
void SetRequestTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds RequestTimeout();

namespace detail {

// Decodes a token endpoint success body. Members it does not know are
// ignored, absent or null ones leave fields empty; anything else (not JSON,
// not an object, a member of the wrong type) throws zindle::Error with a
// text that never quotes the body beyond one character, since the body
// holds tokens.
Token decodeToken(std::string_view body);

}  // namespace detail

}  // namespace zindle::auth
