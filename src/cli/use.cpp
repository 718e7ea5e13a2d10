#include <memory>
#include <optional>

#include "api/api.h"
#include "cli/account.h"
#include "cli/commands.h"
#include "cli/helpers.h"
#include "cli/jsontext.h"
#include "cli/record.h"
#include "exits/exits.h"
#include "render/render.h"
#include "util/strings.h"

namespace zindle::cli {

namespace {

// The only change `use` makes to the credentials file: under the
// credentials lock the file is read again, its selected organisation set
// and the file saved, so what another process saved since this command
// started (a refreshed token, a new cell) is kept. Returns the credentials
// as saved and sets `previous` to the selection they replaced; throws the
// not-signed-in error when the file no longer holds a sign-in (nothing is
// written then).
config::Credentials saveActiveOrg(const std::string& env, const std::string& orgID,
                                  std::string& previous) {
  const std::optional<config::Credentials> saved =
      config::UpdateCredentials(env, [&](std::optional<config::Credentials>& current) {
        if (!current) return config::Update::kKeep;
        previous = current->ActiveOrgID;
        current->ActiveOrgID = orgID;
        return config::Update::kSave;
      });
  if (!saved) throw api::NotSignedIn();
  return *saved;
}

// Puts `previous` back after the service did not confirm `selected`, but
// only while the file still holds `selected`: a choice another `use` made
// meanwhile is that command's to undo, not this one's.
void restoreActiveOrg(const std::string& env, const std::string& selected,
                      const std::string& previous) {
  try {
    config::UpdateCredentials(env, [&](std::optional<config::Credentials>& current) {
      if (!current || current->ActiveOrgID != selected) return config::Update::kKeep;
      current->ActiveOrgID = previous;
      return config::Update::kSave;
    });
  } catch (const Error&) {
    // The failure being reported matters more than this one.
  }
}

void clearOrg(const std::string& env) {
  std::string old;
  const std::optional<config::Credentials> saved =
      config::UpdateCredentials(env, [&](std::optional<config::Credentials>& current) {
        if (!current || current->ActiveOrgID.empty()) return config::Update::kKeep;
        old = current->ActiveOrgID;
        current->ActiveOrgID.clear();
        return config::Update::kSave;
      });
  if (!saved) throw api::NotSignedIn();
  if (old.empty()) {
    render::Echo("No active organisation was selected — nothing to clear.");
    return;
  }
  render::Success("✓ Cleared the selected organisation (" + visible(old) +
                  "). Requests now use the organisation on your sign-in.");
}

struct resolvedOrg {
  std::string id;
  std::string name;
};

// A full id is taken as it is; anything else is looked up in the user's
// organisations by name (any letter case) or id prefix.
resolvedOrg resolveOrg(config::Credentials& creds, const std::string& org) {
  if (isUUID(org)) return {org, ""};
  const api::Response resp = api::Get(creds, "/api/v1/me/orgs");
  if (resp.Status != 200) {
    throw exits::New("could not list orgs to resolve '" + org +
                         "': " + std::to_string(resp.Status) + " " + visibleLines(resp.Body),
                     exits::ForStatus(resp.Status));
  }
  const std::vector<orgListing> orgs = decodeOrgListings(resp);
  const std::vector<orgListing> found = matchOrgs(orgs, org);
  if (found.empty()) {
    std::vector<std::string> names;
    for (const orgListing& o : orgs) names.push_back(visible(o.Name.empty() ? o.OrgID : o.Name));
    throw exits::New("no org matches '" + org + "'. You belong to: " +
                         (names.empty() ? "(none)" : util::Join(names, ", ")),
                     exits::kNotFound);
  }
  if (found.size() > 1) {
    throw exits::New("'" + org + "' is ambiguous (" + std::to_string(found.size()) +
                         " matches) — use the full org id.",
                     exits::kUsage);
  }
  return {found.front().OrgID, found.front().Name};
}

void useOrg(const Globals& g, const std::string& org, bool clear) {
  config::Credentials creds = api::RequireCreds(g.env);
  if (clear) {
    if (!org.empty()) throw exits::New("pass either an org or --clear, not both.", exits::kUsage);
    clearOrg(g.env);
    return;
  }
  if (org.empty()) {
    throw exits::New("give an org (id, id prefix, or name), or --clear.", exits::kUsage);
  }
  const resolvedOrg target = resolveOrg(creds, org);
  if (!isUUID(target.id)) {
    throw exits::New("resolved id '" + visible(target.id) + "' is not a valid UUID.",
                     exits::kFailure);
  }

  std::string previous;
  creds = saveActiveOrg(g.env, target.id, previous);
  // The selection is put back whenever the service does not confirm it.
  auto restore = [&] { restoreActiveOrg(g.env, target.id, previous); };
  api::Response resp;
  try {
    resp = api::Get(creds, "/api/v1/me");
  } catch (const Error&) {
    restore();
    throw;
  }
  if (resp.Status == 401 || resp.Status == 403) {
    restore();
    throw exits::New(
        "Not a member of org " + target.id + " (access denied) — active org unchanged.",
        exits::kForbidden);
  }
  if (resp.Status != 200) {
    restore();
    throw exits::New("switch verification failed: " + std::to_string(resp.Status) + " " +
                         visibleLines(resp.Body) + " — active org unchanged.",
                     exits::ForStatus(resp.Status));
  }
  std::string orgName;
  std::string orgRole;
  try {
    const record me(decodeJSON(resp.Body));
    orgName = me.text("org_name");
    orgRole = me.text("org_role");
  } catch (const Error&) {
    orgName.clear();
    orgRole.clear();
  }
  render::Success("✓ Active org → " + visible(firstNonEmpty({target.name, orgName, target.id})) +
                  " (" + target.id + ")  role=" + (orgRole.empty() ? "?" : visible(orgRole)));
}

}  // namespace

std::unique_ptr<Command> newUseCmd(Globals& g) {
  auto cmd = std::make_unique<Command>(
      "use [org]", "Switch the active organisation.",
      "Switch the active organisation. <org> may be a full org id, an id prefix or\n"
      "the org name (case-insensitive). The choice is saved and sent with every\n"
      "request; the server checks membership each time. No re-login.\n"
      "\n"
      "--clear drops the selection so the organisation on your sign-in applies again.");
  cmd->args = MaximumNArgs(1);
  auto clear = std::make_shared<bool>(false);
  cmd->BoolFlag(clear.get(), "clear", 0,
                "Drop the selection and use the organisation on your sign-in.");
  cmd->run = [&g, clear](Command&, const std::vector<std::string>& args) {
    useOrg(g, args.empty() ? "" : trimUnicodeSpace(args[0]), *clear);
  };
  return cmd;
}

}  // namespace zindle::cli
