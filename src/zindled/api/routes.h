// The HTTP face of the service: every /api/v1 endpoint the client uses, the
// cell directory, /health/live, and the JSON answers for refusals, bad
// input and failures (a bad request never gets a 500 or a dropped
// connection).
#pragma once

#include <httplib.h>

#include <functional>
#include <string>

#include "zindled/api/service.h"

namespace zindle::zindled::api {

// The largest request body accepted (larger ones get a 413 JSON answer).
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

// Sends `body` as the JSON answer with `status`.
void SendJSON(httplib::Response& res, int status, const json& body);
// Runs a handler, turning an ApiError into its answer, a storage failure
// into 503 and anything else unexpected into 503 too, each with a JSON body.
void Guard(httplib::Response& res, const std::function<void()>& handler);
// The request's headers as the service reads them.
HeaderFn HeadersOf(const httplib::Request& req);
// Parses a JSON body; a body that is not JSON is a 400 refusal.
json ParseBody(const httplib::Request& req);
// Settings shared by every server: body limit, time-outs, the JSON answers
// for unknown paths and httplib's own errors, the exception guard.
void Harden(httplib::Server& server);

// Registers the API on `server`.
void Mount(httplib::Server& server, Service& service);

}  // namespace zindle::zindled::api
