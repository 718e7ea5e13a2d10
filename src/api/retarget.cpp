#include "api/retarget.h"

#include <chrono>
#include <optional>

#include "api/api.h"
#include "exits/exits.h"
#include "http/http.h"

namespace zindle::api {

namespace {

constexpr Duration kProbeTimeout = std::chrono::seconds(10);

}  // namespace

void retarget(config::Credentials& creds, const residency::Refusal& refusal, bool repeated) {
  const std::string explanation = residency::WrongRegionMessage(refusal, creds.ZindleURL);
  // The repeat after a switch was refused too: stop here, so a request is
  // never sent a third time.
  if (repeated) throw exits::New(explanation, exits::kFailure);
  // A self-hosted, development or overridden URL is the user's choice; the
  // client never moves away from it on a service's word.
  if (!residency::IsAllowedAPIURL(creds.ZindleURL)) {
    throw exits::New(explanation + "\nYour configured URL was left untouched.", exits::kFailure);
  }
  const std::string target = resolveCellTarget(creds, refusal);
  if (target.empty() || target == http::TrimTrailingSlashes(creds.ZindleURL)) {
    throw exits::New(explanation, exits::kFailure);
  }
  // Only the URL changes, in the file as it is now: the tokens this
  // command holds may be older than the file's (another process refreshed
  // meanwhile), and writing them back would spend the newer refresh token.
  const std::optional<config::Credentials> saved =
      config::UpdateCredentialsOf(creds, [&](std::optional<config::Credentials>& current) {
        if (!current) return config::Update::kKeep;
        current->ZindleURL = target;
        return config::Update::kSave;
      });
  creds.ZindleURL = target;
  // Signed out by another process meanwhile: nothing is brought back to
  // life, and the request is repeated once with what this command holds.
  if (!saved) return;
  Notify("→ Your organisation's data lives in the " + residency::RegionFor(target) +
         " cell; switched this CLI to " + target + " (saved).");
}

std::string resolveCellTarget(const config::Credentials& creds, const residency::Refusal& refusal) {
  for (const std::string& candidate : residency::CandidateHosts(refusal, creds.ZindleURL)) {
    // The service named this cell and it is a known one: no need to ask.
    if (candidate == refusal.TargetAPI) return candidate;
    config::Credentials probe = creds;
    probe.ZindleURL = candidate;
    try {
      if (doRequest(probe, "GET", "/api/v1/me", std::nullopt, kProbeTimeout).Status == 200) {
        return candidate;
      }
    } catch (const Error&) {
      // An unreachable candidate is simply not the organisation's cell.
    }
  }
  return "";
}

}  // namespace zindle::api
