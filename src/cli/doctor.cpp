/*
 * Runs a fixed sequence of setup checks covering sign-in, network, API, hosts, bridge and release,
 * printing each result as it comes and recording it for a JSON report at the end. Credentials pass
 * down the sequence: the loaded ones go to the refresh, its result goes to the authenticated
 * request, and what that returns goes to the host checks, so the order cannot be changed freely.
 * The checks defined here turn the request errors they catch into result lines, and the run
 * carries on after a failed one. The report derives its overall verdict from the recorded statuses
 * alone.
 */
#include "cli/doctor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "auth/refresh.h"
#include "cli/commands.h"
#include "cli/connect.h"
#include "cli/jsontext.h"
#include "config/credentials.h"
#include "exits/exits.h"
#include "http/http.h"
#include "platform/buildinfo.h"
#include "platform/fs.h"
#include "platform/localtime.h"
#include "releases/releases.h"
#include "render/render.h"
#include "residency/residency.h"
#include "util/quote.h"
#include "util/strings.h"

namespace zindle::cli {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Deadlines of the checks' own requests.
constexpr std::chrono::milliseconds kProbeDeadline = 5s;
constexpr std::chrono::milliseconds kReleaseDeadline = 3s;

const char* const kLoginHint = "run `zindle login` (or `zindle login --local`)";

// The reachability probe's client: redirects are never followed, and every
// request carries the probe's deadline.
http::Client& healthClient() {
  // Built on the first call and kept until the process ends, so the returned reference stays valid
  // and callers share one client.
  static http::Client client;
  return client;
}

// Pads to at least two digits: 7 gives "07", while a wider number is kept whole. The buffer holds
// any 32-bit int with its sign and terminator.
std::string twoDigits(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

// Seconds since the epoch as the clock can hold them: a damaged expiry
// (not a number, or centuries away) is clamped instead of overflowing.
std::int64_t wholeSeconds(double seconds) {
  // The bound must be applied before the cast, because converting an out-of-range double to an
  // integer is undefined. 9e9 seconds is 9e18 nanoseconds, still under the roughly 9.22e18 that a
  // signed 64-bit count can hold. NaN is sorted out first, since clamp would let it through; it
  // and the infinities become 0, the epoch.
  constexpr double kLimit = 9e9;  // about the year 2255
  if (!std::isfinite(seconds)) return 0;
  return static_cast<std::int64_t>(std::clamp(seconds, -kLimit, kLimit));
}

// Looks only at what is stored. A non-empty access token passes even when its expiry is past; the
// detail then reads "expired …", and it is left to the refresh check to find out whether the
// session still works.
void checkCredentials(doctor& d, const std::optional<config::Credentials>& creds) {
  const std::string path = config::CredentialsPath(d.globals.env);
  // The loader gives the same empty result for a missing file and an unusable one, so the file is
  // read again here to tell the two apart.
  if (!creds) {
    // A file that is there but unusable is worth naming: signing in again
    // replaces it.
    std::optional<std::string> bytes;
    try {
      bytes = platform::ReadFileIfExists(path);
    } catch (const Error&) {
      // Unreadable files ended the command before the checks began.
    }
    if (bytes) {
      d.emit("credentials cached", "fail",
             path + " holds no usable sign-in (damaged, or written by an older version) — " +
                 kLoginHint);
    } else {
      d.emit("credentials cached", "fail", kLoginHint);
    }
    return;
  }
  d.emit("credentials cached", creds->AccessToken.empty() ? "fail" : "pass",
         path + ", access token " + expiry(platform::Now(), creds->ExpiresAt));
}

void checkReachable(doctor& d, const std::string& url) {
  http::Request request;
  request.method = "GET";
  request.url = http::TrimTrailingSlashes(url) + "/health/live";
  request.timeout = kProbeDeadline;
  http::Response response;
  try {
    response = healthClient().Do(request);
  } catch (const Error& err) {
    d.emit("zindle reachable", "fail", "Get " + util::Quote(request.url) + ": " + err.message());
    return;
  }
  d.emit("zindle reachable", response.status == 200 ? "pass" : "fail",
         "GET /health/live → " + std::to_string(response.status));
}

// The credentials for the checks after it: refreshed ones, local ones as
// they are, or none.
std::optional<config::Credentials> checkRefresh(doctor& d,
                                                const std::optional<config::Credentials>& creds) {
  if (!creds) {
    d.emit("token refresh", "skip", "no credentials");
    return std::nullopt;
  }
  if (creds->IsLocal()) {
    d.emit("token refresh", "skip", "local-mode credential — refresh not applicable");
    return creds;
  }
  std::optional<config::Credentials> fresh;
  try {
    // A thrown error and an empty result are reported differently, but both return no credentials.
    // The authenticated check is then skipped instead of being tried with the old token.
    fresh = auth::ValidCredentials(d.globals.env, /*force=*/true);
  } catch (const Error& err) {
    d.emit("token refresh", "fail", err.message());
    return std::nullopt;
  }
  if (!fresh) {
    d.emit("token refresh", "fail",
           "refresh failed — the session expired or was revoked. Run `zindle login`.");
    return std::nullopt;
  }
  d.emit("token refresh", "pass", "new access token " + expiry(platform::Now(), fresh->ExpiresAt));
  return fresh;
}

// GET /api/v1/me at the credentials' URL, without the residency step.
api::Response getMe(const config::Credentials& creds) {
  return api::doRequest(creds, "GET", "/api/v1/me", std::nullopt, kProbeDeadline);
}

// Returns the credentials the host checks may use for their own request:
// pointed at the cell that answered, or none when the organisation's cell
// could not be confirmed. The host checks' request goes through the
// pipeline, whose residency step would otherwise save a new service URL.
std::optional<config::Credentials> checkRoundTrip(doctor& d,
                                                  const std::optional<config::Credentials>& creds,
                                                  const std::string& url) {
  if (!creds || creds->AccessToken.empty()) {
    d.emit("auth round-trip", "skip", "no usable credentials");
    return creds;
  }
  // A copy, so the caller's credentials keep their URL. It is pointed at the URL the report shows,
  // whatever URL the refreshed credentials carry. Errors, a 401 and other plain failures still
  // return this copy; only a residency refusal that no candidate resolves withholds it.
  config::Credentials probe = *creds;
  probe.ZindleURL = url;
  api::Response resp;
  try {
    resp = getMe(probe);
  } catch (const Error& err) {
    d.emit("auth round-trip", "fail", err.message());
    return probe;
  }
  if (resp.Status == 200) {
    d.emit("auth round-trip", "pass", meSummary(resp.Body));
    return probe;
  }
  if (resp.Status == 401) {
    d.emit("auth round-trip", "fail",
           "401 — the server rejected a fresh token. Check that the Zindle server trusts this "
           "identity provider and that the token's audience includes the Zindle API.");
    return probe;
  }
  const auto refusal = residency::ParseRefusal(resp.Status, resp.Body);
  if (!refusal) {
    d.emit("auth round-trip", "fail", "GET /api/v1/me → " + std::to_string(resp.Status));
    return probe;
  }
  // Unlike a command's re-targeting, the refusal's own target is probed
  // too, and nothing is saved: the next command switches for itself.
  for (const std::string& candidate : residency::CandidateHosts(*refusal, url)) {
    // Overwritten on each pass, so on success the returned copy already names the host that
    // answered. After a fruitless loop it would name the last candidate tried, which is why the
    // end of the function returns nothing instead.
    probe.ZindleURL = candidate;
    try {
      const api::Response other = getMe(probe);
      if (other.Status != 200) continue;
      d.emit("auth round-trip", "pass",
             meSummary(other.Body) + " — served by " + candidate +
                 ". This CLI's saved URL still points at " + url + " (the '" + refusal->ThisCell +
                 "' cell); the next command switches and saves it.");
      return probe;
    } catch (const Error&) {
      // An unreachable candidate is simply not the answer.
    }
  }
  std::string detail =
      "403 — this org's data lives in a different residency cell (this CLI points "
      "at " +
      url + ", the '" + refusal->ThisCell + "' cell";
  // Goes inside the parenthesis opened above, which the next statement closes whether or not a
  // target is known.
  if (!refusal->TargetAPI.empty()) detail += "; the org is served by " + refusal->TargetAPI;
  d.emit("auth round-trip", "fail", detail + "). No allowlisted cell could confirm it.");
  return std::nullopt;
}

// A lookup that fails, finds no release or yields an incomparable version is a skip, so it leaves
// the report's overall verdict alone. An available newer version is a fail and does turn the
// verdict false.
void checkFreshness(doctor& d) {
  std::string latest;
  try {
    latest = releases::Latest(kReleaseDeadline);
  } catch (const Error& err) {
    const auto kind = http::KindOf(err);
    if (kind == http::TransportError::Kind::kTimeout ||
        kind == http::TransportError::Kind::kConnect) {
      d.emit("cli up-to-date", "skip", "could not reach " + releases::ReleasesHost() + " in time");
    } else {
      d.emit("cli up-to-date", "skip", "could not check: " + err.message());
    }
    return;
  }
  if (latest.empty()) {
    d.emit("cli up-to-date", "skip", "no release published yet");
    return;
  }
  const releases::Newer newer = releases::IsNewer(latest, kVersion);
  // Tested before the other flag, so that a version that cannot be ordered is not reported as up
  // to date.
  if (!newer.comparable) {
    d.emit("cli up-to-date", "skip",
           "could not compare " + util::Quote(kVersion) + " with " + util::Quote(latest));
  } else if (newer.newer) {
    d.emit("cli up-to-date", "fail", "version " + latest + " is available — run `zindle upgrade`");
  } else {
    d.emit("cli up-to-date", "pass", "latest is " + latest);
  }
}

// Keeps the order in which the checks ran. Only "fail" clears the verdict: a run of passes and
// skips is still ok. An empty detail becomes null, not an empty string.
json report(const doctor& d, const std::string& url) {
  json checks = json::array();
  bool ok = true;
  for (const checkResult& r : d.results) {
    checks.push_back({{"check", r.Check},
                      {"detail", r.Detail.empty() ? json(nullptr) : json(r.Detail)},
                      {"status", r.Status}});
    if (r.Status == "fail") ok = false;
  }
  return {{"checks", checks}, {"cli", kVersion}, {"ok", ok}, {"zindle_url", url}};
}

}  // namespace

// The terminal gets a copy with control characters and line breaks made visible, while the
// unaltered detail is recorded for the JSON report. The move has to come last, after the printed
// copy has been made from it.
void doctor::emit(std::string_view check, std::string_view status, std::string detail) {
  render::Check(check, status, util::VisibleControls(detail, util::LineBreaks::kEscape));
  results.push_back({std::string(check), std::string(status), std::move(detail)});
}

void runDoctor(doctor& d) {
  const std::optional<config::Credentials> creds = config::LoadCredentials(d.globals.env);
  // A URL saved with the credentials wins over the profile's. The profile's serves when there is
  // no sign-in or its URL is empty.
  const std::string url =
      creds && !creds->ZindleURL.empty() ? creds->ZindleURL : d.globals.profile.ZindleURL;

  render::Heading("zindle doctor");
  render::KVs({{"  os", std::string(platform::kOS) + "/" + platform::kArch},
               {"  cli", kVersion},
               {"  zindle", url}});
  render::Echo("");

  checkCredentials(d, creds);
  checkReachable(d, url);
  const std::optional<config::Credentials> usable = checkRefresh(d, creds);
  const std::optional<config::Credentials> confirmed = checkRoundTrip(d, usable, url);
  const bool suggestFix = checkHosts(d, confirmed);
  // Takes the credentials as loaded at the start, not the refreshed or re-pointed ones.
  checkBridge(d, creds);
  checkFreshness(d);

  if (render::JSONMode()) {
    std::string text;
    try {
      // Details can carry bytes from paths or server answers. The replace handler substitutes
      // invalid UTF-8, where the default one would throw and lose the whole report.
      text = report(d, url).dump(2, ' ', false, json::error_handler_t::replace);
    } catch (const json::exception& e) {
      throw Error(std::string("encoding the doctor report: ") + e.what());
    }
    render::JSON(text);
    return;
  }
  render::Echo("");
  if (suggestFix) {
    render::Muted("To connect every installed MCP host and clean up the rest, run:");
    render::Echo("  zindle doctor --fix");
    render::Echo("");
  }
  render::Muted("Done. If a check failed, the hint after FAIL tells you what to do.");
}

// At 14:00, an expiry of 15:30 the same day gives "expires 15:30 (in 1h30m)". An expiry equal to
// now still counts as ahead, "in 0s". A non-finite one was turned into the epoch and so reads as
// long expired.
std::string expiry(platform::TimePoint now, double expiresAt) {
  const std::int64_t seconds = wholeSeconds(expiresAt);
  const platform::TimePoint moment{std::chrono::seconds(seconds)};
  const platform::CivilTime at = platform::LocalTime(seconds);
  const platform::CivilTime today =
      platform::LocalTime(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  std::string text = twoDigits(at.hour) + ":" + twoDigits(at.minute);
  // Compares local calendar days, not elapsed time: at 23:50, an expiry at 00:10 shows its date
  // although it is twenty minutes away.
  if (at.year != today.year || at.month != today.month || at.day != today.day) {
    text =
        std::to_string(at.year) + "-" + twoDigits(at.month) + "-" + twoDigits(at.day) + " " + text;
  }
  if (moment < now) return "expired " + text + " (" + roughDuration(now - moment) + " ago)";
  return "expires " + text + " (in " + roughDuration(moment - now) + ")";
}

// Expects a non-negative duration; expiry() ensures that by choosing the order of its subtraction.
// Below a minute, seconds are cut, not rounded: 59.9 s gives "59s".
std::string roughDuration(std::chrono::nanoseconds d) {
  using std::chrono::minutes;
  if (d < minutes(1)) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
  }
  // Rounding to the nearest minute before splitting lets the carry reach the larger units: 59 min
  // 30 s becomes 60 minutes and prints "1h", not "60m".
  const std::int64_t total =
      std::chrono::duration_cast<minutes>(d + std::chrono::seconds(30)).count();
  const std::int64_t days = total / (24 * 60);
  const std::int64_t hours = total / 60 % 24;
  const std::int64_t mins = total % 60;
  // With days present the minutes are dropped: 2 days, 3 hours and 20 minutes give "2d3h", and 1
  // day and 40 minutes give "1d".
  if (days > 0) {
    return std::to_string(days) + "d" + (hours > 0 ? std::to_string(hours) + "h" : "");
  }
  if (hours > 0) {
    return std::to_string(hours) + "h" + (mins > 0 ? std::to_string(mins) + "m" : "");
  }
  return std::to_string(mins) + "m";
}

// An org_id of "acme" with two teams gives "org=acme, teams=2". An undecodable body gives "org=?,
// teams=0", and the caller still passes the check on its status. The organisation is read first,
// so an error while reading the teams does not lose it.
std::string meSummary(std::string_view body) {
  std::string org;
  std::size_t teams = 0;
  try {
    const json me = decodeJSON(body);
    org = api::getString(me, "org_id");
    teams = api::getArray(me, "teams").size();
  } catch (const Error&) {
    // An answer that is not JSON leaves both unknown.
  }
  return "org=" + (org.empty() ? std::string("?") : org) + ", teams=" + std::to_string(teams);
}

std::unique_ptr<Command> newDoctorCmd(Globals& g) {
  auto cmd = std::make_unique<Command>(
      "doctor", "Check the setup end to end: sign-in, network, API and MCP hosts.",
      "Run this first when something feels wrong. Each line ends in PASS, FAIL or\n"
      "SKIP with a hint on what to do next. No personal data is printed.\n\n"
      "doctor exits 0 even when a check fails: it ran fine, the setup did not.\n"
      "With --output json, \"ok\" says whether every check passed.");
  cmd->args = NoArgs();
  // Shared because the flags write through raw pointers into this object and the run callback
  // reads it after this function has returned. The callback's copy keeps it alive as long as the
  // command holds the callback; the dry-run flag works the same way.
  auto d = std::make_shared<doctor>(doctor{g, false, false, {}});
  cmd->BoolFlag(&d->fix, "fix", 0,
                "Wire every installed MCP host that lacks zindle, and remove entries for hosts "
                "that are not installed or that duplicate another connection.");
  cmd->BoolFlag(&d->yes, "yes", 'y',
                "With --fix, quit and reopen Claude Desktop without asking when its config must "
                "change.");
  auto dryRun = std::make_shared<bool>(false);
  cmd->BoolFlag(dryRun.get(), "dry-run", 0,
                "With --fix, print the unified diff of each file the repairs would change, and "
                "write nothing.");
  cmd->run = [d, dryRun](Command&, const std::vector<std::string>&) {
    // Refused before any check runs or a request is sent.
    if (*dryRun && !d->fix) throw exits::New("--dry-run goes with --fix", exits::kUsage);
    // Has to stay a named local: host files are protected only while this object lives, and a
    // discarded temporary would be gone before the checks started.
    const auto run = startRun(*dryRun);
    runDoctor(*d);
  };
  return cmd;
}

}  // namespace zindle::cli
