/*
 * Serves a small OAuth sign-in provider for programs without a browser of their own. A program
 * posts a PKCE challenge and gets a device code to poll with and a short user code to show; the
 * owner enters the user code on the approval page; the next poll with the matching verifier then
 * receives tokens. The requests meet in the stored device code, whose status moves from pending to
 * approved or denied, and from approved to used. Wrong user codes are counted in memory under a
 * separate mutex.
 */
#include "zindled/idp/idp.h"

#include <openssl/evp.h>

#include "platform/random.h"
#include "util/strings.h"
#include "zindled/api/routes.h"
#include "zindled/guard/hosts.h"
#include "zindled/store/store.h"
#include "zindled/web/html.h"
#include "zindled/web/owner_gate.h"

namespace zindle::zindled::idp {

namespace {

using api::json;

// Twenty consonants. deviceAuthorization picks from them with % 20 and NormalizeUserCode refuses
// other letters, so a change of length must be made there too.
constexpr const char* kCodeAlphabet = "BCDFGHJKLMNPQRSTVWXZ";

void oauthError(httplib::Response& res, int status, const std::string& error,
                const std::string& description) {
  api::SendJSON(res, status, {{"error", error}, {"error_description", description}});
}

// URL-safe Base64 without '=' padding. Each 3 bytes give 4 characters, and a rest of 1 or 2 bytes
// gives 2 or 3. A 32-byte SHA-256 digest is therefore 10 groups (40 characters) plus 3, the 43
// that deviceAuthorization demands of a challenge.
std::string base64url(const unsigned char* p, std::size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < n; i += 3) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  if (n - i == 1) {
    unsigned v = p[i] << 16;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
  } else if (n - i == 2) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' not followed by two hex digits is kept as it stands instead of failing the form: "a%2Bb+c"
// becomes "a+b c", while "50%" stays "50%".
std::string formDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// The body is split before anything is decoded, so an encoded %26 or %3D inside a value cannot
// start a new field or cut the value short. A field without '=' gets an empty value.
std::map<std::string, std::string> ParseForm(const std::string& body) {
  std::map<std::string, std::string> out;
  for (const std::string& pair : util::Split(body, '&')) {
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string key = formDecode(std::string_view(pair).substr(0, eq));
    std::string value =
        eq == std::string::npos ? "" : formDecode(std::string_view(pair).substr(eq + 1));
    out.emplace(std::move(key), std::move(value));  // the first of repeated fields counts
  }
  return out;
}

// The challenge form of a PKCE verifier: the raw digest bytes are encoded, not their hexadecimal
// text, so that `token` can compare the result directly with the stored challenge.
std::string S256(const std::string& verifier) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(verifier.data(), verifier.size(), md, &n, EVP_sha256(), nullptr);
  return base64url(md, n);
}

// Brings a typed code to the exact form in which it is stored: "bcdf ghjk" becomes "BCDF-GHJK".
// Hyphens, spaces and tabs may stand anywhere. Any other foreign character, or a count other than
// eight letters, gives "", which the callers treat as no code.
std::string NormalizeUserCode(const std::string& typed) {
  std::string letters;
  for (char ch : typed) {
    if (ch == '-' || ch == ' ' || ch == '\t') continue;
    char up = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    if (std::string_view(kCodeAlphabet).find(up) == std::string_view::npos) return "";
    letters += up;
  }
  if (letters.size() != 8) return "";
  return letters.substr(0, 4) + "-" + letters.substr(4);
}

Provider::Provider(api::Service& service, Options options)
    : service_(service), opt_(std::move(options)) {
  // With an interval of zero or less the pace check in `token` could never find a first early
  // poll.
  if (opt_.interval < 1) opt_.interval = 1;
}

// The URLs handed out repeat the host and port by which the client reached the service, so they
// work from where it stands. A Host that hostAllowed refuses is not echoed; the configured issuer
// is used instead.
std::string Provider::issuerFor(const httplib::Request& req) const {
  if (hostAllowed(req) && req.has_header("Host")) {
    return "http://" + req.get_header_value("Host") + "/realms/" + opt_.realm;
  }
  return opt_.publicIssuer;
}

// Pages a browser shows answer only under a loopback host name, so a
// web page elsewhere cannot reach them through DNS rebinding.
// A Host that is not exactly a name with an optional port (such as
// "localhost:1@evil.example") is never allowed, so it never reaches an
// issuer URL.
bool Provider::hostAllowed(const httplib::Request& req) const {
  std::string host = req.get_header_value("Host");
  auto parsed = guard::HostName(host);
  if (!parsed) return false;
  const std::string& name = *parsed;
  // The parsed name has no port, so loopback is accepted on any port.
  if (name == "localhost" || name == "127.0.0.1" || name == "[::1]") return true;
  if (!opt_.publicIssuer.empty()) {
    std::string pub = opt_.publicIssuer;
    std::size_t start = pub.find("://");
    if (start != std::string::npos) {
      std::string authority = pub.substr(start + 3);
      authority = authority.substr(0, authority.find('/'));
      if (util::ToLower(authority) == util::ToLower(host)) return true;
    }
  }
  return false;
}

// Wrong codes are counted per client, so one client's guesses never lock
// out another's approvals.
bool Provider::tooManyAttempts(const std::string& client) {
  std::lock_guard<std::mutex> lock(attemptsMu_);
  // A sliding window of one minute. Times are appended in order, so the oldest are in front and
  // trimming can stop at the first recent one. After 20 failures within a minute, the client is
  // let in again once the oldest is over a minute old and 19 remain. Clients with no times left
  // are dropped from the table.
  auto now = std::chrono::steady_clock::now();
  for (auto it = failures_.begin(); it != failures_.end();) {
    auto& times = it->second;
    while (!times.empty() && now - times.front() > std::chrono::minutes(1)) times.pop_front();
    it = times.empty() ? failures_.erase(it) : std::next(it);
  }
  auto it = failures_.find(client);
  return it != failures_.end() && it->second.size() >= 20;
}

void Provider::failedAttempt(const std::string& client) {
  std::lock_guard<std::mutex> lock(attemptsMu_);
  // The table is held to 1024 clients. An entry is removed only when a new client needs the place;
  // a known client just gains another time.
  if (failures_.size() >= 1024 && failures_.find(client) == failures_.end()) {
    failures_.erase(failures_.begin());
  }
  failures_[client].push_back(std::chrono::steady_clock::now());
}

// The owner: a session, the secret as a bearer token, or the secret typed
// into the page's form (which then opens a session for the browser).
bool Provider::isOwner(const httplib::Request& req, const std::map<std::string, std::string>& form,
                       httplib::Response& res) {
  // Without owner sessions configured nobody counts as the owner, so `decide` approves nothing.
  if (!opt_.owner) return false;
  if (web::IsOwner(*opt_.owner, req)) return true;
  auto it = form.find("secret");
  if (it != form.end() && opt_.owner->IsSecret(it->second)) {
    web::OpenSession(*opt_.owner, res);
    return true;
  }
  return false;
}

// The handlers capture `this`, so the Provider must stay alive and in place for as long as the
// server may call them. The endpoint paths announced in the discovery document repeat the ones
// registered below and must change together with them.
void Provider::Mount(server::Server& server) {
  std::string base = "/realms/" + opt_.realm;
  server.Get(base + "/.well-known/openid-configuration", [this](const httplib::Request& req,
                                                                httplib::Response& res) {
    std::string issuer = issuerFor(req);
    api::SendJSON(
        res, 200,
        {{"issuer", issuer},
         {"device_authorization_endpoint", issuer + "/protocol/openid-connect/auth/device"},
         {"token_endpoint", issuer + "/protocol/openid-connect/token"},
         {"grant_types_supported",
          {"urn:ietf:params:oauth:grant-type:device_code", "refresh_token"}},
         {"code_challenge_methods_supported", {"S256"}}});
  });
  server.Post(base + "/protocol/openid-connect/auth/device",
              [this](const httplib::Request& req, httplib::Response& res) {
                api::Guard(res, [&] { deviceAuthorization(req, res); });
              });
  server.Post(base + "/protocol/openid-connect/token",
              [this](const httplib::Request& req, httplib::Response& res) {
                api::Guard(res, [&] { token(req, res); });
              });
  server.Get(base + "/device", [this](const httplib::Request& req, httplib::Response& res) {
    api::Guard(res, [&] { page(req, res); });
  });
  server.Post(base + "/device", [this](const httplib::Request& req, httplib::Response& res) {
    api::Guard(res, [&] { decide(req, res); });
  });
}

// Starts a sign-in. The checks come before any code is made or stored. Fields are read with
// operator[], so an absent one is an empty text and is judged like a wrong value.
void Provider::deviceAuthorization(const httplib::Request& req, httplib::Response& res) {
  auto form = ParseForm(req.body);
  if (form["client_id"] != service_.config().clientID) {
    oauthError(res, 401, "invalid_client", "Unknown client.");
    return;
  }
  std::string challenge = form["code_challenge"];
  std::string method = form["code_challenge_method"];
  if (challenge.empty()) {
    oauthError(res, 400, "invalid_request", "PKCE is required: send an S256 code_challenge.");
    return;
  }
  if (method != "S256") {
    oauthError(res, 400, "invalid_request", "Only the S256 code challenge method is supported.");
    return;
  }
  // A challenge of another length could never equal what S256 returns, so it is refused now and
  // not after the owner has approved.
  if (challenge.size() != 43) {
    oauthError(res, 400, "invalid_request",
               "The code challenge is not an S256 challenge (43 characters).");
    return;
  }
  // The plain device code goes only into the answer. The store gets its hash, by which `token`
  // finds the entry again.
  std::string deviceCode = store::NewSecret("zdc_");
  std::string random = platform::SecureRandomBytes(8);
  std::string letters;
  // The cast keeps the index from going negative. A byte of 43 gives 43 % 20 = 3, the letter 'F'.
  for (char b : random) letters += kCodeAlphabet[static_cast<unsigned char>(b) % 20];
  std::string userCode = letters.substr(0, 4) + "-" + letters.substr(4);
  store::DeviceCode d;
  d.deviceHash = store::Sha256Hex(deviceCode);
  d.userCode = userCode;
  d.clientID = form["client_id"];
  d.challenge = challenge;
  // With autoApprove the code starts out approved and already carries the owner's id, so the first
  // poll can yield tokens. Otherwise the user stays empty until `decide` fills it in.
  d.status = opt_.autoApprove ? "approved" : "pending";
  d.userID = opt_.autoApprove ? service_.owner().id : "";
  d.expiresUnix = store::NowUnix() + opt_.codeLifetime;
  d.interval = opt_.interval;
  // Zero means not polled yet; `token` then skips the pace check.
  d.lastPollUnix = 0;
  // Codes are purged as they expire (kept a while longer, so a late poll
  // still hears "expired"), and only so many may wait at once: sign-ins
  // need no credentials, so nothing else bounds what they store.
  bool full = service_.store().Write([&](store::Conn& c) {
    double now = store::NowUnix();
    store::PurgeDeviceCodes(c, now - opt_.codeLifetime);
    // Counting and inserting share one Write, so two requests at once cannot both take the last
    // place.
    if (store::CountLiveDeviceCodes(c, now) >= opt_.maxWaitingCodes) return true;
    store::InsertDeviceCode(c, d);
    return false;
  });
  if (full) {
    res.set_header("Retry-After", "60");
    oauthError(res, 429, "slow_down", "Too many sign-ins are waiting; try again in a minute.");
    return;
  }
  std::string issuer = issuerFor(req);
  api::SendJSON(res, 200,
                {{"device_code", deviceCode},
                 {"user_code", userCode},
                 {"verification_uri", issuer + "/device"},
                 {"verification_uri_complete", issuer + "/device?user_code=" + userCode},
                 {"expires_in", opt_.codeLifetime},
                 {"interval", opt_.interval}});
}

// Answers both grants: a refresh token is passed to the service, a device code is judged against
// its stored entry. The client is checked first for either.
void Provider::token(const httplib::Request& req, httplib::Response& res) {
  auto form = ParseForm(req.body);
  std::string clientID = form["client_id"];
  if (clientID != service_.config().clientID) {
    oauthError(res, 401, "invalid_client", "Unknown client.");
    return;
  }
  std::string grant = form["grant_type"];
  if (grant == "refresh_token") {
    auto tokens = service_.RefreshTokens(form["refresh_token"], clientID);
    if (!tokens) {
      oauthError(res, 400, "invalid_grant",
                 "The refresh token is not valid (expired, used or revoked).");
      return;
    }
    api::SendJSON(res, 200, *tokens);
    return;
  }
  if (grant != "urn:ietf:params:oauth:grant-type:device_code") {
    oauthError(res, 400, "unsupported_grant_type", "Use the device code or refresh token grant.");
    return;
  }
  std::string hash = store::Sha256Hex(form["device_code"]);
  double now = store::NowUnix();
  // Checked and marked used in one transaction, so a code yields tokens once.
  std::string outcome;
  // The transaction only records an outcome and a user; the answer is worded and sent after it has
  // ended.
  std::string userID;
  service_.store().Write([&](store::Conn& c) {
    auto d = store::DeviceByHash(c, hash);
    // A code that belongs to another client gets the same answer as an unknown one.
    if (!d || d->clientID != clientID) {
      outcome = "invalid_grant";
      return;
    }
    // Expiry is tested before the status, so an approved code that was not redeemed in time is
    // refused as well.
    if (d->expiresUnix <= now) {
      outcome = "expired_token";
      return;
    }
    if (d->status == "denied") {
      outcome = "access_denied";
      return;
    }
    if (d->status == "used") {
      outcome = "invalid_grant";
      return;
    }
    if (d->status == "pending") {
      // Polls faster than the interval (with a little slack for the
      // network) are told to slow down; the interval then grows.
      if (d->lastPollUnix > 0 && now - d->lastPollUnix < d->interval * 0.8) {
        // With an interval of 5 seconds, a poll 3 seconds after the last is under the limit of 4.
        // The stored interval becomes 10, so the next poll must wait at least 8 seconds, counted
        // from this early one.
        store::SetDevicePoll(c, hash, now, d->interval + 5);
        outcome = "slow_down";
      } else {
        store::SetDevicePoll(c, hash, now, d->interval);
        outcome = "authorization_pending";
      }
      return;
    }
    // A wrong verifier leaves the code approved and unused, so the program that holds the right
    // one can still redeem it before it expires.
    if (d->challenge.empty() || S256(form["code_verifier"]) != d->challenge) {
      outcome = "invalid_grant_pkce";
      return;
    }
    // Marked used before any token exists. Should IssueTokens fail afterwards, the code is spent
    // and the sign-in has to start again.
    store::SetDeviceStatus(c, hash, "used", d->userID);
    userID = d->userID;
    outcome = "ok";
  });
  if (outcome == "ok") {
    api::SendJSON(res, 200, service_.IssueTokens(userID, clientID));
  } else if (outcome == "authorization_pending") {
    oauthError(res, 400, outcome, "The sign-in has not been approved yet.");
  } else if (outcome == "slow_down") {
    oauthError(res, 400, outcome, "Polling too fast; wait longer between polls.");
  } else if (outcome == "expired_token") {
    oauthError(res, 400, outcome, "The device code expired; start the sign-in again.");
  } else if (outcome == "access_denied") {
    oauthError(res, 400, outcome, "The sign-in was denied on the approval page.");
  } else if (outcome == "invalid_grant_pkce") {
    // The inner outcome name only selects this description; the client sees the standard
    // "invalid_grant".
    oauthError(res, 400, "invalid_grant", "The PKCE code verifier does not match the challenge.");
  } else {
    oauthError(res, 400, "invalid_grant", "Unknown or already used device code.");
  }
}

// Shows the approval form and changes no device code; the decision is taken by the POST to
// `decide`.
void Provider::page(const httplib::Request& req, httplib::Response& res) {
  if (!hostAllowed(req)) {
    api::SendJSON(res, 421, {{"detail", "Open this page through localhost or 127.0.0.1."}});
    return;
  }
  // Set before the link sign-in below, which may answer by itself. Together the headers keep the
  // page out of frames and caches, and the policy allows no scripts and lets the form post to this
  // origin only.
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Cache-Control", "no-store");
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
  if (opt_.owner && web::SignInFromLink(*opt_.owner, req, res)) return;
  // Text in the link that is not a well-formed code becomes empty, so the field is shown blank.
  std::string code = NormalizeUserCode(req.get_param_value("user_code"));
  bool owner = opt_.owner && web::IsOwner(*opt_.owner, req);
  // Without a session the page asks for the owner's secret beside the code.
  std::string secretField =
      owner ? ""
            : "<p>Only the owner of this Zindle approves sign-ins. Paste the secret from the "
              "file <code>owner-secret</code> in zindled's data folder (readable by you alone), "
              "or open this page through the dashboard link zindled printed.</p>"
              "<label for=\"secret\">Owner's secret</label> "
              "<input id=\"secret\" name=\"secret\" type=\"password\" autocomplete=\"off\"> ";
  // The form's action is relative, so it posts back to the same realm path under whichever host
  // the browser used.
  std::string body =
      "<p>A program asks to sign in to your local Zindle as <b>" +
      web::Escape(service_.owner().email) +
      "</b>. Approve only if you started <code>zindle login</code> yourself and the code "
      "matches the one it printed.</p>"
      "<form method=\"post\" action=\"device\">" +
      secretField +
      "<label for=\"user_code\">Code</label> "
      "<input id=\"user_code\" name=\"user_code\" autocomplete=\"off\" autofocus "
      "placeholder=\"BCDF-GHJK\" value=\"" +
      web::Escape(code) +
      "\"> "
      "<button id=\"approve\" type=\"submit\" name=\"action\" value=\"approve\">Approve</button> "
      "<button id=\"deny\" type=\"submit\" name=\"action\" value=\"deny\">Deny</button>"
      "</form>";
  res.set_content(web::Page("Sign in to Zindle", body), "text/html; charset=utf-8");
}

// Takes the owner's decision. Host, origin, ownership and the attempt limit are checked in that
// order before the code is looked up, so someone who is not the owner learns nothing about which
// codes exist.
void Provider::decide(const httplib::Request& req, httplib::Response& res) {
  if (!hostAllowed(req)) {
    api::SendJSON(res, 421, {{"detail", "Open this page through localhost or 127.0.0.1."}});
    return;
  }
  // A form sent by a page of another origin is refused.
  if (req.has_header("Origin")) {
    std::string origin = req.get_header_value("Origin");
    if (origin != "http://" + req.get_header_value("Host")) {
      api::SendJSON(res, 403, {{"detail", "Cross-site approval refused."}});
      return;
    }
  }
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Cache-Control", "no-store");
  auto form = ParseForm(req.body);
  if (!isOwner(req, form, res)) {
    res.status = 401;
    res.set_content(
        web::Page("Owner's secret needed",
                  "<p id=\"result\">Only the owner approves sign-ins: the owner's secret "
                  "(the file <code>owner-secret</code> in zindled's data folder) is missing or "
                  "wrong. <a href=\"device\">Try again</a>.</p>"),
        "text/html; charset=utf-8");
    return;
  }
  // The client whose wrong codes are counted: its session, or the secret's
  // holder for requests that carry the secret itself.
  std::string client = guard::CookieValue(req.get_header_value("Cookie"), guard::kSessionCookie);
  if (client.empty()) client = "secret";
  // While the limit holds, a correct code is refused too, so guessing on brings no answer.
  if (tooManyAttempts(client)) {
    res.status = 429;
    res.set_content(web::Page("Too many attempts", "<p>Too many wrong codes. Wait a minute.</p>"),
                    "text/html; charset=utf-8");
    return;
  }
  std::string code = NormalizeUserCode(form["user_code"]);
  std::string action = form["action"];
  double now = store::NowUnix();
  std::string result;
  service_.store().Write([&](store::Conn& c) {
    // Lookup and change share one Write and demand the pending status, so of two decisions on a
    // code one takes effect and the other finds it unknown. Expired and malformed codes end the
    // same way.
    auto d = code.empty() ? std::nullopt : store::DeviceByUserCode(c, code);
    if (!d || d->expiresUnix <= now || d->status != "pending") {
      result = "unknown";
      return;
    }
    if (action == "deny") {
      store::SetDeviceStatus(c, d->deviceHash, "denied", "");
      result = "denied";
    } else {
      // The owner's id stored here is the user for whom `token` later issues tokens.
      store::SetDeviceStatus(c, d->deviceHash, "approved", service_.owner().id);
      result = "approved";
    }
  });
  if (result == "unknown") {
    // Only a code that was not accepted counts as a failure; a success does not clear earlier
    // ones, which simply age out.
    failedAttempt(client);
    res.status = 400;
    res.set_content(
        web::Page("Code not accepted",
                  "<p id=\"result\">That code is unknown, expired or already used. "
                  "Check the code in your terminal and <a href=\"device\">try again</a>.</p>"),
        "text/html; charset=utf-8");
    return;
  }
  std::string text = result == "approved"
                         ? "Approved. Return to your terminal: zindle finishes signing in."
                         : "Denied. The program that asked will not be signed in.";
  res.set_content(web::Page(result == "approved" ? "Signed in" : "Sign-in denied",
                            "<p id=\"result\">" + text + "</p>"),
                  "text/html; charset=utf-8");
}

}  // namespace zindle::zindled::idp
