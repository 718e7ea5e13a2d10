/*
 * Fetches a release list over HTTP, decodes it into plain records and picks the highest version
 * among those that qualify. Latest resolves the endpoint, sends the request and passes the body to
 * NewestIn, which filters the decoded releases and ranks them with parse and compare; IsNewer
 * applies the same two to a pair of texts. The endpoint override is shared by the whole process
 * and is used only under urlMu. Decoding failures leave through undecodable, so they share one
 * message prefix.
 */
#include "releases/releases.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "exits/error.h"
#include "http/http.h"
#include "http/url.h"
#include "platform/fs.h"
#include "util/quote.h"
#include "util/rawjson.h"
#include "util/strings.h"

namespace zindle::releases {

namespace {

using nlohmann::json;

constexpr std::string_view kTagPrefix = "cli-v";
constexpr std::string_view kAssetPrefix = "zindle-";

std::mutex urlMu;
std::string& urlOverride() {
  static std::string url;
  return url;
}

// The lookup's own client: the only one of the program that follows
// redirects.
http::Client& releaseClient() {
  static http::Client client(http::ClientOptions{.followRedirects = true});
  return client;
}

// One release as the list gives it; other members are ignored.
struct Release {
  std::string tag;
  bool draft = false;
  bool prerelease = false;
  std::vector<std::string> assetNames;
};

[[noreturn]] void undecodable(const std::string& why) {
  throw Error("decoding the release list: " + why);
}

// A member read the way a typed decoder reads a field: absent or null
// leaves the default, any other type than the field's is a failure.
const json* field(const json& obj, const char* key, bool (json::*is)() const noexcept,
                  const char* typeName) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // `is` is a member predicate such as &json::is_boolean: a "draft" holding text fails as "draft"
  // is string, not a boolean.
  if (!((*it).*is)()) {
    undecodable(std::string("\"") + key + "\" is " + it->type_name() + ", not " + typeName);
  }
  // Points into `obj`, so it is valid only while the parsed document lives.
  return &*it;
}

Release decodeRelease(const json& item) {
  Release r;
  // A null entry becomes a release with an empty tag, which NewestIn drops for lacking the prefix.
  if (item.is_null()) return r;
  if (!item.is_object()) undecodable(std::string("a release is ") + item.type_name());
  if (const json* v = field(item, "tag_name", &json::is_string, "a string")) {
    r.tag = v->get<std::string>();
  }
  if (const json* v = field(item, "draft", &json::is_boolean, "a boolean")) {
    r.draft = v->get<bool>();
  }
  if (const json* v = field(item, "prerelease", &json::is_boolean, "a boolean")) {
    r.prerelease = v->get<bool>();
  }
  if (const json* assets = field(item, "assets", &json::is_array, "an array")) {
    for (const json& asset : *assets) {
      if (asset.is_null()) {
        // A null asset counts as one without a name, which cannot match the asset prefix.
        r.assetNames.emplace_back();
        continue;
      }
      if (!asset.is_object()) undecodable(std::string("an asset is ") + asset.type_name());
      const json* name = field(asset, "name", &json::is_string, "a string");
      r.assetNames.push_back(name != nullptr ? name->get<std::string>() : std::string());
    }
  }
  return r;
}

// The body's first JSON value as a list of releases; `null` is an empty one.
std::vector<Release> decodeReleases(std::string_view body) {
  const util::JSONScan scan = util::ScanValue(body);
  if (!scan.ok) undecodable(scan.error);
  // Cut at the end of the first value, since json::parse would reject further text after it. With
  // exceptions off, a failed parse gives a discarded value, turned into an Error below.
  const json doc = json::parse(body.substr(0, scan.end), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) undecodable("malformed text");
  std::vector<Release> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) undecodable(std::string("expected an array, got ") + doc.type_name());
  out.reserve(doc.size());
  for (const json& item : doc) out.push_back(decodeRelease(item));
  return out;
}

