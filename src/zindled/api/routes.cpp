/*
 * Connects HTTP paths to `Service` calls and turns results and exceptions into JSON answers. A
 * signed-in request passes the admission check on its head, then its route's wrapper, which
 * authenticates it again inside `Guard` before the endpoint runs. Endpoints report failure by
 * throwing, and `Guard` picks the status. `Harden` sets the body limit and the fallback answers,
 * while `Mount` registers the routes. The registered handlers hold the `Service` by reference, so
 * it must outlive the server's use of them.
 */
#include "zindled/api/routes.h"

#include <cstdio>

#include "zindled/guard/input.h"
#include "zindled/store/sqlite.h"

namespace zindle::zindled::api {

void SendJSON(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // Invalid UTF-8 in a string is replaced instead of making `dump` throw. That matters because
  // `Guard` calls this from its catch blocks, where a new exception would escape it.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// The `std::exception` handler must stay last: `json::exception` derives from it and would
// otherwise be answered with 503 instead of 422.
void Guard(httplib::Response& res, const std::function<void()>& handler) {
  try {
    handler();
  } catch (const ApiError& e) {
    for (const auto& [k, v] : e.headers) res.set_header(k, v);
    SendJSON(res, e.status, e.body);
  } catch (const zindle::Error& e) {
    // Storage trouble (disk full, a damaged file): the request may be
    // repeated later; the text names the cause but no secret.
    std::fprintf(stderr, "zindled: %s\n", e.what());
    res.set_header("Retry-After", "5");
    SendJSON(res, 503,
             {{"detail", "The service cannot reach its storage right now; retry later."}});
  } catch (const json::exception& e) {
    // Reached when a handler reads a field that is absent or has the wrong type. Broken JSON
    // syntax does not come this way, as `ParseBody` refuses it with 400.
    SendJSON(res, 422, {{"detail", std::string("The request does not fit: ") + e.what()}});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zindled: unexpected failure: %s\n", e.what());
    // The cause goes to stderr only; the caller gets a general text.
    SendJSON(res, 503, {{"detail", "The service failed to answer; retry later."}});
  }
}

HeaderFn HeadersOf(const httplib::Request& req) {
  // The function refers to `req` and must not be kept beyond the request.
  return [&req](const std::string& name) { return req.get_header_value(name.c_str()); };
}

json ParseBody(const httplib::Request& req) {
  // A missing body counts as {}, so the endpoint sees an object without fields, not a syntax
  // error.
  if (req.body.empty()) return json::object();
  // Checked before parsing: the parser recurses once per level.
  if (!guard::NestingWithin(req.body)) {
    throw Refuse(400,
                 "The body nests deeper than " + std::to_string(guard::kMaxJSONDepth) + " levels.");
  }
  // The last argument turns parser exceptions off; a syntax error then shows as a discarded value.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) throw Refuse(400, "The body is not valid JSON.");
  return body;
}

void Harden(server::Server& server, std::size_t maxBody) {
  // A reference, so the assignment below changes the server's own limits.
  server::Limits& limits = server.limits();
  limits.maxBody = maxBody;
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        SendJSON(res, 503, {{"detail", "The service failed to answer; retry later."}});
      });
  // The server's own refusals (413, 400 for a broken request, 404 for an
  // unknown path) get a JSON body like every other answer.
  server.set_error_handler([maxBody](const httplib::Request& req, httplib::Response& res) {
    // An answer that already has a body, such as a 404 sent through `SendJSON`, is kept as it is.
    if (!res.body.empty()) return;
    std::string detail;
    switch (res.status) {
      case 404:
        // The cut keeps a long path from being echoed whole. It may split a UTF-8 character, which
        // `SendJSON` then replaces.
        detail = "No such endpoint: " + req.method + " " + req.path.substr(0, 200);
        break;
      case 405:
        detail = "Method not allowed.";
        break;
      case 413:
        // A limit of 8388608 reads as 8 MiB; 65536 is no multiple of 1 MiB and reads as 64 KiB.
        detail = maxBody % (1 << 20) == 0
                     ? "The body is larger than " + std::to_string(maxBody >> 20) + " MiB."
                     : "The body is larger than " + std::to_string(maxBody >> 10) + " KiB.";
        break;
      case 431:
        detail = "The request's header fields are too large.";
        break;
      default:
        detail = "The request was refused (" + std::to_string(res.status) + ").";
    }
    SendJSON(res, res.status, {{"detail", detail}});
  });
}

