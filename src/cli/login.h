// Pieces of the login command that other commands of this layer share.
#pragma once

#include <string>
#include <vector>

#include "cli/root.h"
#include "config/credentials.h"

namespace zindle::cli {

// One organisation the signed-in user belongs to, as /api/v1/me/orgs lists it.
struct orgMembership {
  std::string OrgID;  // "org_id"
  std::string Name;   // "name"
};

// The user's organisations in the service's order; empty on any failure
// (unreachable, a status other than 200, a body that is not such a list).
// `creds` may be moved to another cell by the request's residency step.
std::vector<orgMembership> fetchOrgs(config::Credentials& creds);

// Stores the API key from ZINDLE_API_KEY (or the older names) as the
// environment's credentials (`login --local`).
void loginLocal(const Globals& g);
// Signs in with the device flow and records who the user is (`login`).
void loginDeviceFlow(const Globals& g, bool openBrowser);

// The texts joined by ", ".
std::string joinComma(const std::vector<std::string>& texts);

}  // namespace zindle::cli
