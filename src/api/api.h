// The request pipeline to the service: valid credentials or the
// not-signed-in error, the program's identification headers, a deadline on
// every exchange, transport failures as the "Cannot reach" error (exit 4),
// residency refusals handed to re-targeting, and `Fail` for answers a
// command cannot use.
//
// Unexpected statuses are not errors here: a command inspects `Status` and
// throws `Fail(resp, what)` when it cannot use the answer. No redirect is
// ever followed; a 3xx answer is an ordinary `Response`.
//
// Tokens and API keys travel only in request headers; no message made here
// contains one. Callers escape path segments with `http::PathEscape`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/credentials.h"
#include "exits/error.h"
#include "exits/exits.h"
#include "http/http.h"
#include "platform/stream.h"

namespace zindle::api {

using Duration = std::chrono::milliseconds;

// The deadline of most service calls, and of `Get` and `Delete`.
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(10);

// One completed exchange, whatever its status.
struct Response {
  int Status = 0;
  std::string Body;
  http::Headers Header;

  // The body decoded: exactly one JSON value, white space around it
  // allowed. Throws zindle::Error (exit 1) when the body is not valid JSON
  // or holds anything after its value. Commands read the result leniently
  // with the get… readers below.
  nlohmann::json JSON() const;
};

// Lenient readers of decoded answers: an absent member, a member of another
// JSON type, or a `doc` that is not an object all read as the empty value,
// the way members that a record does not carry stay empty.
std::string getString(const nlohmann::json& doc, std::string_view key);
bool getBool(const nlohmann::json& doc, std::string_view key);
// Whole numbers only; a fraction or a number out of range reads as 0.
std::int64_t getInt(const nlohmann::json& doc, std::string_view key);
double getDouble(const nlohmann::json& doc, std::string_view key);
// The member when it is an array (an object), else an empty one.
const nlohmann::json& getArray(const nlohmann::json& doc, std::string_view key);
const nlohmann::json& getObject(const nlohmann::json& doc, std::string_view key);

// Module settings, written once by the pre-run before a command runs.
//
// The running command's path without the program name ("keys list"); sent
// as X-Zindle-Command when not empty.
extern std::string CommandLabel;
// Prints a one-line notice (a cell switch); does nothing by default.
extern std::function<void(const std::string&)> Notify;

// "<surface>/<version> (<os>; <arch>)", for example "cli/0.7.4 (linux; amd64)".
std::string ClientHeader(std::string_view surface);

// Authorization, User-Agent, X-Zindle-Client, and X-Zindle-Command and
// X-Organization-ID when they have a value. No Content-Type.
http::Headers Headers(const config::Credentials& creds);

// The environment's credentials, refreshed first when they expire within 60
// seconds. Throws exit 3 "No valid credentials. Run `zindle login` first."
// when there are none (or the refresh was refused); refresh failures of
// another kind (unreachable issuer, redirect, save) pass through unchanged.
config::Credentials RequireCreds(const std::string& env);
// That not-signed-in error (exit 3), for a command that finds the sign-in
// gone later on. Returned, for the caller to throw.
Error NotSignedIn();

// One exchange without the residency step. A body is sent (as JSON, with
// Content-Type application/json) for every method but GET and DELETE: the
// given value, or {} when there is none. The URL is ZindleURL without its
// trailing "/" followed by `path` (which starts with "/" and may carry a
// query). Throws exit 4 "Cannot reach <ZindleURL as stored> (<reason>)."
// on a transport failure or an exceeded deadline, the build error (exit 1)
// when no request can be made from the URL, and exit 1 "Cannot send the
// request to <ZindleURL> (<reason>): the failure is on this machine, not at
// the service." when this machine could not do its part (out of file
// descriptors, memory or threads).
Response doRequest(const config::Credentials& creds, const std::string& method,
                   const std::string& path, const std::optional<nlohmann::json>& body,
                   Duration timeout);

// `doRequest` plus residency: a refusal moves `creds` to the
// organisation's home cell (saved, announced through `Notify`) and the same
// request is sent once more; a request is sent at most twice. An
// unresolvable or second refusal throws the wrong-region explanation
// (exit 1).
Response Request(config::Credentials& creds, const std::string& method, const std::string& path,
                 const std::optional<nlohmann::json>& body, Duration timeout);
Response Get(config::Credentials& creds, const std::string& path,
             Duration timeout = kDefaultTimeout);
Response Post(config::Credentials& creds, const std::string& path,
              const std::optional<nlohmann::json>& body, Duration timeout);
Response Delete(config::Credentials& creds, const std::string& path,
                Duration timeout = kDefaultTimeout);

// The detail of the error `StreamTo` throws when the copy broke after the
// answer began: the exit status (4 when the network broke, 1 when this
// machine failed) and how many bytes the writer had already taken (callers
// report it).
class IncompleteOutput : public exits::ExitStatus {
 public:
  explicit IncompleteOutput(std::uint64_t bytesWritten, int status = exits::kUnreachable)
      : ExitStatus(status), bytesWritten_(bytesWritten) {}
  std::uint64_t bytesWritten() const { return bytesWritten_; }

 private:
  std::uint64_t bytesWritten_;
};

// GETs `path` and copies a 200 body into `out` as it arrives, in constant
// memory; returns the bytes written. No residency step. Throws:
// - any other status: `Fail` with what "GET <path>", keeping at most the
//   first 65,536 bytes of the body;
// - a transport failure before the answer: "Cannot reach %s (%v)." (exit 4),
//   or the local failure of `doRequest` (exit 1);
// - the body cut off: "Cannot reach %s (%v). The output is incomplete."
//   (exit 4) with an `IncompleteOutput` detail;
// - `out` failing (a full disk, a closed pipe): the writer's own error, or
//   "write standard output: <the system's reason>" for a writer that only
//   returned false, followed by ". The output is incomplete.", with exit
//   status 1 (or the writer error's own) and an `IncompleteOutput` detail;
//   a failure of this machine while reading likewise. Never "Cannot
//   reach": the service did nothing wrong.
std::uint64_t StreamTo(const config::Credentials& creds, const std::string& path,
                       platform::Writer& out, Duration timeout);

// The error for an answer the caller cannot use: "<what> failed: <status>
// <body>", exit status by `exits::ForStatus`. Returned, for the caller to
// throw.
Error Fail(const Response& resp, const std::string& what);

}  // namespace zindle::api
