/*
 * Runs the device sign-in: Login obtains a device code, shows it, polls until the provider grants
 * or refuses, and saves the tokens as credentials. Each request is sent by postForm, and the two
 * request steps rethrow transport and decoding errors as flow errors that name the failed step.
 * The poll wait, the browser opener, the request timeout and the HTTP client are shared by the
 * whole process and created on first use. A replaced wait, opener or timeout therefore counts from
 * the next use on, whichever thread set it.
 */
#include "auth/auth.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/browser.h"
#include "auth/pkce.h"
#include "http/http.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "util/rawjson.h"
#include "util/strings.h"

namespace zindle::auth {

namespace {

using Json = nlohmann::json;

constexpr std::chrono::milliseconds kDefaultTimeout{10000};
// Seconds. readInt leaves a field at 0 when the provider omits the member, and the code that uses
// the field then puts in one of these defaults.
constexpr int kDefaultExpiresIn = 600;
constexpr int kDefaultInterval = 5;
constexpr int kDefaultTokenLifetime = 300;
constexpr std::chrono::seconds kSlowDownStep{5};
// The offline_access scope asks for a refresh token that stays usable after the person's own
// session at the provider has ended.
constexpr const char* kScope = "openid profile email offline_access";
constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// A replaceable function: readers copy it under the lock and call it
// outside, so a slow replacement never blocks other threads.
template <class Fn>
class Slot {
 public:
  void Set(Fn fn) {
    // An empty function is stored as a null pointer, which the callers of Get take to mean the
    // default. The holder is built before the lock is taken, so no copying or allocation happens
    // under it.
    auto p = fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr;
    std::lock_guard lock(mu_);
    fn_ = std::move(p);
  }
  // The shared pointer keeps the function alive while the caller runs it, even if Set replaces it
  // in the meantime.
  std::shared_ptr<const Fn> Get() const {
    std::lock_guard lock(mu_);
    return fn_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Fn> fn_;
};

using WaitFn = std::function<void(std::chrono::nanoseconds)>;
using OpenerFn = std::function<void(const std::string&)>;

// A function-local static is built on first use and exactly once across threads, so a setter may
// be called early without depending on the order of static initialisation.
Slot<WaitFn>& waitSlot() {
  static Slot<WaitFn> slot;
  return slot;
}

Slot<OpenerFn>& openerSlot() {
  static Slot<OpenerFn> slot;
  return slot;
}

// Atomic, so one thread may change the deadline while others send. postForm reads it once per
// request, so a request already under way keeps the deadline it started with.
std::atomic<std::int64_t>& timeoutMillis() {
  static std::atomic<std::int64_t> ms{kDefaultTimeout.count()};
  return ms;
}

void pollWait(std::chrono::nanoseconds d) {
  if (auto fn = waitSlot().Get()) {
    (*fn)(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

void openWithBrowser(const std::string& url) {
  if (auto fn = openerSlot().Get()) {
    (*fn)(url);
  } else {
    openBrowser(url);
  }
}

// The sign-in client, shared by every sign-in request of the process. It is
// never destroyed: threads of a long-running bridge may still hold it while
// the process exits, and its handles belong to a library that static
// destruction may already have unloaded.
http::Client& signInClient() {
  static http::Client* const client = new http::Client();
  return *client;
}

// Parses a JSON object. The error text names what is wrong in the manner of
// Go's decoder and quotes at most one character of the input.
Json parseObject(std::string_view body) {
  std::string why;
  if (!util::IsValidJSON(body, &why)) throw Error(why);
  // Exceptions are off, so the parser's own message, which can quote the input, never ends up in
  // an error text. A failure appears as a discarded value instead.
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded()) throw Error("invalid UTF-8 in a JSON string");
  // For example, the body [1] gives "cannot decode a JSON array as an object".
  if (!value.is_object()) {
    throw Error(std::string("cannot decode a JSON ") + value.type_name() + " as an object");
  }
  return value;
}

// Names the member and the expected type but not the value found, because that value may be a
// token.
Error memberType(const char* member, const char* expected) {
  return Error(std::string("cannot decode member ") + member + ": expected " + expected);
}

// A string member; absent or null leaves the field as it is.
void readString(const Json& obj, const char* member, std::string& field) {
  auto it = obj.find(member);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) throw memberType(member, "a string");
  field = it->get<std::string>();
}

// An integer member that fits an int; absent or null leaves the field.
void readInt(const Json& obj, const char* member, int& field) {
  auto it = obj.find(member);
  if (it == obj.end() || it->is_null()) return;
  // The library reports unsigned values as integers too, so this test has to come first. Read as a
  // signed 64-bit number, 18446744073709551615 would turn into -1 and pass the range check below.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT_MAX)) throw memberType(member, "an int");
    field = static_cast<int>(v);
    return;
  }
  // Numbers written with a fraction are refused even when whole: 5.0 is stored as a floating-point
  // value and throws here.
  if (!it->is_number_integer()) throw memberType(member, "an integer");
  const auto v = it->get<std::int64_t>();
  if (v < INT_MIN || v > INT_MAX) throw memberType(member, "an int");
  field = static_cast<int>(v);
}

// Missing members are no error here: they stay empty or 0, and RequestDeviceCode replaces some of
// them with defaults afterwards.
DeviceCode decodeDeviceCode(std::string_view body) {
  const Json obj = parseObject(body);
  DeviceCode dc;
  readString(obj, "device_code", dc.DeviceCode);
  readString(obj, "user_code", dc.UserCode);
  readString(obj, "verification_uri", dc.VerificationURI);
  readString(obj, "verification_uri_complete", dc.VerificationURIComplete);
  readInt(obj, "expires_in", dc.ExpiresIn);
  readInt(obj, "interval", dc.Interval);
  return dc;
}

// The token endpoint's error body; a body that does not decode, or members
// of another type, leave the texts empty.
struct TokenErrorBody {
  std::string error;
  std::string description;
};

TokenErrorBody decodeTokenError(std::string_view body) {
  TokenErrorBody e;
  const Json obj = Json::parse(body, nullptr, false);
  // A body that failed to parse is a discarded value, which is not an object either, so this one
  // test covers both cases without throwing.
  if (!obj.is_object()) return e;
  if (auto it = obj.find("error"); it != obj.end() && it->is_string()) e.error = *it;
  if (auto it = obj.find("error_description"); it != obj.end() && it->is_string()) {
    e.description = *it;
  }
  return e;
}

}  // namespace

std::string RedirectError::Text() const {
  const std::string target =
      Location.empty() ? "an undisclosed host (no Location header)" : Location;
  return What + ": the issuer host redirected (" + std::to_string(Status) + ") to " + target +
         ". The CLI does not replay credential-bearing POSTs across a redirect. This is a stale "
         "issuer URL, NOT an expired session — re-running `zindle login` will fail the same way. "
         "Point the issuer at the host above (ZINDLE_OIDC_ISSUER overrides it) or upgrade the "
         "CLI.";
}

Error NewFlowError(std::string message) {
  // The text is copied into the detail first and moved into the error second. In the opposite
  // order the detail would be built from a string already moved away.
  auto detail = std::make_shared<FlowError>(message);
  return Error(std::move(message), std::move(detail));
}

namespace detail {

// A missing expires_in stays 0, which expiry() reads as 300 seconds. A missing refresh_token stays
// empty, and the refresh code then keeps the token it already has.
Token decodeToken(std::string_view body) {
  const Json obj = parseObject(body);
  Token t;
  readString(obj, "access_token", t.AccessToken);
  readString(obj, "refresh_token", t.RefreshToken);
  readInt(obj, "expires_in", t.ExpiresIn);
  return t;
}

}  // namespace detail

void SetPollWait(std::function<void(std::chrono::nanoseconds)> wait) {
  waitSlot().Set(std::move(wait));
}

void SetBrowserOpener(std::function<void(const std::string& url)> opener) {
  openerSlot().Set(std::move(opener));
}

void SetRequestTimeout(std::chrono::milliseconds timeout) {
  timeoutMillis() = timeout.count() > 0 ? timeout.count() : kDefaultTimeout.count();
}

std::chrono::milliseconds RequestTimeout() {
  return std::chrono::milliseconds(timeoutMillis().load());
}

std::string endpoint(const std::string& issuer, const std::string& name) {
  return http::TrimTrailingSlashes(issuer) + "/protocol/openid-connect/" + name;
}

FormResult postForm(const std::string& url, const std::map<std::string, std::string>& fields) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  request.body = http::FormEncode(fields);
  request.timeout = RequestTimeout();
  // The status is not judged here, because PollForToken needs the bodies of error replies: they
  // tell a pending approval from a refusal.
  http::Response response = signInClient().Do(request);
  return FormResult{Reply{response.status, response.headers.Get("Location")},
                    std::move(response.body)};
}

void checkRedirect(const std::string& what, const Reply& reply) {
  // Callers run this before they compare the status with 200. Otherwise a 302 would be reported as
  // an ordinary failure, without the advice about the issuer URL.
  if (reply.StatusCode < 300 || reply.StatusCode > 399) return;
  auto detail = std::make_shared<RedirectError>(what, reply.StatusCode, reply.Location);
  // The text is taken before the pointer is moved into the error, since a moved-from shared
  // pointer is null.
  std::string text = detail->Text();
  throw Error(std::move(text), std::move(detail));
}

DeviceCode RequestDeviceCode(const std::string& issuer, const std::string& clientID,
                             const std::string& challenge) {
  std::map<std::string, std::string> fields{{"client_id", clientID}, {"scope", kScope}};
  // The challenge and its method are sent together or not at all. The provider later compares the
  // challenge with the hash of the verifier that PollForToken sends.
  if (!challenge.empty()) {
    fields["code_challenge"] = challenge;
    fields["code_challenge_method"] = "S256";
  }
  FormResult result;
  try {
    result = postForm(endpoint(issuer, "auth/device"), fields);
  } catch (const Error& err) {
    throw NewFlowError("device_code request failed: " + err.message());
  }
  checkRedirect("device_code request failed", result.reply);
  if (result.reply.StatusCode != 200) {
    throw NewFlowError("device_code request failed: " + std::to_string(result.reply.StatusCode) +
                       " " + result.body);
  }
  DeviceCode dc;
  try {
    dc = decodeDeviceCode(result.body);
  } catch (const Error& err) {
    throw NewFlowError("device_code request returned invalid JSON: " + err.message());
  }
  // Login opens the complete URI, so with this fallback the browser still reaches the page, where
  // the person types the code by hand.
  if (dc.VerificationURIComplete.empty()) dc.VerificationURIComplete = dc.VerificationURI;
  if (dc.ExpiresIn == 0) dc.ExpiresIn = kDefaultExpiresIn;
  // A negative interval is treated like a missing one: taken as it is, it
  // would make the poll loop hammer the provider without pause.
  if (dc.Interval <= 0) dc.Interval = kDefaultInterval;
  return dc;
}

// Polls at once and waits only after a pending or slow_down answer; every other outcome returns
// the token or throws. With a lifetime of 600 seconds and an interval of 5, that makes about 120
// polls at most.
Token PollForToken(const std::string& issuer, const std::string& clientID, const DeviceCode& dc,
                   const std::string& verifier) {
  const platform::TimePoint deadline = platform::Now() + std::chrono::seconds(dc.ExpiresIn);
  std::chrono::seconds interval(dc.Interval);
  std::map<std::string, std::string> fields{
      {"client_id", clientID}, {"device_code", dc.DeviceCode}, {"grant_type", kDeviceGrant}};
  // Must match the device code request: the verifier belongs here only if its challenge was sent
  // there.
  if (!verifier.empty()) fields["code_verifier"] = verifier;
  const std::string url = endpoint(issuer, "token");
  for (;;) {
    // Tested only here, so a wait that crosses the deadline ends the flow
    // without one more poll.
    if (!(platform::Now() < deadline)) throw NewFlowError("device code expired before approval");
    FormResult result;
    try {
      // A transport failure ends the sign-in at once; the loop does not repeat the request.
      result = postForm(url, fields);
    } catch (const Error& err) {
      throw NewFlowError("device flow token request failed: " + err.message());
    }
    if (result.reply.StatusCode == 200) {
      try {
        return detail::decodeToken(result.body);
      } catch (const Error& err) {
        throw NewFlowError("token response is not JSON: " + err.message());
      }
    }
    // Pending and slow_down answers arrive with an error status, so from here on the error member
    // decides and the status is only reported.
    const TokenErrorBody answer = decodeTokenError(result.body);
    if (answer.error == "slow_down") {
      // The increase lasts for the rest of the flow. Starting from 5, two slow_down answers give
      // waits of 10 and 15 seconds, and a later pending answer waits 15 as well.
      interval += kSlowDownStep;
      pollWait(interval);
      continue;
    }
    if (answer.error == "authorization_pending") {
      pollWait(interval);
      continue;
    }
    if (answer.error == "access_denied" || answer.error == "expired_token") {
      throw NewFlowError("device flow " + answer.error + ": " + answer.description);
    }
    // Replies without a readable error member end here too, such as a 502 with an HTML page, so
    // the status and body are shown as received.
    throw NewFlowError("device flow unexpected response: " +
                       std::to_string(result.reply.StatusCode) + " " + result.body);
  }
}

config::Credentials Login(const std::string& issuer, const std::string& clientID,
                          const std::string& apiURL, const std::string& env, bool openBrowser,
                          platform::Writer& out) {
  // The challenge goes out with the first request and the verifier only with the polls, which
  // proves to the provider that both come from the same program.
  const PKCE pkce = PKCEPair();
  const DeviceCode dc = RequestDeviceCode(issuer, clientID, pkce.challenge);
  // A failed write to the terminal is no reason to abandon the sign-in.
  // Both texts come from the provider: control characters in them are
  // shown, never sent to the terminal.
  out.Write("\nOpen this URL in any browser and enter the code:\n  " +
            util::VisibleControls(dc.VerificationURI, util::LineBreaks::kEscape) +
            "\n  Code: " + util::VisibleControls(dc.UserCode, util::LineBreaks::kEscape) + "\n\n");
  // The parameter hides the function openBrowser in this scope, so the call below goes through
  // openWithBrowser, which also honours a replaced opener.
  if (openBrowser && !isHeadless()) {
    try {
      openWithBrowser(dc.VerificationURIComplete);
    } catch (const Error&) {
      // The URL is already on the screen.
    }
  }
  out.Write("Waiting for approval... (Ctrl-C to cancel)\n");
  const Token token = PollForToken(issuer, clientID, dc, pkce.verifier);

  config::Credentials creds;
  creds.AccessToken = token.AccessToken;
  creds.RefreshToken = token.RefreshToken;
  // The lifetime is counted from the moment the answer has arrived, not from when the provider
  // issued the token.
  creds.ExpiresAt = expiry(token.ExpiresIn);
  creds.Issuer = issuer;
  creds.ClientID = clientID;
  creds.ZindleURL = apiURL;
  creds.Env = env;
  // Saving comes last: a refusal, an expired code or a failed request has thrown before this
  // point, so the earlier credentials are not replaced.
  return config::ReplaceCredentials(env, creds);
}

double expiry(int expiresIn) {
  if (expiresIn == 0) expiresIn = kDefaultTokenLifetime;
  // With 0 the lifetime is 300, so a clock at 1000.25 gives 1300.25. Present-day times are near
  // 1.7e15 microseconds, below 2^53, so the count converts to double exactly and only the division
  // rounds.
  const platform::TimePoint at = platform::Now() + std::chrono::seconds(expiresIn);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  return static_cast<double>(micros) / 1e6;
}

// In an SSH session a browser would start on the remote machine, out of the person's sight.
// ZINDLE_HEADLESS set to "true" does not count, while the SSH variables count with any non-empty
// value.
bool isHeadless() {
  return platform::Getenv("ZINDLE_HEADLESS") == "1" || !platform::Getenv("SSH_TTY").empty() ||
         !platform::Getenv("SSH_CONNECTION").empty();
}

}  // namespace zindle::auth
