/*
 * Sends single JSON-RPC calls to the service and answers the host's initialize locally. A call is
 * wrapped by envelopeOf and posted by callEnvelope, which resolves the URL and builds the headers
 * anew each time, so a changed URL or token applies to the next call. initialize stores the host's
 * identity first and then runs handshake, which reads it back. That identity and the handshake
 * counters are guarded by stateMu, credential loading by credMu. stateMu is released before any
 * request, because building the headers locks it again.
 */
#include "bridge/session.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "api/api.h"
#include "auth/refresh.h"
#include "bridge/recovery.h"
#include "config/credentials.h"
#include "config/env.h"
#include "platform/fs.h"
#include "util/rawjson.h"
#include "util/strings.h"

namespace zindle::bridge {

namespace {

constexpr const char* kVersion = ZINDLE_VERSION;
constexpr const char* kLocalURL = config::kLocalAPIURL;
// initialize waits for the handshake before it answers the host, so this limit is kept well below
// the default for relayed calls.
constexpr std::chrono::seconds kHandshakeDeadline{15};
constexpr std::chrono::seconds kDefaultReadTimeout{120};

// A deadline for the HTTP client, which counts whole milliseconds and takes
// zero as "none": rounded up, never below one millisecond.
std::chrono::milliseconds ToMillis(std::chrono::nanoseconds d) {
  // Rounding up turns 1.2 ms into 2 ms and 1 ns into 1 ms; the maximum then matters for zero or
  // negative input.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d);
  return std::max(ms, std::chrono::milliseconds(1));
}

std::optional<config::Credentials> loadCredentials(const std::string& env) {
  try {
    return config::LoadCredentials(env);
  } catch (const Error&) {
    // An unreadable file or no home folder: the same as no sign-in here.
    return std::nullopt;
  }
}

// The string members of an object, by name; a member that is not a string
// fails the whole decode.
bool decodeStrings(std::string_view json,
                   const std::vector<std::pair<std::string_view, std::string*>>& fields) {
  std::vector<util::RawMember> members;
  if (!util::ScanObject(json, members)) return false;
  for (const auto& m : members) {
    for (const auto& [name, target] : fields) {
      // Unknown names are skipped, and null leaves the target as it was. Targets filled before a
      // later member fails keep their new values, so callers clear them when this returns false.
      if (m.name != name || m.value == "null") continue;
      if (!util::DecodeString(m.value, *target)) return false;
    }
  }
  return true;
}

}  // namespace

std::string resolveURL(Bridge& b) {
  std::string pinned = platform::Getenv("ZINDLE_URL");
  if (!pinned.empty()) return pinned;
  // Credentials without a URL count the same as no credentials, and the local address is used.
  if (auto creds = loadCredentials(b.env); creds && !creds->ZindleURL.empty()) {
    return creds->ZindleURL;
  }
  return kLocalURL;
}

std::string userAgent(Bridge& b) {
  std::lock_guard lock(b.stateMu);
  // A version without a name is ignored and the CLI's own identity is sent.
  if (!b.hostName.empty() && !b.hostVersion.empty()) return b.hostName + "/" + b.hostVersion;
  if (!b.hostName.empty()) return b.hostName;
  return std::string("zindle-cli/") + kVersion;
}

http::Headers headers(Bridge& b) {
  http::Headers h;
  h.Add("Content-Type", "application/json");
  h.Add("Accept", "application/json, text/event-stream");
  h.Add("User-Agent", userAgent(b));
  h.Add("X-Zindle-Client", api::ClientHeader("mcp-bridge"));

  std::string key = platform::Getenv("ZINDLE_API_KEY");
  // The older variables are read only when ZINDLE_API_KEY is empty, and the first one wins if both
  // are set.
  if (key.empty()) {
    key = platform::Getenv("VODOD_API_KEY");
    if (key.empty()) key = platform::Getenv("WEXA_API_KEY");
    if (!key.empty()) {
      bool warn = false;
      {
        // Testing and setting the flag under one lock lets a single thread log the warning when
        // several build headers at once.
        std::lock_guard lock(b.stateMu);
        warn = !b.legacyKeyWarned;
        b.legacyKeyWarned = true;
      }
      if (warn) {
        logf(
            "using a deprecated API key variable (VODOD_API_KEY / WEXA_API_KEY); switch to "
            "ZINDLE_API_KEY");
      }
    }
  }
  if (!key.empty()) {
    // An API key ends the search: stored credentials are neither read nor refreshed, and no
    // X-Organization-ID is sent.
    h.Add("X-API-Key", key);
    return h;
  }

  std::optional<config::Credentials> creds;
  std::string failure;
  {
    // saveURL takes the same mutex, so within this process loading or refreshing the credentials
    // does not overlap with a switch of the stored URL. The failure text is kept and logged after
    // the lock is released.
    std::lock_guard lock(b.credMu);
    try {
      creds = auth::ValidCredentials(b.env, false);
    } catch (const Error& e) {
      failure = e.message();
    }
  }
  if (!failure.empty()) {
    logf("auth unavailable, proceeding unauthenticated: " + failure);
    return h;
  }
  if (creds) {
    h.Add("Authorization", "Bearer " + creds->AccessToken);
    if (!creds->ActiveOrgID.empty()) h.Add("X-Organization-ID", creds->ActiveOrgID);
  }
  return h;
}

std::chrono::nanoseconds readTimeout() {
  std::string text = platform::Getenv("ZINDLE_HTTP_TIMEOUT");
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus sign, so one is removed first; "++5" still
  // fails and gives the default.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double seconds = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // The end pointer must reach the end of the text, which rejects "30s". The finite test is needed
  // because from_chars also parses "inf" and "nan".
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
      !std::isfinite(seconds) || seconds <= 0) {
    return kDefaultReadTimeout;
  }
  // Beyond a year a deadline means "wait": capped so the count cannot
  // overflow.
  constexpr double kMaxSeconds = 365.0 * 24 * 3600;
  // "0.5" gives 500,000,000 ns. The cap of 31,536,000 seconds is about 3.2e16 ns, well inside the
  // 64-bit range of roughly 9.2e18.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds) * 1e9));
}

