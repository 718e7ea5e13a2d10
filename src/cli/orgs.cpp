/*
 * Fetches the caller's organisation memberships and prints them as a table, or passes the
 * service's body through unchanged in JSON mode. The status is checked before either form, and
 * decoding and sorting happen just for the table.
 */
#include <algorithm>
#include <memory>

#include "api/api.h"
#include "cli/account.h"
#include "cli/commands.h"
#include "cli/helpers.h"
#include "render/render.h"

namespace zindle::cli {

namespace {

// The TYPE column's word for an organisation kind.
std::string orgTypeLabel(const std::string& orgType) {
  if (orgType == "personal") return "personal";
  if (orgType == "organisation") return "org";
  if (orgType == "family") return "family";
  // A kind not known here shows as a dash rather than the service's raw word.
  return "-";
}

void listOrgs(const Globals& g) {
  config::Credentials creds = api::RequireCreds(g.env);
  const api::Response resp = api::Get(creds, "/api/v1/me/orgs");
  if (resp.Status != 200) throw failShown(resp, "GET /api/v1/me/orgs");
  if (render::JSONMode()) {
    emitRaw(resp.Body);
    return;
  }
  std::vector<orgListing> orgs = decodeOrgListings(resp);
  if (orgs.empty()) {
    render::Muted("(no org memberships found)");
    return;
  }
  // Active first, then by name; equal keys keep the service's order.
  std::vector<std::pair<std::string, orgListing>> keyed;
  keyed.reserve(orgs.size());
  // The lower-cased name is computed before the listing is moved into the pair, since std::move is
  // just a cast until the pair is constructed. Keeping the key avoids lowering names again in each
  // comparison.
  for (orgListing& o : orgs) keyed.emplace_back(lowerCase(o.Name), std::move(o));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.Active != b.second.Active) return a.second.Active;
    return a.first < b.first;
  });
  std::vector<std::vector<std::string>> rows;
  rows.reserve(keyed.size());
  for (const auto& [key, o] : keyed) {
    // An unnamed organisation shows its ID, but its sort key is still the empty name, so it comes
    // first among those with the same active state.
    rows.push_back({o.Active ? "●" : "○", visible(o.Name.empty() ? o.OrgID : o.Name),
                    orgTypeLabel(o.OrgType), visible(o.OrgID),
                    o.Role.empty() ? "-" : visible(o.Role)});
  }
  render::Table("", {"", "NAME", "TYPE", "ORG ID", "ROLE"}, rows);
  render::Muted("Switch:  zindle use <name|org_id>");
}

}  // namespace

std::unique_ptr<Command> newOrgsCmd(Globals& g) {
  auto cmd = std::make_unique<Command>(
      "orgs", "List the organisations you can switch between, marking the active one.");
  cmd->args = NoArgs();
  cmd->run = [&g](Command&, const std::vector<std::string>&) { listOrgs(g); };
  return cmd;
}

}  // namespace zindle::cli
