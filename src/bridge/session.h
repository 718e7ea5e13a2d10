// The bridge's upstream side: one JSON-RPC call per relayed request, sent
// as an HTTP POST to "/mcp/v1" of the service URL and answered in JSON or
// as an event stream; the local answer to the host's `initialize`; and the
// one-time upstream handshake that registers the host and fetches the
// service's instructions. No session with the service is kept: each call
// stands alone.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "exits/error.h"
#include "http/http.h"

namespace zindle::bridge {

// The protocol versions the bridge answers with, newest (the default) first.
inline constexpr std::array<std::string_view, 4> protocolVersions = {"2025-11-25", "2025-06-18",
                                                                     "2025-03-26", "2024-11-05"};

// The typed detail of an answer of the MCP endpoint with a status outside
// 200–299; the error's text is "HTTP <status>: <body>".
class upstreamError : public ErrorDetail {
 public:
  upstreamError(int status, std::string body, std::string url = "")
      : Status(status), Body(std::move(body)), URL(std::move(url)) {}
  int Status;
  std::string Body;
  // The service URL the call went to, without trailing "/".
  std::string URL;
};

// The service URL the bridge talks to now: ZINDLE_URL when set, else the
// environment's stored `zindle_url` (the credentials file is read on every
// call, so a re-targeting takes effect at once), else the local development
// address.
std::string resolveURL(Bridge& b);

// The User-Agent: the host's "name/version", its name alone, or
// "zindle-cli/<version>" before the host has said who it is.
std::string userAgent(Bridge& b);

// The header set of one upstream request: content type, accepted types,
// User-Agent, X-Zindle-Client, and either X-API-Key (ZINDLE_API_KEY, or a
// deprecated variable with a one-time warning) or the environment's
// credentials, refreshed when close to expiry, as a bearer token (with
// X-Organization-ID after `use`). Unusable credentials give no credential
// header; nothing is thrown for them.
http::Headers headers(Bridge& b);

// The deadline of relayed calls: ZINDLE_HTTP_TIMEOUT seconds when it is a
// number greater than zero (fractions allowed), else 120 seconds.
std::chrono::nanoseconds readTimeout();

// One JSON-RPC call upstream; returns the raw result ("{}" when the answer
// holds neither result nor error). Throws:
// - the service's JSON-RPC error (detail `RPCErrorDetail`);
// - a non-2xx answer (detail `upstreamError`; 3xx answers are not followed);
// - "upstream returned invalid JSON: <why>" for a 2xx answer that is not a
//   message (an event stream without data lines included);
// - the HTTP client's transport error (detail `http::TransportError`).
std::string call(Bridge& b, std::string_view method, std::string_view params,
                 std::chrono::nanoseconds deadline);

// The start of the envelope `call` sends, up to and including "params":
// (members in sorted order: id, jsonrpc, method, params). Close it with the
// params and "}".
std::string envelopeHead(std::string_view method);
// The whole envelope `call` sends; params that are empty or null are left
// out.
std::string envelopeOf(std::string_view method, std::string_view params);
// `call` with the whole envelope already made. The envelope is moved into
// the request and handed back when the call returns or throws, so a retry
// sends it again without copying large params.
std::string callEnvelope(Bridge& b, std::string& envelope, std::chrono::nanoseconds deadline);

// The payload of the last "data:" line of an event-stream body, trimmed;
// empty when there is none.
std::string lastSSEData(std::string_view body);

// Whether the error is, or wraps, a time-out of the call's deadline or of
// opening the connection.
bool isTimeout(const Error& err);

// The local answer to the host's `initialize` (raw JSON of the result):
// records the host's identity, negotiates the protocol version and includes
// the service's instructions from `handshake` when there are any.
std::string initialize(Bridge& b, std::string_view params);

// The upstream `initialize` that registers the host, at most once
// successfully and at most three attempts per run; returns the service's
// instructions, or empty (also once done or given up). A failure is logged
// and never stops the request that triggered it.
std::string handshake(Bridge& b, std::string_view version);

}  // namespace zindle::bridge
