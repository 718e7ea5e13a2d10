#include "residency/discovery.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "exits/error.h"
#include "residency/residency.h"
#include "util/rawjson.h"
#include "util/strings.h"

namespace zindle::residency {

namespace {

using nlohmann::json;

constexpr std::chrono::milliseconds kDiscoveryTimeout{5000};

// The client of discovery: redirects are never followed (a 3xx answer is
// just not a 200), and every request carries the 5-second deadline.
http::Client& discoveryClient() {
  static http::Client client(http::ClientOptions{.followRedirects = false});
  return client;
}

// GET of `url`; the body of a 200 answer, nothing for any other answer or a
// transport failure.
std::optional<std::string> get200(std::string url, const http::Headers& headers) {
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers = headers;
  request.timeout = kDiscoveryTimeout;
  try {
    http::Response response = discoveryClient().Do(request);
    if (response.status != 200) return std::nullopt;
    return std::move(response.body);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The first JSON value of a body (anything after it is not looked at),
// decoded; a discarded value when there is none.
json firstValue(std::string_view body) {
  const util::JSONScan scan = util::ScanValue(body);
  if (!scan.ok) return json(json::value_t::discarded);
  return json::parse(body.substr(0, scan.end), nullptr, /*allow_exceptions=*/false);
}

// The member `name` of an object value, or nullptr.
const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string DiscoverHomeCell(std::string_view currentURL, const http::Headers& headers) {
  const std::string current = util::TrimRight(currentURL, '/');
  const std::optional<std::string> body = get200(current + "/api/v1/residency/cell", headers);
  if (!body) return "";

  const json answer = firstValue(*body);
  const json* isHome = member(answer, "is_home_cell");
  if (isHome == nullptr || !isHome->is_boolean() || isHome->get<bool>()) return "";
  const json* cellHosts = member(answer, "cell_hosts");
  const json* api = cellHosts == nullptr ? nullptr : member(*cellHosts, "api");
  if (api == nullptr || !api->is_string()) return "";

  const std::string form = normalize(api->get<std::string>());
  if (form.empty() || form == current) return "";
  if (IsAllowedAPIURL(form)) return form;

  // Not a built-in cell: trust it only when the current cell, which we
  // already talk to, lists it. The host the answer names is never asked.
  if (const auto directory = fetchCellDirectory(current)) {
    for (const auto& [name, listed] : *directory) {
      if (listed == form) return form;
    }
  }
  return "";
}

std::optional<std::map<std::string, std::string>> fetchCellDirectory(std::string_view url) {
  const std::optional<std::string> body =
      get200(util::TrimRight(url, '/') + "/.well-known/zindle-cells", http::Headers{});
  if (!body) return std::nullopt;

  const json listing = firstValue(*body);
  const json* cellsMember = member(listing, "cells");
  if (cellsMember == nullptr || !cellsMember->is_object()) return std::nullopt;
  std::map<std::string, std::string> directory;
  for (const auto& [name, entry] : cellsMember->items()) {
    const json* api = member(entry, "api");
    if (api == nullptr || !api->is_string()) continue;
    std::string form = normalize(api->get<std::string>());
    if (!form.empty()) directory[name] = std::move(form);
  }
  if (directory.empty()) return std::nullopt;
  return directory;
}

}  // namespace zindle::residency
