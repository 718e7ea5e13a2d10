#include "api/api.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "api/retarget.h"
#include "auth/refresh.h"
#include "platform/buildinfo.h"
#include "residency/residency.h"
#include "util/rawjson.h"

namespace zindle::api {

std::string CommandLabel;
std::function<void(const std::string&)> Notify = [](const std::string&) {};

namespace {

using nlohmann::json;

// Error bodies of streamed requests are kept only up to this size: a
// failure text never needs more, and a misbehaving server cannot make the
// program hold an unbounded body.
constexpr std::size_t kErrorBodyLimit = 65536;

// The one client of the pipeline: redirects are never followed and each
// call sets its own deadline.
http::Client& client() {
  static http::Client c;
  return c;
}

const json& emptyArray() {
  static const json v = json::array();
  return v;
}

const json& emptyObject() {
  static const json v = json::object();
  return v;
}

const json* member(const json& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

bool sendsBody(const std::string& method) {
  return method != "GET" && method != "DELETE";
}

std::string urlFor(const config::Credentials& creds, const std::string& path) {
  return http::TrimTrailingSlashes(creds.ZindleURL) + path;
}

// The text for a failure of this machine (out of descriptors, memory or
// threads), which says so rather than blaming the service or its URL.
std::string localFailure(const config::Credentials& creds, const Error& err) {
  return "Cannot send the request to " + creds.ZindleURL + " (" + err.message() +
         "): the failure is on this machine, not at the service.";
}

// The error for a failed exchange: a request that could not be built keeps
// its own text (exit 1), a failure of this machine says so (exit 1), and
// everything else is the network's fault (exit 4).
Error unreachable(const config::Credentials& creds, const Error& err) {
  const auto kind = http::KindOf(err);
  if (kind == http::TransportError::Kind::kInvalidRequest) return err;
  if (kind == http::TransportError::Kind::kLocal) {
    return exits::New(localFailure(creds, err), exits::kFailure);
  }
  return exits::New("Cannot reach " + creds.ZindleURL + " (" + err.message() + ").",
                    exits::kUnreachable);
}

Response request(config::Credentials& creds, const std::string& method, const std::string& path,
                 const std::optional<json>& body, Duration timeout, bool repeated) {
  Response resp = doRequest(creds, method, path, body, timeout);
  const auto refusal = residency::ParseRefusal(resp.Status, resp.Body);
  if (!refusal) return resp;
  retarget(creds, *refusal, repeated);
  return request(creds, method, path, body, timeout, true);
}

// Receives the answer of `StreamTo`: a 200 body goes to the writer chunk by
// chunk; any other body is kept up to the limit for the failure text.
class StreamSink : public http::Sink {
 public:
  explicit StreamSink(platform::Writer& out) : out_(out) {}

  http::SinkAction OnHead(int status, const http::Headers& headers) override {
    sawHead_ = true;
    status_ = status;
    headers_ = headers;
    return http::SinkAction::kContinue;
  }

  http::SinkAction OnChunk(std::string_view chunk) override {
    if (status_ == 200) {
      errno = 0;
      if (!out_.Write(chunk)) throw writeFailure(errno);
      written_ += chunk.size();
      return http::SinkAction::kContinue;
    }
    const std::size_t room = kErrorBodyLimit - errorBody_.size();
    errorBody_.append(chunk.substr(0, room));
    return errorBody_.size() >= kErrorBodyLimit ? http::SinkAction::kStop
                                                : http::SinkAction::kContinue;
  }

  // The error for a writer that returned false, with the system's reason
  // when the failed write left one.
  Error writeFailure(int err) const {
    const std::string what = out_.Fd() == 1 ? "write standard output" : "write the output";
    return Error(what + ": " + (err != 0 ? std::strerror(err) : "the writer failed"));
  }

  bool sawHead() const { return sawHead_; }
  int status() const { return status_; }
  std::uint64_t written() const { return written_; }
  Response errorResponse() const { return Response{status_, errorBody_, headers_}; }

 private:
  platform::Writer& out_;
  bool sawHead_ = false;
  int status_ = 0;
  http::Headers headers_;
  std::string errorBody_;
  std::uint64_t written_ = 0;
};

}  // namespace

json Response::JSON() const {
  // The whole body is one value: text after it (a second object, a cut-off
  // retry) means the answer is not what the service meant to send.
  std::string why;
  if (!util::IsValidJSON(Body, &why)) throw Error("invalid JSON in the answer: " + why);
  json doc = json::parse(Body, nullptr, /*allow_exceptions=*/false);
  // The scanner accepts invalid UTF-8 inside strings; the DOM does not.
  if (doc.is_discarded()) throw Error("invalid JSON in the answer: malformed text");
  return doc;
}

std::string getString(const json& doc, std::string_view key) {
  const json* v = member(doc, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool getBool(const json& doc, std::string_view key) {
  const json* v = member(doc, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::int64_t getInt(const json& doc, std::string_view key) {
  const json* v = member(doc, key);
  if (v == nullptr) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(u)
               : 0;
  }
  return 0;
}

double getDouble(const json& doc, std::string_view key) {
  const json* v = member(doc, key);
  return v != nullptr && v->is_number() ? v->get<double>() : 0.0;
}

const json& getArray(const json& doc, std::string_view key) {
  const json* v = member(doc, key);
  return v != nullptr && v->is_array() ? *v : emptyArray();
}

const json& getObject(const json& doc, std::string_view key) {
  const json* v = member(doc, key);
  return v != nullptr && v->is_object() ? *v : emptyObject();
}

std::string ClientHeader(std::string_view surface) {
  return std::string(surface) + "/" + ZINDLE_VERSION + " (" + platform::kOS + "; " +
         platform::kArch + ")";
}

http::Headers Headers(const config::Credentials& creds) {
  http::Headers h;
  h.Set("Authorization", "Bearer " + creds.AccessToken);
  h.Set("User-Agent", std::string("zindle-cli/") + ZINDLE_VERSION);
  h.Set("X-Zindle-Client", ClientHeader("cli"));
  if (!CommandLabel.empty()) h.Set("X-Zindle-Command", CommandLabel);
  if (!creds.ActiveOrgID.empty()) h.Set("X-Organization-ID", creds.ActiveOrgID);
  return h;
}

config::Credentials RequireCreds(const std::string& env) {
  std::optional<config::Credentials> creds = auth::ValidCredentials(env, false);
  if (!creds) throw NotSignedIn();
  return std::move(*creds);
}

Error NotSignedIn() {
  return exits::New("No valid credentials. Run `zindle login` first.", exits::kNotSignedIn);
}

Response doRequest(const config::Credentials& creds, const std::string& method,
                   const std::string& path, const std::optional<json>& body, Duration timeout) {
  http::Request req;
  req.method = method;
  req.url = urlFor(creds, path);
  req.headers = Headers(creds);
  req.timeout = timeout;
  if (sendsBody(method)) {
    // Invalid UTF-8 in a string becomes U+FFFD instead of failing the call.
    req.body = body.value_or(json::object())
                   .dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
    req.headers.Set("Content-Type", "application/json");
  }
  http::Response raw;
  try {
    raw = client().Do(req);
  } catch (const Error& err) {
    throw unreachable(creds, err);
  }
  return Response{raw.status, std::move(raw.body), std::move(raw.headers)};
}

Response Request(config::Credentials& creds, const std::string& method, const std::string& path,
                 const std::optional<json>& body, Duration timeout) {
  return request(creds, method, path, body, timeout, false);
}

Response Get(config::Credentials& creds, const std::string& path, Duration timeout) {
  return request(creds, "GET", path, std::nullopt, timeout, false);
}

Response Post(config::Credentials& creds, const std::string& path, const std::optional<json>& body,
              Duration timeout) {
  return request(creds, "POST", path, body, timeout, false);
}

Response Delete(config::Credentials& creds, const std::string& path, Duration timeout) {
  return request(creds, "DELETE", path, std::nullopt, timeout, false);
}

std::uint64_t StreamTo(const config::Credentials& creds, const std::string& path,
                       platform::Writer& out, Duration timeout) {
  http::Request req;
  req.method = "GET";
  req.url = urlFor(creds, path);
  req.headers = Headers(creds);
  req.timeout = timeout;
  StreamSink sink(out);
  try {
    client().Stream(req, sink);
  } catch (const Error& err) {
    if (!sink.sawHead()) throw unreachable(creds, err);
    // An error answer that broke off still fails by its status, with
    // whatever part of its body arrived.
    if (sink.status() != 200) throw Fail(sink.errorResponse(), "GET " + path);
    // A failure of this machine, the writer's above all, is no fault of the
    // service: it is told as what it is, with the system's reason.
    const auto* transport = Find<http::TransportError>(err);
    if (transport != nullptr && transport->kind() == http::TransportError::Kind::kSinkAborted &&
        transport->sinkError() != nullptr) {
      const Error& own = *transport->sinkError();
      throw Error(own.message() + ". The output is incomplete.",
                  std::make_shared<const IncompleteOutput>(sink.written(), exits::Code(own)));
    }
    if (http::KindOf(err) == http::TransportError::Kind::kLocal) {
      throw Error(localFailure(creds, err) + " The output is incomplete.",
                  std::make_shared<const IncompleteOutput>(sink.written(), exits::kFailure));
    }
    throw Error(
        "Cannot reach " + creds.ZindleURL + " (" + err.message() + "). The output is incomplete.",
        std::make_shared<const IncompleteOutput>(sink.written()));
  }
  if (sink.status() != 200) throw Fail(sink.errorResponse(), "GET " + path);
  return sink.written();
}

Error Fail(const Response& resp, const std::string& what) {
  return exits::New(what + " failed: " + std::to_string(resp.Status) + " " + resp.Body,
                    exits::ForStatus(resp.Status));
}

}  // namespace zindle::api
