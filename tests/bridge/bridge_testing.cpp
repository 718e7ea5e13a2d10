/*
 * Runs bridge sessions in memory against a local HTTP server and gathers what both sides saw. A
 * test registers Answer closures with On or OnPath, then RunBridge feeds text to Serve; requests
 * reaching the server go through Route, which parses the body and runs the matching closure on a
 * server thread. Registered answers and the release flag are therefore shared under one mutex,
 * while calls, methods and paths are derived afresh from the server's own request record. Log
 * capture works separately, by swapping the logf hook for the life of an object.
 */
#include "bridge_testing.h"

#include <thread>
#include <utility>

#include "config/credentials.h"
#include "config/env.h"
#include "platform/stream.h"
#include "util/rawjson.h"

#if defined(__SANITIZE_THREAD__)
// The stand-ins run inside cpp-httplib's prebuilt library, which is not
// instrumented: ThreadSanitizer cannot see the acquire of its function-local
// statics' guards (its regexes) and reports their first use as a race.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace zindle::bridge::testing {

std::string UpstreamCall::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

// The result is spliced in unescaped, so it must already be valid JSON. The id is 1 whatever the
// request carried; a test expecting id 7 on standard output thus also shows that the host's id is
// put back.
Answer JSONResult(std::string rawResult) {
  return [rawResult](const UpstreamCall&, httplib::Response& res) {
    res.status = 200;
    res.set_content(R"({"jsonrpc":"2.0","id":1,"result":)" + rawResult + "}", "application/json");
  };
}

Answer SSEResult(std::string rawResult) {
  return [rawResult](const UpstreamCall&, httplib::Response& res) {
    res.status = 200;
    // A blank line ends an event, and a line feed inside rawResult would cut the data field short,
    // so pass the result on one line.
    res.set_content("event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":" +
                        rawResult + "}\r\n\r\n",
                    "text/event-stream");
  };
}

Answer RPCError(int code, std::string message, std::string rawData) {
  // The message is encoded as a JSON string but rawData goes in as is. With empty rawData the data
  // member is left out: code -32601 and message x give {"code":-32601,"message":"x"}.
  std::string error = "{\"code\":" + std::to_string(code) +
                      ",\"message\":" + util::EncodeString(message) +
                      (rawData.empty() ? "" : ",\"data\":" + rawData) + "}";
  return [error](const UpstreamCall&, httplib::Response& res) {
    res.status = 200;
    res.set_content(R"({"jsonrpc":"2.0","id":1,"error":)" + error + "}", "application/json");
  };
}

Answer Status(int status, std::string body, std::string contentType) {
  return [=](const UpstreamCall&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, contentType);
  };
}

Answer Body(std::string body, std::string contentType) {
  return Status(200, std::move(body), std::move(contentType));
}

Upstream::Upstream(support::PemPair tls, std::size_t threads)
    : server_(support::StandInOptions{threads, std::move(tls)}) {
  auto route = [this](const httplib::Request& req, httplib::Response& res) { Route(req, res); };
  server_.server().Post(".*", route);
  server_.server().Get(".*", route);
  server_.Start();
  // Stopping a server whose loop has not started yet does not stop it, so
  // the loop must be running before a quick test can end.
  for (int i = 0; i < 2000 && !server_.server().is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Upstream::~Upstream() {
  // Wakes handlers blocked in Hang first; otherwise destroying the server could wait out their ten
  // seconds.
  Release();
}

void Upstream::On(const std::string& method, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[method] = std::move(answer);
}

void Upstream::OnPath(const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  pathAnswers_[path] = std::move(answer);
}

Answer Upstream::Hang(Answer then) {
  return [this, then](const UpstreamCall& call, httplib::Response& res) {
    {
      std::unique_lock lock(mu_);
      // Waiting gives up the mutex, so Route and Release can proceed meanwhile. The flag is never
      // reset: once released, later hanging answers pass straight through. A timeout also falls
      // through to the answer.
      released_.wait_for(lock, std::chrono::seconds(10), [this] { return releasedFlag_; });
    }
    then(call, res);
  };
}

void Upstream::Release() {
  std::lock_guard lock(mu_);
  releasedFlag_ = true;
  released_.notify_all();
}

namespace {

// A body that does not scan as an object keeps its text and headers but leaves method and params
// empty.
UpstreamCall Parse(const std::string& body, const httplib::Headers& headers) {
  UpstreamCall call;
  call.body = body;
  call.headers = headers;
  std::vector<util::RawMember> members;
  if (util::ScanObject(body, members)) {
    for (const auto& m : members) {
      if (m.name == "method") util::DecodeString(m.value, call.method);
      if (m.name == "params") call.params = std::string(m.value);
    }
  }
  return call;
}

}  // namespace

void Upstream::Route(const httplib::Request& req, httplib::Response& res) {
  const UpstreamCall call = Parse(req.body, req.headers);
  Answer answer;
  bool closing = false;
  {
    // The answer is copied under the lock and run after it is dropped, since answers may
    // themselves call Release or wait in Hang, and this mutex is not recursive. A path answer wins
    // over a method answer, even for /mcp/v1.
    std::lock_guard lock(mu_);
    if (auto it = pathAnswers_.find(req.path); it != pathAnswers_.end()) {
      answer = it->second;
      closing = true;
    } else if (req.path == "/mcp/v1") {
      if (auto m = answers_.find(call.method); m != answers_.end()) answer = m->second;
    }
  }
  if (!answer) {
    res.status = 500;
    res.set_content("no answer for " + req.path + " " + call.method, "text/plain");
    return;
  }
  answer(call, res);
  if (closing) res.set_header("Connection", "close");
}

std::vector<UpstreamCall> Upstream::calls() const {
  std::vector<UpstreamCall> out;
  for (const auto& r : server_.requests()) {
    if (r.method == "POST" && r.path == "/mcp/v1") out.push_back(Parse(r.body, r.headers));
  }
  return out;
}

std::vector<std::string> Upstream::methods() const {
  std::vector<std::string> out;
  for (const auto& c : calls()) out.push_back(c.method);
  return out;
}

std::vector<std::string> Upstream::paths() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.path);
  return out;
}

