// Home-cell discovery: asking the configured cell whether it holds the
// signed-in organisation's data and, if not, which cell does.
//
// The answer is only ever a URL the client may trust: a known cell, or one
// that the current (already trusted) cell lists in its cell directory. Every
// failure — no network, a time-out, 401, a redirect, bad JSON, an unknown or
// unsafe URL — means "no change"; nothing is thrown.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace zindle::residency {

// The canonical API URL of the organisation's home cell when `currentURL`
// says it is not that cell; the empty string otherwise (no change). Sends at
// most two GET requests to `currentURL`, of at most 5 seconds each: the
// home-cell question with a copy of `headers` (the caller's credentials),
// and, only for a cell that is not built in, the cell directory without
// them.
std::string DiscoverHomeCell(std::string_view currentURL, const http::Headers& headers);

// The cell directory that the cell at `url` publishes: cell name to
// canonical API URL, entries without a usable API URL left out. Nothing on
// any failure or when no entry is usable. The request carries no headers of
// the program's own, so no credentials reach the directory.
std::optional<std::map<std::string, std::string>> fetchCellDirectory(std::string_view url);

}  // namespace zindle::residency
