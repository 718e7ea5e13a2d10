/*
 * Turns the verdict of `guard::CheckRequest` into an HTTP answer, and hooks that check in ahead of
 * routing. A refused request has its response filled in and goes no further.
 */
#include "zindled/api/hostcheck.h"

#include "zindled/api/routes.h"

namespace zindle::zindled::api {

bool RefuseForeign(const guard::HostPolicy& policy, const httplib::Request& req,
                   httplib::Response& res) {
  // Left unset when the header is missing, so the policy can tell no Origin from an empty one.
  std::optional<std::string> origin;
  if (req.has_header("Origin")) origin = req.get_header_value("Origin");
  switch (guard::CheckRequest(policy, req.get_header_value("Host"), origin)) {
    case guard::Verdict::kAllow:
      return false;
    case guard::Verdict::kForeignHost:
      SendJSON(res, 421,
               {{"detail",
                 "This service answers only under the names it serves (localhost, "
                 "127.0.0.1 or its configured public name)."}});
      return true;
    case guard::Verdict::kForeignOrigin:
      SendJSON(res, 403, {{"detail", "Requests from another origin are refused."}});
      return true;
  }
  return false;
}

void CheckHosts(server::Server& server, guard::HostPolicy policy) {
  // The handler owns its copy of the policy, so the caller's object need not outlive this call.
  server.set_pre_routing_handler(
      [policy = std::move(policy)](const httplib::Request& req, httplib::Response& res) {
        return RefuseForeign(policy, req, res) ? server::HandlerResponse::Handled
                                               : server::HandlerResponse::Unhandled;
      });
}

}  // namespace zindle::zindled::api