namespace {

using Handler = std::function<void(const httplib::Request&, httplib::Response&, const Caller&)>;

// Wraps an endpoint that needs a signed-in caller.
server::Handler authed(Service& s, Handler h, Residency residency = Residency::kEnforce) {
  // Authentication and endpoint share one `Guard`, so when `Authenticate` throws, `h` is skipped
  // and the exception becomes the answer. `h` is owned by the returned handler.
  return [&s, h = std::move(h), residency](const httplib::Request& req, httplib::Response& res) {
    Guard(res, [&] {
      Caller c = s.Authenticate(HeadersOf(req), residency);
      h(req, res, c);
    });
  };
}

std::map<std::string, std::string> queryOf(const httplib::Request& req) {
  std::map<std::string, std::string> q;
  // `emplace` does not overwrite, so of a repeated parameter the first one met is kept.
  for (const auto& [k, v] : req.params) q.emplace(k, v);
  return q;
}

}  // namespace

void Mount(server::Server& server, Service& s) {
  // A body is read only from a caller the service knows; anyone else is
  // answered on the request head, so no stranger's upload is ever held.
  server.set_admission_handler([&s](const httplib::Request& req, httplib::Response& res) {
    bool known = false;
    Guard(res, [&] {
      // Residency is left to the routes, which enforce it by default. Enforcing it here would also
      // shut callers out of the cell route, which ignores it.
      s.Authenticate(HeadersOf(req), Residency::kIgnore);
      known = true;
    });
    // When `Authenticate` throws, `known` stays false and `Guard` has already filled in the
    // refusal, so the request counts as handled.
    return known ? server::HandlerResponse::Unhandled : server::HandlerResponse::Handled;
  });
  // A key verified a moment ago is admitted on the connection's thread,
  // without a worker's turn before the body is read.
  server.set_quick_admission(
      [&s](const httplib::Request& req) { return s.KnownKey(HeadersOf(req)); });
  server.Get("/health/live", [](const httplib::Request&, httplib::Response& res) {
    SendJSON(res, 200, {{"status", "ok"}});
  });
  server.Get("/.well-known/zindle-cells", [&s](const httplib::Request&, httplib::Response& res) {
    SendJSON(res, 200, s.Directory());
  });

  server.Get("/api/v1/me",
             authed(s, [&s](auto&, auto& res, auto& c) { SendJSON(res, 200, s.Me(c)); }));
  server.Get("/api/v1/me/orgs",
             authed(s, [&s](auto&, auto& res, auto& c) { SendJSON(res, 200, s.Orgs(c)); }));
  // Residency is ignored here as it is at admission, so a caller the other routes refuse for it
  // can still read the cell information.
  server.Get("/api/v1/residency/cell",
             authed(
                 s, [&s](auto&, auto& res, auto& c) { SendJSON(res, 200, s.CellInfo(c)); },
                 Residency::kIgnore));
  server.Get("/api/v1/user/telemetry-preference",
             authed(s, [&s](auto&, auto& res, auto& c) { SendJSON(res, 200, s.Telemetry(c)); }));
  server.Put("/api/v1/user/telemetry-preference", authed(s, [&s](auto& req, auto& res, auto& c) {
               SendJSON(res, 200, s.SetTelemetry(c, ParseBody(req)));
             }));

  server.Post("/api/v1/memories", authed(s, [&s](auto& req, auto& res, auto& c) {
                // `Remember` chooses the status itself, unlike the routes with a fixed one.
                auto [status, body] = s.Remember(c, ParseBody(req));
                SendJSON(res, status, body);
              }));
  server.Post("/api/v1/memories/search", authed(s, [&s](auto& req, auto& res, auto& c) {
                SendJSON(res, 200, s.Search(c, ParseBody(req)));
              }));
  server.Get("/api/v1/memories/export", authed(s, [&s](auto&, auto& res, auto& c) {
               res.status = 200;
               // The provider runs after this handler has returned, so it holds its own copy of
               // the caller and nothing of `req` or `res`.
               res.set_chunked_content_provider(
                   "application/json", [&s, c](std::size_t, httplib::DataSink& sink) {
                     // The callback gives false once the client is gone or a write fails.
                     s.Export(c, [&sink](std::string_view piece) {
                       return sink.is_writable() && sink.write(piece.data(), piece.size());
                     });
                     // One call of the provider writes the whole export, which is why the offset
                     // is unused; `done` then ends the chunked body.
                     sink.done();
                     return true;
                   });
             }));
  // (.+) also matches slashes. This route, the export and the similar route stand before the
  // general GET below, whose pattern fits them too and would read "a/history" as an id.
  server.Get(R"(/api/v1/memories/(.+)/history)", authed(s, [&s](auto& req, auto& res, auto& c) {
               SendJSON(res, 200, s.History(c, req.matches[1]));
             }));
  server.Get(R"(/api/v1/memories/(.+)/similar)", authed(s, [&s](auto& req, auto& res, auto& c) {
               SendJSON(res, 200, s.Similar(c, req.matches[1]));
             }));
  server.Get(R"(/api/v1/memories/(.+))", authed(s, [&s](auto& req, auto& res, auto& c) {
               SendJSON(res, 200, s.GetMemory(c, req.matches[1]));
             }));
  server.Delete(R"(/api/v1/memories/(.+))", authed(s, [&s](auto& req, auto& res, auto& c) {
                  s.Forget(c, req.matches[1]);
                  res.status = 204;
                }));
  server.Post(R"(/api/v1/memories/(.+)/rating)", authed(s, [&s](auto& req, auto& res, auto& c) {
                json body = ParseBody(req);
                // The id in the path wins over a `memory_id` in the body. A body that is not an
                // object goes to `Rate` unchanged, since indexing an array or a number by name
                // would throw.
                if (body.is_object()) body["memory_id"] = std::string(req.matches[1]);
                SendJSON(res, 200, s.Rate(c, body));
              }));

  server.Get("/api/v1/namespaces",
             authed(s, [&s](auto&, auto& res, auto& c) { SendJSON(res, 200, s.Namespaces(c)); }));
  // The name may contain slashes: /api/v1/namespaces/a/b/summary asks for "a/b".
  server.Get(R"(/api/v1/namespaces/(.+)/summary)", authed(s, [&s](auto& req, auto& res, auto& c) {
               SendJSON(res, 200, s.NamespaceSummary(c, req.matches[1]));
             }));
  server.Post("/api/v1/ask", authed(s, [&s](auto& req, auto& res, auto& c) {
                SendJSON(res, 200, s.Ask(c, ParseBody(req)));
              }));

  server.Get("/api/v1/analytics/recall/summary", authed(s, [&s](auto& req, auto& res, auto& c) {
               // Passed on as text, empty when the parameter is absent.
               SendJSON(res, 200, s.RecallSummary(c, req.get_param_value("days")));
             }));
  server.Get("/api/v1/analytics/recall/memories", authed(s, [&s](auto& req, auto& res, auto& c) {
               SendJSON(res, 200, s.MemoryUsage(c, queryOf(req)));
             }));

  server.Get("/api/v1/agents",
             authed(s, [&s](auto&, auto& res, auto& c) { SendJSON(res, 200, s.ListAgents(c)); }));
  server.Post("/api/v1/agents", authed(s, [&s](auto& req, auto& res, auto& c) {
                SendJSON(res, 201, s.CreateAgent(c, ParseBody(req)));
              }));
  // An agent id is a single path segment, unlike a memory id, so agents/a/b/rotate-key does not
  // match.
  server.Post(R"(/api/v1/agents/([^/]+)/rotate-key)",
              authed(s, [&s](auto& req, auto& res, auto& c) {
                SendJSON(res, 200, s.RotateAgent(c, req.matches[1]));
              }));
  server.Post(R"(/api/v1/agents/([^/]+)/approve)", authed(s, [&s](auto& req, auto& res, auto& c) {
                SendJSON(res, 200, s.ApproveAgent(c, req.matches[1]));
              }));
  server.Post(R"(/api/v1/agents/([^/]+)/revoke)", authed(s, [&s](auto& req, auto& res, auto& c) {
                SendJSON(res, 200, s.RevokeAgent(c, req.matches[1]));
              }));
  server.Delete(R"(/api/v1/agents/([^/]+))", authed(s, [&s](auto& req, auto& res, auto& c) {
                  s.DeleteAgent(c, req.matches[1]);
                  // Set only after `DeleteAgent` has returned; if it throws, `Guard` sets the
                  // status.
                  res.status = 204;
                }));
}

}  // namespace zindle::zindled::api
