/*
 * Asks the service who the signed-in user is and prints the answer, either as the raw body in JSON
 * mode or as a block of identity lines followed by a table of teams. A second request, for the
 * membership list, is made only when the first answer gives the organisation's id where its name
 * belongs.
 */
#include <memory>

#include "api/api.h"
#include "cli/account.h"
#include "cli/commands.h"
#include "cli/helpers.h"
#include "cli/jsontext.h"
#include "cli/login.h"
#include "cli/record.h"
#include "exits/exits.h"
#include "render/render.h"
#include "util/strings.h"

namespace zindle::cli {

namespace {

struct team {
  std::string name;
  std::string role;
  bool canWrite = false;
};

// The /api/v1/me answer as `whoami` reads it.
struct me {
  std::string Email;
  std::string UserID;
  std::string OrgID;
  std::string OrgName;
  std::string OrgRole;
  std::vector<std::string> Roles;
  std::vector<team> Teams;
};

// The members are filled by position, so the order here must match the fields of `me`; swapping
// two strings would still compile. Teams starts empty and is filled from the records below.
me decodeMe(const api::Response& resp) {
  const record doc(decodeObject(resp));
  me m{doc.text("email"),
       doc.text("user_id"),
       doc.text("org_id"),
       doc.text("org_name"),
       doc.text("org_role"),
       doc.texts("roles"),
       {}};
  for (const record& t : doc.records("teams")) {
    m.Teams.push_back({t.text("name"), t.text("role"), t.flag("can_write")});
  }
  return m;
}

// The organisation's name from the membership list, for a service that
// answered with the id in place of the name; empty when the list has none.
std::string resolveOrgName(config::Credentials& creds, const std::string& orgID) {
  if (orgID.empty()) return "";
  for (const orgMembership& m : fetchOrgs(creds)) {
    // An entry whose name merely repeats the id is skipped, as it would tell the caller nothing
    // new.
    if (m.OrgID == orgID && m.Name != orgID) return m.Name;
  }
  return "";
}

void whoami(const Globals& g) {
  config::Credentials creds = api::RequireCreds(g.env);
  const api::Response resp = api::Get(creds, "/api/v1/me");
  if (resp.Status != 200) {
    // Whatever the status, this is a plain failure: the command exists to
    // find out whether the sign-in works.
    throw exits::New(
        "GET /api/v1/me failed: " + std::to_string(resp.Status) + " " + visibleLines(resp.Body),
        exits::kFailure);
  }
  // This comes before decodeMe, so JSON output does not depend on the body having the members the
  // text form reads.
  if (render::JSONMode()) {
    emitRaw(resp.Body);
    return;
  }
  const me m = decodeMe(resp);
  std::string name = m.OrgName;
  // Two empty strings also compare equal here; resolveOrgName then returns at once without a
  // request.
  if (name == m.OrgID) name = resolveOrgName(creds, m.OrgID);
  std::string org = visible(m.OrgID);
  // With a name and a role the line reads "Acme (<id>)  role=admin"; without a name the id stands
  // alone.
  if (!name.empty() && name != m.OrgID) org = visible(name) + " (" + org + ")";
  if (!m.OrgRole.empty()) org += "  role=" + visible(m.OrgRole);
  const std::string roles = visible(util::Join(m.Roles, ", "));

  render::KVs({{"Email", visible(m.Email)},
               {"User ID", visible(m.UserID)},
               {"Active org", org},
               {"Roles", roles.empty() ? "-" : roles}});
  // This looks at the selection in the local credentials, not at the organisation the service
  // reported.
  if (!creds.ActiveOrgID.empty()) {
    render::Muted("  ↳ selected locally via `zindle use " + visible(creds.ActiveOrgID) + "`");
  } else {
    render::Muted("  ↳ using token default — run `zindle orgs` to see switchable orgs");
  }
  render::Echo("");
  if (m.Teams.empty()) {
    render::Muted("Teams: (none)");
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const team& t : m.Teams) {
    rows.push_back({visible(t.name), visible(t.role), t.canWrite ? "yes" : "no"});
  }
  render::Table("Teams", {"TEAM", "ROLE", "CAN WRITE"}, rows);
}

}  // namespace

std::unique_ptr<Command> newWhoamiCmd(Globals& g) {
  auto cmd = std::make_unique<Command>("whoami", "Print identity, org, and team membership.");
  cmd->args = NoArgs();
  // The handler keeps a reference to `g`, so the globals must outlive the command.
  cmd->run = [&g](Command&, const std::vector<std::string>&) { whoami(g); };
  return cmd;
}

}  // namespace zindle::cli
