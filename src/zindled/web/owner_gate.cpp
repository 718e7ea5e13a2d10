/*
 * Decides whether a request comes from the owner, by bearer secret or session cookie, and turns a
 * link holding the secret into a session.
 */
#include "zindled/web/owner_gate.h"

#include "util/strings.h"

namespace zindle::zindled::web {

// A bearer value that is not the secret doesn't end the check; the cookie is still tried. The
// scheme, 7 characters with its space, matches in either case.
bool IsOwner(guard::OwnerSessions& sessions, const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  std::string_view auth = util::TrimSpace(header);
  if (auth.size() > 7 && util::ToLower(auth.substr(0, 7)) == "bearer " &&
      sessions.IsSecret(util::TrimSpace(auth.substr(7)))) {
    return true;
  }
  return sessions.Valid(guard::CookieValue(req.get_header_value("Cookie"), guard::kSessionCookie));
}

void OpenSession(guard::OwnerSessions& sessions, httplib::Response& res) {
  res.set_header("Set-Cookie", guard::OwnerSessions::SetCookie(sessions.Open()));
}

// On false the response is untouched, so the caller can go on to IsOwner.
bool SignInFromLink(guard::OwnerSessions& sessions, const httplib::Request& req,
                    httplib::Response& res) {
  if (req.method != "GET" || !req.has_param("token")) return false;
  if (!sessions.IsSecret(req.get_param_value("token"))) return false;
  OpenSession(sessions, res);
  // Back to the same page, keeping the other parameters (the approval
  // page's user_code).
  std::string location = req.path;
  // Browsers read a leading "//" as another host, so such a path falls back to the root.
  if (location.empty() || location[0] != '/' || location.rfind("//", 0) == 0) location = "/";
  std::string query;
  // Drops the secret from the address: "/memories?token=x&a=1" leads to "/memories?a=1".
  for (const auto& [k, v] : req.params) {
    if (k == "token") continue;
    query += (query.empty() ? "?" : "&") + httplib::detail::encode_query_param(k) + "=" +
             httplib::detail::encode_query_param(v);
  }
  res.status = 303;
  res.set_header("Location", location + query);
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
  return true;
}

}  // namespace zindle::zindled::web
