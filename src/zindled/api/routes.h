// The HTTP face of the service: every /api/v1 endpoint the client uses, the
// cell directory, /health/live, and the JSON answers for refusals, bad
// input and failures (a bad request never gets a 500 or a dropped
// connection).
#pragma once

#include <httplib.h>

#include "zindled/server/server.h"

#include <functional>
#include <string>

#include "zindled/api/service.h"

namespace zindle::zindled::api {

// The largest request body accepted from a known caller (larger ones get a
// 413 JSON answer as soon as the limit is passed).
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;
// The largest body of the sign-in provider's forms and of anything sent to
// the dashboard, read before the caller is known.
inline constexpr std::size_t kMaxFormBytes = 64 << 10;

// Sends `body` as the JSON answer with `status`.
void SendJSON(httplib::Response& res, int status, const json& body);
// Runs a handler, turning an ApiError into its answer, a storage failure
// into 503 and anything else unexpected into 503 too, each with a JSON body.
void Guard(httplib::Response& res, const std::function<void()>& handler);
// The request's headers as the service reads them.
HeaderFn HeadersOf(const httplib::Request& req);
// Parses a JSON body; a body that is not JSON is a 400 refusal.
json ParseBody(const httplib::Request& req);
// Settings shared by every server: the body limit, the JSON answers for
// unknown paths and the server's own refusals, the exception guard.
void Harden(server::Server& server, std::size_t maxBody = kMaxBodyBytes);

// Registers the API on `server`, and admits a request's body only from a
// caller the service knows (401 on the head otherwise).
void Mount(server::Server& server, Service& service);

}  // namespace zindle::zindled::api
