// The owner's sign-in on the pages a browser shows (the dashboard and the
// sign-in approval page): a session cookie opened with the owner's secret
// (guard/owner.h).
#pragma once

#include <httplib.h>

#include "zindled/guard/owner.h"

namespace zindle::zindled::web {

// Whether the request is the owner's: a valid session cookie, or the
// secret itself as "Authorization: Bearer <secret>" (for scripts).
bool IsOwner(guard::OwnerSessions& sessions, const httplib::Request& req);
// Opens a session for the browser and sets its cookie on the answer.
void OpenSession(guard::OwnerSessions& sessions, httplib::Response& res);
// The one-click link: a GET whose `token` parameter is the secret opens a
// session and redirects (303) to the same path without the token, so the
// secret leaves the address bar and the history. True when it answered.
bool SignInFromLink(guard::OwnerSessions& sessions, const httplib::Request& req,
                    httplib::Response& res);

}  // namespace zindle::zindled::web
