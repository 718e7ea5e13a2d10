#include "bridge/recovery.h"

#include <chrono>

#include "bridge/session.h"
#include "config/credentials.h"
#include "platform/fs.h"
#include "residency/discovery.h"

namespace zindle::bridge {

namespace {

constexpr std::chrono::seconds kProbeDeadline{10};

bool pinned() {
  return !platform::Getenv("ZINDLE_URL").empty();
}

std::optional<config::Credentials> loadCredentials(const std::string& env) {
  try {
    return config::LoadCredentials(env);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

void ensureHomeCell(Bridge& b) {
  {
    std::lock_guard lock(b.stateMu);
    if (b.discoveryDone) return;
    b.discoveryDone = true;
  }
  if (pinned()) return;
  auto creds = loadCredentials(b.env);
  if (!creds) return;
  if (!residency::IsAllowedAPIURL(creds->ZindleURL)) return;
  if (residency::SelectionOverridesDiscovery(creds->ActiveOrgID, creds->OrgID)) return;
  const std::string home = residency::DiscoverHomeCell(creds->ZindleURL, headers(b));
  if (!home.empty()) saveURL(b, home, "discovery");
}

std::string recoverResidency(Bridge& b, const residency::Refusal& refusal,
                             std::string_view refusedURL) {
  if (pinned()) return "";
  auto creds = loadCredentials(b.env);
  if (!creds) return "";
  if (!residency::IsAllowedAPIURL(creds->ZindleURL)) return "";
  const std::string stored = http::TrimTrailingSlashes(creds->ZindleURL);
  if (!refusedURL.empty() && stored != http::TrimTrailingSlashes(refusedURL)) {
    // Another call of this run (or another process) switched the URL while
    // this call was under way: it is repeated there, with no probe and no
    // second save.
    return stored;
  }
  const http::Headers h = headers(b);
  for (const std::string& url : residency::CandidateHosts(refusal, creds->ZindleURL)) {
    if (url == refusal.TargetAPI || answersMe(b, url, h)) {
      saveURL(b, url, "403 recovery");
      return url;
    }
  }
  return "";
}

bool answersMe(Bridge& b, std::string_view url, const http::Headers& headers) {
  http::Request request;
  request.method = "GET";
  request.url = http::TrimTrailingSlashes(url) + "/api/v1/me";
  request.headers = headers;
  request.timeout = kProbeDeadline;
  try {
    return b.httpClient.Do(request).status == 200;
  } catch (const Error&) {
    return false;
  }
}

void saveURL(Bridge& b, const std::string& url, std::string_view reason) {
  std::string outcome;
  {
    std::lock_guard lock(b.credMu);
    try {
      // Under the credentials lock, so a refresh another process saves
      // meanwhile is not overwritten with the tokens it replaced. Calls
      // refused at the same moment all come here with the same cell: the
      // first one switches, the others find the file switched already.
      bool switched = false;
      config::UpdateCredentials(b.env, [&](std::optional<config::Credentials>& creds) {
        if (!creds || creds->ZindleURL == url) return config::Update::kKeep;
        creds->ZindleURL = url;
        switched = true;
        return config::Update::kSave;
      });
      if (switched) {
        outcome = "residency: " + std::string(reason) + " re-targeted zindle_url to " + url;
      }
    } catch (const Error& e) {
      outcome = "residency: could not save " + url + ": " + e.message();
    }
  }
  if (!outcome.empty()) logf(outcome);
}

std::string refusedURL(const Error& err) {
  const auto* up = Find<upstreamError>(err);
  return up == nullptr ? "" : up->URL;
}

std::optional<residency::Refusal> refusalOf(const Error& err) {
  const auto* up = Find<upstreamError>(err);
  if (up == nullptr) return std::nullopt;
  return residency::ParseRefusal(up->Status, up->Body);
}

}  // namespace zindle::bridge
