// Residency recovery without a person: once per run the bridge asks its
// cell for the organisation's home cell before the first call, and after a
// residency refusal it finds the right cell and lets the caller repeat the
// call once. A new cell is saved as the environment's `zindle_url`, so
// later calls, later runs and the command line all use it. Neither runs
// when ZINDLE_URL pins the URL, without credentials, or when the stored URL
// is not a known cell (a self-hosted or development service).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "exits/error.h"
#include "http/http.h"
#include "residency/residency.h"

namespace zindle::bridge {

// Home-cell discovery, attempted at most once per run whatever its outcome;
// only the first call of a run does anything.
void ensureHomeCell(Bridge& b);

// After a refusal of a call sent to `refusedURL`: the API URL to repeat the
// call at (switched to and saved, or already stored by another call that
// was refused first), or empty.
std::string recoverResidency(Bridge& b, const residency::Refusal& refusal,
                             std::string_view refusedURL);

// Whether GET <url>/api/v1/me with these headers answers 200 within 10
// seconds.
bool answersMe(Bridge& b, std::string_view url, const http::Headers& headers);

// Stores the URL as the environment's `zindle_url` (under `credMu` and the
// credentials lock; only that member of the file changes) and logs the
// switch with the reason word, or the failure to save. A file that holds
// the URL already (another call switched first) is neither written nor
// logged again; a removed file (signed out) is not written back.
void saveURL(Bridge& b, const std::string& url, std::string_view reason);

// The refusal carried by an error of `call`: a non-2xx answer that
// `residency::ParseRefusal` recognises; nothing otherwise.
std::optional<residency::Refusal> refusalOf(const Error& err);

// The service URL that a failed `call` went to; empty for other errors.
std::string refusedURL(const Error& err);

}  // namespace zindle::bridge