// For "data: 1\n\ndata: 2\n" the result is "2". Data lines are not joined, so the message is
// expected whole on the last one.
std::string lastSSEData(std::string_view body) {
  std::string_view last;
  std::size_t pos = 0;
  // A body without a final newline still has its last line read, since `lf` is then set to the
  // end. `pos` becomes `lf` + 1 each time, which passes the size and ends the loop.
  while (pos <= body.size()) {
    std::size_t lf = body.find('\n', pos);
    if (lf == std::string_view::npos) lf = body.size();
    std::string_view piece = body.substr(pos, lf - pos);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (util::StartsWith(piece, "data:")) last = util::TrimUnicodeSpace(piece.substr(5));
    pos = lf + 1;
  }
  return std::string(last);
}

bool isTimeout(const Error& err) {
  return http::IsTimeout(err);
}

// The id can be the same in each envelope, since every POST carries one call and its answer
// returns on that same exchange.
std::string envelopeHead(std::string_view method) {
  std::string head = R"({"id":1,"jsonrpc":"2.0","method":)";
  head += jsonString(method);
  head += ",\"params\":";
  return head;
}

std::string envelopeOf(std::string_view method, std::string_view params) {
  if (params.empty() || params == "null") {
    return R"({"id":1,"jsonrpc":"2.0","method":)" + jsonString(method) + "}";
  }
  std::string envelope = envelopeHead(method);
  envelope.reserve(envelope.size() + params.size() + 1);
  // The params are inserted as raw text, so they must already be valid JSON.
  envelope += params;
  envelope += '}';
  return envelope;
}

std::string call(Bridge& b, std::string_view method, std::string_view params,
                 std::chrono::nanoseconds deadline) {
  std::string envelope = envelopeOf(method, params);
  return callEnvelope(b, envelope, deadline);
}

std::string callEnvelope(Bridge& b, std::string& envelope, std::chrono::nanoseconds deadline) {
  http::Request request;
  request.method = "POST";
  // The base is resolved once and kept, so the error below reports the URL really used.
  // recoverResidency compares it with the stored one to see whether another call has switched
  // meanwhile.
  std::string base = http::TrimTrailingSlashes(resolveURL(b));
  request.url = base + "/mcp/v1";
  request.headers = headers(b);
  request.body = std::move(envelope);
  request.timeout = ToMillis(deadline);
  // Handed back however the request ends.
  struct GiveBack {
    std::optional<std::string>& from;
    std::string& to;
    ~GiveBack() {
      if (from) to = std::move(*from);
    }
  } giveBack{request.body, envelope};
  http::Response response = b.httpClient.Do(request);

  if (response.status < 200 || response.status > 299) {
    // The text copies the body before the next statement moves it into the error detail; the order
    // matters.
    std::string text = "HTTP " + std::to_string(response.status) + ": " + response.body;
    throw Error(std::move(text), std::make_shared<upstreamError>(
                                     response.status, std::move(response.body), std::move(base)));
  }
  // Matching the prefix accepts a header with parameters, such as "text/event-stream;
  // charset=utf-8".
  if (util::StartsWith(response.headers.Get("Content-Type"), "text/event-stream")) {
    response.body = lastSSEData(response.body);
  }
  // Raw members of the answer (the result, error data) are relayed as
  // they are, so bytes that are not UTF-8 would reach the host as a line
  // that is not JSON.
  if (!util::IsValidUTF8(response.body)) {
    throw Error("the answer is not valid UTF-8").Wrap("upstream returned invalid JSON");
  }
  message answer;
  std::string why;
  std::string_view result;
  // `result` is a view into `response.body`, so the body must not change until the offset has been
  // taken from it.
  if (!decodeMessage(response.body, answer, &why, &result)) {
    throw Error(std::move(why)).Wrap("upstream returned invalid JSON");
  }
  if (answer.error) throw AsError(std::move(*answer.error));
  if (result.empty()) return "{}";
  // The result is cut out of the body in place: a large answer is neither
  // copied into new memory nor held twice.
  std::string& body = response.body;
  // In {"id":1,"result":{"a":2}} the result starts at offset 17 and is 7 long. Cutting to 24 drops
  // the closing brace, and erasing the first 17 leaves {"a":2}.
  const auto offset = static_cast<std::size_t>(result.data() - body.data());
  body.resize(offset + result.size());
  body.erase(0, offset);
  // `body` is a reference, so without the move the return would copy the string.
  return std::move(body);
}

