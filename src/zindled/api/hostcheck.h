// The Host and Origin check (guard/hosts.h) installed on one listener as
// its pre-routing hook, so every path of it, unknown ones included, is
// refused alike: 421 for a Host it does not serve, 403 for a foreign
// Origin, each with a JSON body.
#pragma once

#include <httplib.h>

#include "zindled/guard/hosts.h"
#include "zindled/server/server.h"

namespace zindle::zindled::api {

// The answer for a request `policy` refuses; true when it refused.
bool RefuseForeign(const guard::HostPolicy& policy, const httplib::Request& req,
                   httplib::Response& res);
// Installs RefuseForeign on `server`, before routing.
void CheckHosts(server::Server& server, guard::HostPolicy policy);

}  // namespace zindle::zindled::api
