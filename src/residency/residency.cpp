#include "residency/residency.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "config/env.h"
#include "http/url.h"
#include "util/strings.h"

namespace zindle::residency {

namespace {

using nlohmann::json;

constexpr std::string_view kWrongCellCode = "ORG_WRONG_RESIDENCY_CELL";

// The text of a "this_cell" value: strings unchanged, numbers in their
// shortest decimal form (plain up to 1e21, as JSON numbers are usually
// printed), booleans as true/false, objects and arrays as compact
// JSON, null as nothing.
std::string cellText(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return util::FormatFloatShortest(v.get<double>(), 21);
    case json::value_t::null:
      return "";
    default:
      return v.dump();
  }
}

}  // namespace

const std::map<std::string, std::string>& cells() {
  static const std::map<std::string, std::string> table{
      {"zurich", config::kProdAPIURL},
      {"mumbai", config::kIndiaAPIURL},
  };
  return table;
}

const std::set<std::string>& dashboards() {
  static const std::set<std::string> set{config::kProdDashboardURL, config::kIndiaDashboardURL};
  return set;
}

std::string normalize(std::string_view rawURL) {
  const std::optional<http::Url> u = http::ParseUrl(rawURL);
  if (!u || u->scheme != "https") return "";
  // The delimiters count, not only what follows them: "https://h:" names a
  // port and "https://h/?" a query, and neither is a bare origin.
  if (u->hasUserinfo || u->hasPort || u->hasQuery || u->hasFragment) return "";
  if (!u->path.empty() && u->path != "/") return "";
  if (u->host.empty()) return "";
  return "https://" + util::ToLower(u->host);
}

bool IsAllowedAPIURL(std::string_view url) {
  const std::string trimmed = util::TrimRight(url, '/');
  for (const auto& [name, api] : cells()) {
    if (api == trimmed) return true;
  }
  return false;
}

bool IsSafeCellTarget(std::string_view url) {
  const std::string canonical = normalize(url);
  return !canonical.empty() && IsAllowedAPIURL(canonical);
}

std::string RegionFor(std::string_view apiURL) {
  for (const auto& [name, api] : cells()) {
    if (api == apiURL) return name;
  }
  return "";
}

std::vector<std::string> sortedRegions() {
  std::vector<std::string> names;
  for (const auto& entry : cells()) names.push_back(entry.first);
  std::sort(names.begin(), names.end());
  return names;
}

bool SelectionOverridesDiscovery(std::string_view activeOrgID, std::string_view orgID) {
  return !activeOrgID.empty() && activeOrgID != orgID;
}

std::optional<Refusal> ParseRefusal(int status, std::string_view body) {
  if (status != 403) return std::nullopt;
  const json root = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;

  // A missing "detail" cannot be decoded; a null one decodes to empty fields
  // and so carries no code. Either way it is no refusal.
  const auto detail = root.find("detail");
  if (detail == root.end() || !detail->is_object()) return std::nullopt;
  const auto code = detail->find("code");
  if (code == detail->end() || !code->is_string() || code->get<std::string>() != kWrongCellCode) {
    return std::nullopt;
  }

  Refusal refusal;
  if (const auto thisCell = detail->find("this_cell"); thisCell != detail->end()) {
    refusal.ThisCell = cellText(*thisCell);
  }

  const auto targets = detail->find("target_hosts");
  if (targets == detail->end() || !targets->is_object()) return refusal;
  if (const auto api = targets->find("api"); api != targets->end() && api->is_string()) {
    const std::string text = api->get<std::string>();
    if (IsSafeCellTarget(text)) refusal.TargetAPI = normalize(text);
  }
  if (const auto dash = targets->find("dashboard"); dash != targets->end() && dash->is_string()) {
    const std::string canonical = normalize(dash->get<std::string>());
    if (!canonical.empty() && dashboards().count(canonical) != 0) {
      refusal.TargetDashboard = canonical;
    }
  }
  return refusal;
}

std::vector<std::string> CandidateHosts(const Refusal& refusal, std::string_view current) {
  const std::string here = util::TrimRight(current, '/');
  if (!refusal.TargetAPI.empty() && refusal.TargetAPI != here) return {refusal.TargetAPI};

  std::string refusing;
  if (const auto it = cells().find(refusal.ThisCell); it != cells().end()) refusing = it->second;
  std::vector<std::string> out;
  for (const std::string& name : sortedRegions()) {
    const std::string& api = cells().at(name);
    if (api == here || api == refusing) continue;
    out.push_back(api);
  }
  return out;
}

std::string WrongRegionMessage(const Refusal& refusal, std::string_view url) {
  std::vector<std::string> lines;
  lines.push_back("This organisation's data is stored in a different residency region, and " +
                  std::string(url) + " (the '" + refusal.ThisCell + "' cell) cannot serve it.");
  if (!refusal.TargetAPI.empty()) {
    lines.push_back("Its API endpoint is " + refusal.TargetAPI + ".");
  }
  if (!refusal.TargetDashboard.empty()) {
    lines.push_back("Its dashboard is " + refusal.TargetDashboard + ".");
  }
  if (refusal.TargetAPI.empty()) {
    std::vector<std::string> known;
    for (const std::string& name : sortedRegions()) known.push_back(name + ": " + cells().at(name));
    lines.push_back("Cells known to this CLI — " + util::Join(known, ", ") + ".");
    lines.push_back(
        "If your region is missing here, upgrade the CLI (`zindle upgrade`) or point ZINDLE_URL "
        "at your region's API host.");
  }
  return util::Join(lines, "\n");
}

}  // namespace zindle::residency
