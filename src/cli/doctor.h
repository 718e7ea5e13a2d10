// `zindle doctor`: the whole setup of one environment checked end to end,
// one PASS/FAIL/SKIP line per check, or a JSON report for scripts. Nothing
// is changed without --fix, and then only MCP host configuration files;
// a new service URL is never saved (the next command does that).
//
// The pieces below are declared here for the command's own files
// (doctor.cpp, doctor_hosts.cpp, doctor_bridge.cpp) and their tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/root.h"
#include "config/credentials.h"
#include "platform/clock.h"

namespace zindle::cli {

// One check's outcome, also the record of the JSON report.
struct checkResult {
  std::string Check;   // "check"
  std::string Status;  // "status": "pass", "fail" or "skip"
  std::string Detail;  // "detail": the hint; null in JSON when empty
};

// The state of one run.
struct doctor {
  const Globals& globals;
  bool fix = false;
  bool yes = false;
  std::vector<checkResult> results;

  // Records a check's outcome and prints its line.
  void emit(std::string_view check, std::string_view status, std::string detail);
};

// The whole command: the checks in order, then the closing lines or the
// JSON report. Throws only when the credentials file cannot be read.
void runDoctor(doctor& d);

// The host checks: one line per host that matters, repairs with --fix.
// `creds` serve only the question whether a claude.ai connector covers a
// host; they point at the cell that answered the round trip, or are none.
// Returns whether the closing lines should suggest `zindle doctor --fix`.
bool checkHosts(doctor& d, const std::optional<config::Credentials>& creds);

// Whether the bare `zindle` that a host launches is on PATH, is this
// program, and starts as a bridge that answers `initialize` and
// `tools/list` within a host's start-up limit. `stored` is the sign-in as
// loaded: its service URL is pinned for the started bridge, so that the
// bridge neither discovers nor saves another one.
void checkBridge(doctor& d, const std::optional<config::Credentials>& stored);

// The start-up limit the bridge check holds the bridge to: what Codex, the
// strictest common host, allows a server by default. Replaceable (tests).
extern std::chrono::milliseconds bridgeStartLimit;

// "expires 14:05 (in 2m)", "expired 2024-03-01 09:00 (1d6h ago)": the
// moment `expiresAt` (seconds since the Unix epoch, fractions dropped) in
// the local time zone, as a time of day when it falls on the same day as
// `now`, else with its date.
std::string expiry(platform::TimePoint now, double expiresAt);

// A short text for a non-negative duration: "59s", "2m", "3h", "1d1h".
std::string roughDuration(std::chrono::nanoseconds d);

// "org=<org id or ?>, teams=<count>" from a /api/v1/me body.
std::string meSummary(std::string_view body);

}  // namespace zindle::cli