bool hasZindleAsset(const Release& r) {
  return std::any_of(r.assetNames.begin(), r.assetNames.end(),
                     [](const std::string& name) { return util::StartsWith(name, kAssetPrefix); });
}

}  // namespace

std::string ReleasesURL() {
  std::lock_guard lock(urlMu);
  // Returned by value, so the copy is made while the lock is held.
  if (!urlOverride().empty()) return urlOverride();
  std::string fromEnv = platform::Getenv(kReleasesURLVariable);
  return fromEnv.empty() ? kReleasesURL : fromEnv;
}

void SetReleasesURL(std::string url) {
  std::lock_guard lock(urlMu);
  urlOverride() = std::move(url);
}

std::string ReleasesHost() {
  // An endpoint that does not parse as a URL gives an empty host name.
  const auto url = http::ParseUrl(ReleasesURL());
  return url ? url->host : std::string();
}

std::string Latest(std::chrono::milliseconds deadline) {
  const std::string url = ReleasesURL();
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.headers.Add("Accept", "application/vnd.github+json");
  // GitHub's API refuses requests that carry no User-Agent.
  request.headers.Add("User-Agent", std::string("zindle-cli/") + ZINDLE_VERSION);
  // A zero or negative deadline means the caller sets none. A deadline of 2000 ms is kept, while
  // 8000 ms is cut to 5000.
  request.timeout = deadline > std::chrono::milliseconds::zero() ? std::min(deadline, kClientLimit)
                                                                 : kClientLimit;

  http::Response response;
  try {
    response = releaseClient().Do(request);
  } catch (const Error& err) {
    throw err.WrapAs("Get " + util::Quote(url) + ": " + err.message());
  }
  if (response.status != 200) {
    throw Error("GitHub returned HTTP " + std::to_string(response.status));
  }
  return NewestIn(response.body);
}

std::string NewestIn(std::string_view body) {
  std::string best;
  Version bestVersion;
  for (const Release& r : decodeReleases(body)) {
    if (r.draft || r.prerelease) continue;
    if (!util::StartsWith(r.tag, kTagPrefix)) continue;
    if (!hasZindleAsset(r)) continue;
    std::string text = r.tag.substr(kTagPrefix.size());
    const std::optional<Version> v = parse(text);
    if (!v) continue;
    // The strict comparison keeps the earlier of two equal versions: once "1.2" is held, a later
    // "1.2.0" does not replace it. `best` is empty only until the first pick, because parse
    // accepts no empty text.
    if (best.empty() || compare(*v, bestVersion) > 0) {
      best = std::move(text);
      bestVersion = *v;
    }
  }
  return best;
}

std::optional<Version> parse(std::string_view text) {
  // Without the mark, find gives npos and substr keeps the whole text. "1.2.0-rc1+b7" becomes
  // "1.2.0-rc1" here and "1.2.0" on the next line.
  text = text.substr(0, text.find('+'));
  text = text.substr(0, text.find('-'));
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  Version out;
  for (const std::string& piece : util::Split(text, '.')) {
    if (piece.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tested before the multiplication, so n * 10 + digit cannot pass kMax, 9223372036854775807.
      // With n at 922337203685477580, a 7 is still accepted and an 8 is refused.
      if (n > (kMax - digit) / 10) return std::nullopt;
      n = n * 10 + digit;
    }
    out.push_back(n);
  }
  return out;
}

int compare(const Version& a, const Version& b) {
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The shorter version is padded with zeros: 1.2 against 1.2.1 first differs at index 2, 0
    // against 1, and gives -1.
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

// Suffixes play no part, as parse drops them: "1.2.0" against "1.2.0-rc1" is comparable but not
// newer.
Newer IsNewer(std::string_view a, std::string_view b) {
  const auto va = parse(a);
  const auto vb = parse(b);
  if (!va || !vb) return {};
  return {compare(*va, *vb) > 0, true};
}

}  // namespace zindle::releases
