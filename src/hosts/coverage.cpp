/*
 * Decides which hosts need no entry because they already reach the service another way. A settings
 * path from the plugin lookup covers Claude Code, and a list of agents fetched with the user's
 * credentials covers Claude Desktop. That list is checked for shape first, then searched for an
 * active connector whose last use, read by the strict date parser here, is recent enough. Failures
 * of the request or its decoding end as "not covered", so a caller goes on as if the connector did
 * not exist.
 */
#include "hosts/coverage.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "hosts/jsonconfig.h"

namespace zindle::hosts {

namespace {

constexpr auto kRecent = std::chrono::hours(720);

// Reads exactly `n` decimal digits at `pos`, with no sign or space allowed. The length is checked
// first, so a short text is refused without reading past its end. `out` may hold a partial number
// after a false return.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(int y, int m, int d) {
  // The year is counted from March, so the leap day falls at the end and needs no special case.
  // For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080
  // - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

int daysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Whether a string member is absent, null or a string, as a decoder of a
// record with that string field requires.
bool stringOrAbsent(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() || it->is_null() || it->is_string();
}

}  // namespace

std::optional<platform::TimePoint> parseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The shortest accepted text is 20 characters, 19 for date and time plus "Z". That length test
  // must stay ahead of the fixed-position separator tests, which index the text directly.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  // The month range is tested before `daysIn`, which uses the month as an array index. A leap
  // second written as ":60" is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  std::size_t p = 19;
  std::int64_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    std::size_t n = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      if (n == 9) return std::nullopt;
      nanos = nanos * 10 + (s[p] - '0');
      ++n;
      ++p;
    }
    if (n == 0) return std::nullopt;
    // Scales the fraction to nanoseconds: ".5" has read 5 with n = 1, and eight more factors of
    // ten make 500000000.
    for (std::size_t k = n; k < 9; ++k) nanos *= 10;
  }
  int offset = 0;
  if (p < s.size() && s[p] == 'Z') {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int oh, om;
    if (!digits(s, p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' ||
        !digits(s, p + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Seconds east of UTC, subtracted below: 10:00:00+02:00 has offset 7200 and becomes 08:00:00
    // UTC. The sign is read from s[p], so `p` may move past the six characters only afterwards.
    offset = (oh * 60 + om) * 60 * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  const std::int64_t secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  // The clock counts nanoseconds in 64 bits (the years 1677 to 2262); a time
  // beyond either end is held as that end, so it still compares as later or
  // earlier than now instead of overflowing.
  constexpr std::int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(platform::TimePoint::duration::max())
          .count();
  if (secs >= kLimit) return platform::TimePoint::max();
  if (secs <= -kLimit) return platform::TimePoint::min();
  return platform::TimePoint(std::chrono::duration_cast<platform::TimePoint::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

bool hasClaudeAIConnector(config::Credentials& creds, platform::TimePoint now) {
  try {
    const api::Response resp = api::Get(creds, "/api/v1/agents");
    if (resp.Status != 200) return false;
    const nlohmann::json list = nlohmann::json::parse(resp.Body);
    if (!list.is_array()) return false;
    // One element of the wrong shape makes the whole list undecodable.
    for (const auto& agent : list) {
      if (agent.is_null()) continue;
      if (!agent.is_object()) return false;
      for (const char* key : {"status", "agent_kind", "client_slug", "last_active_at"}) {
        if (!stringOrAbsent(agent, key)) return false;
      }
    }
    // A second pass, so that a match early in the list cannot give yes before a malformed later
    // element has been seen.
    for (const auto& agent : list) {
      if (api::getString(agent, "status") != "active" ||
          api::getString(agent, "agent_kind") != "oauth" ||
          api::getString(agent, "client_slug") != "claude-web") {
        continue;
      }
      const auto last = parseRFC3339(api::getString(agent, "last_active_at"));
      // A time that does not parse leaves this agent out but lets the search go on. Exactly 720
      // hours ago is no longer recent.
      if (last && now - *last < kRecent) return true;
    }
  } catch (const std::exception&) {
    // Unreachable, refused, or not JSON: not covered.
  }
  return false;
}

std::map<std::string, std::string> coveredElsewhere(const std::string& env,
                                                    config::Credentials* creds,
                                                    platform::TimePoint now) {
  std::map<std::string, std::string> covered;
  const std::string settings = ClaudeCodePluginSettings();
  if (!settings.empty() && env == "prod") {
    covered["claude-code"] = "connected through the Zindle plugin (" + settings + ")";
  }
  // Null credentials skip the request altogether; otherwise each call of this function makes one.
  if (creds != nullptr && hasClaudeAIConnector(*creds, now)) {
    covered["claude-desktop"] = "connected through the claude.ai connector";
  }
  return covered;
}

}  // namespace zindle::hosts
