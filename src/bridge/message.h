// The bridge's JSON-RPC 2.0 wire record: decoded from the host's lines and
// from the service's answers, encoded for the responses.
//
// Ids, params, results and error data are raw JSON texts, passed on exactly
// as received; only the members the bridge itself reads are decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exits/error.h"

namespace zindle::bridge {

// The JSON-RPC error object. Its text form is "<code>: <message>".
struct rpcError {
  std::int64_t code = 0;
  std::string message;
  std::string data;  // raw JSON; empty when absent

  std::string Text() const;
};

// One JSON-RPC message. Raw members are empty when absent; a member that
// was JSON null holds the text "null" (so an id of null counts as an id).
struct message {
  std::string jsonrpc;
  std::string id;      // raw
  std::string method;  // never set in a response
  std::string params;  // raw; never set in a response
  std::string result;  // raw
  std::optional<rpcError> error;
  // Decoding only: a "method" member was present, even as "" or null. Such
  // a message is a request, not a response, whatever its method holds.
  bool hasMethod = false;
};

// The typed detail of an error that is a JSON-RPC error answered by the
// service; found with `zindle::Find<RPCErrorDetail>`.
class RPCErrorDetail : public ErrorDetail {
 public:
  explicit RPCErrorDetail(rpcError e) : error_(std::move(e)) {}
  const rpcError& error() const { return error_; }

 private:
  rpcError error_;
};

// A zindle::Error whose text is the error's text form and whose detail is
// the error itself.
Error AsError(rpcError e);

// Decodes one message from text that must be exactly one JSON object.
// Unknown members are ignored; a member of the wrong type ("method" that is
// not a string, "error" that is not an object, a "code" that is not an
// integer ...) fails the whole message. Returns false with `error` set on
// failure. With `resultInText`, the raw result is not copied into `out`:
// its place in `text` is stored there instead (empty when absent), for
// callers that own the text and keep a large result without a copy.
bool decodeMessage(std::string_view text, message& out, std::string* error = nullptr,
                   std::string_view* resultInText = nullptr);

// The message as one line of JSON ending in a line feed: members in the
// order jsonrpc, id, method, params, result, error, each left out when
// empty (jsonrpc always written). Raw values are embedded as they are,
// except that insignificant white space is removed from a value holding a
// line break, so the response stays one line. Raw values must be valid
// JSON.
std::string encodeMessage(const message& m);

// The response line of a result: the text of `encodeMessage` for a message
// with "2.0", the id and the result, made without first copying a large
// result into a message.
std::string encodeResult(std::string_view id, std::string_view result);

// The same line as three pieces: `head`, the result exactly as given, and
// `tail`, so a large result can be written from where it lies. False (and
// the pieces untouched) when the result holds line breaks and must be
// re-encoded by `encodeResult`.
bool encodeResultAround(std::string_view id, std::string_view result, std::string& head,
                        std::string& tail);

// A JSON object with members in ascending byte order of their names; each
// value is raw JSON text (viewed, so the texts must outlive the call). Used
// for every object the bridge builds itself.
std::string sortedObject(std::vector<std::pair<std::string, std::string_view>> members);
// The same object appended to `out`.
void appendSortedObject(std::string& out,
                        std::vector<std::pair<std::string, std::string_view>> members);

// A JSON string literal of the text.
std::string jsonString(std::string_view text);

}  // namespace zindle::bridge
