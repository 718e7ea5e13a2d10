// Residency cells: the built-in table of known cells, recognising a cell's
// refusal of an organisation it does not hold, and explaining it.
//
// The client only ever switches itself to a URL that is one of the known
// cells' API URLs (or, for discovery, one the current cell publishes in its
// cell directory). A URL named by the service is never trusted merely
// because the service named it. Nothing here touches the network.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zindle::residency {

// The known cells, cell name to API URL, every URL in canonical form
// (see `normalize`): "zurich" (production) and "mumbai" (India).
const std::map<std::string, std::string>& cells();

// The known cells' dashboard URLs, in canonical form.
const std::set<std::string>& dashboards();

// A recognised residency refusal.
struct Refusal {
  // The name of the refusing cell as the service gave it; empty when not given.
  std::string ThisCell;
  // The organisation's cell's API URL, canonical; set only for a known cell.
  std::string TargetAPI;
  // That cell's dashboard URL, canonical; set only when it is in `dashboards`.
  std::string TargetDashboard;

  bool operator==(const Refusal&) const = default;
};

// The canonical origin "https://<lower-case host>" of an HTTPS URL without
// user information, port, query or fragment and with an empty or "/" path;
// the empty string for any other input.
std::string normalize(std::string_view rawURL);

// Whether the URL, after removing trailing "/", is exactly (byte for byte)
// one of the known cells' API URLs.
bool IsAllowedAPIURL(std::string_view url);

// Whether `normalize` accepts the URL and its canonical form is one of the
// known cells' API URLs.
bool IsSafeCellTarget(std::string_view url);

// The name of the cell whose API URL equals `apiURL` exactly; empty if none.
std::string RegionFor(std::string_view apiURL);

// The known cells' names in ascending byte order.
std::vector<std::string> sortedRegions();

// Whether an organisation chosen with `use` (the credentials' active org)
// differs from the signed-in one, in which case home-cell discovery, which
// reports the signed-in organisation's cell, must not run.
bool SelectionOverridesDiscovery(std::string_view activeOrgID, std::string_view orgID);

// The refusal carried by an answer: a 403 whose JSON body has a "detail"
// object with "code" "ORG_WRONG_RESIDENCY_CELL". Nothing for any other answer.
std::optional<Refusal> ParseRefusal(int status, std::string_view body);

// The API URLs to try after a refusal, in order: the refusal's target alone
// when it is set and differs from `current` (trailing "/" ignored);
// otherwise every known cell except `current` and the refusing cell.
std::vector<std::string> CandidateHosts(const Refusal& refusal, std::string_view current);

// The explanation of a refusal for a person, lines joined by "\n" with no
// final line feed. `url` is the API URL that refused, shown unchanged.
std::string WrongRegionMessage(const Refusal& refusal, std::string_view url);

}  // namespace zindle::residency
