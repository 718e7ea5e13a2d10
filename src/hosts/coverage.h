// Hosts that already reach the service without an entry of this program:
// Claude Code through the program's own Claude Code plugin, Claude Desktop
// through a claude.ai connector. An entry written for them would give the
// host the same server twice.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/credentials.h"
#include "platform/clock.h"

namespace zindle::hosts {

// Host name → the reason printed after "already ": "connected through the
// Zindle plugin (<settings path>)" for claude-code (only in the prod
// environment), "connected through the claude.ai connector" for
// claude-desktop (only with credentials). Never fails.
std::map<std::string, std::string> coveredElsewhere(const std::string& env,
                                                    config::Credentials* creds,
                                                    platform::TimePoint now);

// Whether the signed-in user has an active claude.ai connector used less
// than 30 days before `now` (a time ahead of `now` counts as recent). Any
// failure of the request or its answer means no.
bool hasClaudeAIConnector(config::Credentials& creds, platform::TimePoint now);

// An RFC 3339 date-time ("2024-05-01T10:00:00Z", fractional seconds up to
// nanoseconds, "Z" or a ±hh:mm offset).
std::optional<platform::TimePoint> parseRFC3339(std::string_view text);

}  // namespace zindle::hosts