std::string RunResult::byID(const std::string& id) const {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    std::vector<util::RawMember> members;
    if (!util::ScanObject(line, members)) continue;
    // Ids are compared as raw JSON text, so 1 does not match "1"; a string id must be passed with
    // its quotes.
    for (const auto& m : members) {
      if (m.name == "id" && m.value == id) found.push_back(line);
    }
  }
  EXPECT_EQ(found.size(), 1u) << "responses with id " << id << " in:\n" << out;
  return found.empty() ? "" : found.front();
}

RunResult RunBridge(const std::string& input, const std::string& env) {
  platform::StringReader in(input);
  platform::StringWriter out;
  RunResult result;
  try {
    Serve(env, in, out);
  } catch (const Error& e) {
    result.error = e.message();
  }
  result.out = out.str();
  std::size_t start = 0;
  while (start < result.out.size()) {
    std::size_t lf = result.out.find('\n', start);
    // An unterminated last line is kept, and a final line feed adds no empty entry: "a\nb" and
    // "a\nb\n" both give a and b.
    if (lf == std::string::npos) lf = result.out.size();
    result.lines.push_back(result.out.substr(start, lf - start));
    start = lf + 1;
  }
  return result;
}

// The old hook is saved before being replaced, so nested captures must end in reverse order. The
// hook holds this object's address and is swapped without a lock, so no other thread may be
// logging at either end of its life.
CapturedLog::CapturedLog() : saved_(logf) {
  logf = [this](std::string_view text) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(text);
  };
}

CapturedLog::~CapturedLog() {
  logf = saved_;
}

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::size_t CapturedLog::count(const std::string& text) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // Counts lines, not occurrences: a line holding the text twice adds one.
  for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// Only the method is encoded; id and params are raw JSON, which lets tests send ids of any type.
// The line feed is included, so requests can be concatenated into one input.
std::string Request(const std::string& id, const std::string& method, const std::string& params) {
  std::string line =
      R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":)" + util::EncodeString(method);
  if (!params.empty()) line += ",\"params\":" + params;
  return line + "}\n";
}

void SaveCredentials(const std::string& zindleURL, const std::string& env,
                     const std::string& activeOrg, const std::string& org) {
  config::Credentials c;
  c.AccessToken = "access-token-1";
  c.RefreshToken = "refresh-token-1";
  c.ExpiresAt = 4102444800;  // 2100
  c.Issuer = config::kProdIssuer;
  c.ClientID = "zindle-cli";
  c.ZindleURL = zindleURL;
  c.Env = env;
  c.OrgID = org;
  c.ActiveOrgID = activeOrg;
  c.Save();
}

std::string StoredURL(const std::string& env) {
  // Missing credentials and an empty stored URL both give an empty string.
  auto c = config::LoadCredentials(env);
  return c ? c->ZindleURL : "";
}

}  // namespace zindle::bridge::testing