std::string initialize(Bridge& b, std::string_view params) {
  std::string protocolVersion;
  std::string clientInfo;
  std::string name;
  std::string version;
  {
    std::vector<util::RawMember> members;
    bool ok = util::ScanObject(params, members);
    for (const auto& m : members) {
      if (!ok) break;
      if (m.name == "protocolVersion" && m.value != "null") {
        ok = util::DecodeString(m.value, protocolVersion);
      } else if (m.name == "clientInfo" && m.value != "null") {
        ok = decodeStrings(m.value, {{"name", &name}, {"version", &version}});
      }
    }
    // One bad member discards all three values, so the host is treated as unnamed and gets the
    // default version.
    if (!ok) protocolVersion = name = version = "";
  }
  {
    std::lock_guard lock(b.stateMu);
    b.hostName = std::string(util::TrimUnicodeSpace(name));
    b.hostVersion = version;
  }
  // A listed version is echoed, so "2025-03-26" is answered with itself; an unknown or missing one
  // gets "2025-11-25".
  std::string_view answered = protocolVersions.front();
  for (std::string_view v : protocolVersions) {
    if (v == protocolVersion) answered = v;
  }
  const std::string instructions = handshake(b, answered);

  // The result list holds only views of these strings, so each needs a named variable that lives
  // until sortedObject returns.
  const std::string answeredJSON = jsonString(answered);
  const std::string capabilities = sortedObject(
      {{"tools", "{}"}, {"prompts", "{}"}, {"resources", "{}"}, {"completions", "{}"}});
  const std::string serverInfo =
      sortedObject({{"name", jsonString("zindle")}, {"version", jsonString(kVersion)}});
  const std::string instructionsJSON = jsonString(instructions);
  std::vector<std::pair<std::string, std::string_view>> result = {{"protocolVersion", answeredJSON},
                                                                  {"capabilities", capabilities},
                                                                  {"serverInfo", serverInfo}};
  if (!instructions.empty()) result.emplace_back("instructions", instructionsJSON);
  return sortedObject(std::move(result));
}

std::string handshake(Bridge& b, std::string_view version) {
  std::string name;
  std::string hostVersion;
  {
    std::lock_guard lock(b.stateMu);
    // The attempt is counted before the call is made, so simultaneous callers share the limit of
    // three. After three failures later callers get an empty string at once.
    if (b.handshakeDone || b.handshakeAttempts >= 3) return "";
    ++b.handshakeAttempts;
    name = b.hostName;
    hostVersion = b.hostVersion;
  }
  if (name.empty()) {
    name = "zindle-cli";
    hostVersion = kVersion;
  }
  // The relay functions pass an empty version and get the newest; initialize passes the one it
  // negotiated.
  const std::string_view protocolVersion = version.empty() ? protocolVersions.front() : version;

  // Discovery may save another URL, and running it before the call lets the registration go there.
  ensureHomeCell(b);

  const std::string params = sortedObject({
      {"capabilities", "{}"},
      {"clientInfo",
       sortedObject({{"name", jsonString(name)}, {"version", jsonString(hostVersion)}})},
      {"protocolVersion", jsonString(protocolVersion)},
  });
  std::string result;
  try {
    result = call(b, "initialize", params, kHandshakeDeadline);
  } catch (const Error& e) {
    logf("upstream initialize failed (" + e.message() + "); continuing without registration");
    // `handshakeDone` stays false, so the next relayed request tries again while attempts remain.
    return "";
  }
  {
    std::lock_guard lock(b.stateMu);
    b.handshakeDone = true;
  }
  std::string instructions;
  // Instructions that are not a string are dropped, but the handshake still counts as done.
  if (!decodeStrings(result, {{"instructions", &instructions}})) instructions.clear();
  return instructions;
}

}  // namespace zindle::bridge
