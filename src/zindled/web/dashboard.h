// The read-only dashboard: the owner's organisations, their namespaces with
// counts and the latest memories, as plain HTML. It changes nothing and
// answers only under a loopback host name.
#pragma once

#include <httplib.h>

#include "zindled/server/server.h"

#include "zindled/api/service.h"

namespace zindle::zindled::web {

void MountDashboard(server::Server& server, api::Service& service);

}  // namespace zindle::zindled::web
