// The read-only dashboard: the owner's organisations, their namespaces with
// counts and the latest memories, as plain HTML. It changes nothing, shows
// itself only to the owner (a session opened with the owner's secret, see
// owner_gate.h) and answers only under the names the listener serves (its
// Host check is installed on the listener, api/hostcheck.h).
#pragma once

#include <httplib.h>

#include "zindled/server/server.h"

#include "zindled/api/service.h"
#include "zindled/guard/owner.h"

namespace zindle::zindled::web {

void MountDashboard(server::Server& server, api::Service& service, guard::OwnerSessions& sessions);

}  // namespace zindle::zindled::web
