// The newest published CLI release, and the order of dotted version numbers.
//
// Releases are published on the maker's public release repository on
// GitHub; `Latest` reads one page of its release list through GitHub's REST
// API. Nothing here downloads or installs anything: `upgrade` and the
// freshness check of `doctor` only compare and tell.
//
// This is the one lookup of the program that follows redirects (GitHub
// answers a renamed or transferred repository with one); every other client
// treats a 3xx answer as an ordinary status.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zindle::releases {

// The release list endpoint: one page of at most 50 releases.
inline constexpr const char* kReleasesURL =
    "https://api.github.com/repos/TarnwickLabs/homebrew-vyr/releases?per_page=50";

// The environment variable that names another endpoint for a whole run:
// a mirror of the release list, or a release record served on the local
// machine when the packages are checked before they are published.
inline constexpr const char* kReleasesURLVariable = "ZINDLE_RELEASES_URL";

// The endpoint in use: the one set with `SetReleasesURL` (tests point it at
// a stand-in server), else `ZINDLE_RELEASES_URL` when it is set and not
// empty, else `kReleasesURL`. An empty text restores the default.
std::string ReleasesURL();
void SetReleasesURL(std::string url);

// The host name of the endpoint in use ("api.github.com"), for messages.
std::string ReleasesHost();

// Every request of the lookup is also bounded by this overall limit,
// whatever deadline the caller gives.
inline constexpr std::chrono::milliseconds kClientLimit{5000};

// The version of the newest qualifying release, without its "cli-v" tag
// prefix and spelled exactly as the tag spells it ("0.10.0", "1.2.0-rc1");
// empty when no release qualifies. A release qualifies when it is neither
// a draft nor a pre-release, its tag begins with "cli-v" followed by a
// version `parse` accepts, and at least one of its assets is named
// "zindle-…". Among equal versions the first one listed wins.
//
// Throws zindle::Error:
// - a transport failure as `Get "<url>": <reason>`, with the HTTP layer's
//   `TransportError` detail reachable (time-outs included);
// - "GitHub returned HTTP <status>" for any status but 200;
// - "decoding the release list: <why>" when the body is not a list of
//   releases.
std::string Latest(std::chrono::milliseconds deadline);

// The version `Latest` picks from a release list's body (the same rules,
// the same "decoding the release list: …" errors), without a request.
std::string NewestIn(std::string_view body);

// A parsed version: its dot-separated numbers.
using Version = std::vector<std::uint64_t>;

// The numbers of a version text: build metadata after "+" and a
// pre-release suffix after "-" are ignored, and every remaining
// dot-separated piece must be a non-empty run of decimal digits (leading
// zeros allowed) that fits a 64-bit signed integer. Nothing otherwise
// (an empty text, "v1.2", "1..2", "1.x").
std::optional<Version> parse(std::string_view text);

// Above zero when `a` is the later version, zero when equal (missing
// positions count as 0, so 1.2 equals 1.2.0), below zero otherwise.
int compare(const Version& a, const Version& b);

struct Newer {
  bool newer = false;
  // Both texts are versions; otherwise `newer` is false.
  bool comparable = false;
};

// Whether version text `a` is later than version text `b`.
Newer IsNewer(std::string_view a, std::string_view b);

}  // namespace zindle::releases
