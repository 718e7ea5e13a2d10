// The "mcp bridge" check of doctor: the commonest reason a host shows
// "server failed" is that the bridge never started — the bare name is not
// on the PATH the host sees, it finds an older copy, or start-up is slower
// than the host allows. So the check resolves the name the way a host
// does, starts it with the arguments a host entry holds, and times the
// first two requests every host sends. It writes and saves nothing.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "cli/doctor.h"
#include "cli/executable.h"
#include "hosts/command.h"
#include "hosts/hosts.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/localtime.h"
#include "util/strings.h"

namespace zindle::cli {

std::chrono::milliseconds bridgeStartLimit{10000};

namespace {

using nlohmann::json;
using Clock = platform::Child::Clock;
using ReadStatus = platform::Child::ReadStatus;

constexpr const char* kCheck = "mcp bridge";
// How long `<program> --version` may take to tell what it is.
constexpr std::chrono::seconds kVersionLimit{5};
// How long the bridge may take to end once its input is closed.
constexpr std::chrono::seconds kExitLimit{2};
// The tool lists a bridge offers when the service could not give its own.
constexpr const char* kPlaceholderTools[] = {"zindle_unreachable", "zindle_wrong_region"};

std::string seconds(std::chrono::nanoseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fs",
                std::chrono::duration_cast<std::chrono::duration<double>>(d).count());
  return buf;
}

std::string limitText() {
  const auto ms = bridgeStartLimit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return seconds(bridgeStartLimit);
}

// The version `<path> --version` reports as "zindle, version X"; nothing
// when it says anything else, fails or takes too long.
std::optional<std::string> reportedVersion(const std::string& path) {
  std::string out;
  try {
    out = hosts::command(kVersionLimit, path, {"--version"});
  } catch (const Error&) {
    return std::nullopt;
  }
  constexpr std::string_view kPrefix = "zindle, version ";
  const std::string_view line = std::string_view(out).substr(0, out.find('\n'));
  if (!util::StartsWith(line, kPrefix)) return std::nullopt;
  return std::string(util::TrimSpace(line.substr(kPrefix.size())));
}

// The last line the program wrote to standard error, as a note.
std::string saidNote(const platform::Child& child) {
  std::string_view text = util::TrimSpace(child.ErrorOutput());
  if (text.empty()) return "";
  const std::size_t nl = text.rfind('\n');
  if (nl != std::string_view::npos) text = text.substr(nl + 1);
  return "; it said: " + std::string(util::TrimSpace(text));
}

// Reads answers until the one for `id` (other lines are skipped).
ReadStatus awaitAnswer(platform::Child& child, int id, Clock::time_point deadline, json& answer) {
  std::string line;
  for (;;) {
    const ReadStatus status = child.ReadLine(line, deadline);
    if (status != ReadStatus::kLine) return status;
    json msg = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!msg.is_object()) continue;
    const auto it = msg.find("id");
    if (it == msg.end() || !it->is_number_integer() || it->get<int>() != id) continue;
    answer = std::move(msg);
    return ReadStatus::kLine;
  }
}

std::string request(int id, const char* method, json params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}
             .dump() +
         "\n";
}

// What a host would make of the tool list: how many tools it holds, and
// why, when they are not the service's own.
struct toolsSeen {
  std::string count;    // " (12 tools)", or empty
  std::string warning;  // "; …", or empty
};
toolsSeen toolsIn(const json& answer) {
  if (const auto error = answer.find("error"); error != answer.end()) {
    const std::string message = error->is_object() ? api::getString(*error, "message") : "";
    return {"", "; tools/list answered with an error (" + message +
                    "), so a host would see no tools — the checks above say why"};
  }
  const json& tools = api::getArray(api::getObject(answer, "result"), "tools");
  if (tools.size() == 1) {
    const std::string name = api::getString(tools[0], "name");
    for (const char* placeholder : kPlaceholderTools) {
      if (name == placeholder) {
        return {"", "; the service did not list its tools, so a host would see only " + name +
                        " — the checks above say why"};
      }
    }
  }
  return {" (" + std::to_string(tools.size()) + " tools)", ""};
}

}  // namespace

void checkBridge(doctor& d, const std::optional<config::Credentials>& stored) {
  const hosts::Launch launch = hosts::LaunchFor(d.globals.env);
  const std::string shownLine = launch.command + " " + util::Join(launch.args, " ");
  if (launch.command != "zindle") {
    d.emit(kCheck, "skip",
           "hosts start the bridge as `" + shownLine + "`, which fetches zindle when it runs; " +
               "not checked here");
    return;
  }

  const std::string self = executablePath();
  const std::string selfDir =
      self.empty() ? "the folder that holds zindle" : platform::DirName(self);
  const std::string found = platform::LookPath(launch.command);
  if (found.empty()) {
    d.emit(kCheck, "fail",
           "no `zindle` on PATH, so a host cannot start the bridge — add " + selfDir +
               " to the PATH the host sees (desktop apps often get a shorter PATH than a "
               "terminal)");
    return;
  }

  std::string who = found + " (this program)";
  if (self.empty() || !platform::SameFile(found, self)) {
    const std::optional<std::string> version = reportedVersion(found);
    if (!version) {
      d.emit(kCheck, "fail",
             "PATH finds " + found +
                 ", which is not zindle (it reports no zindle version) — a host would start it "
                 "instead: rename or remove it, or put " +
                 selfDir + " first on PATH");
      return;
    }
    if (*version != kVersion) {
      d.emit(kCheck, "fail",
             "PATH finds " + found + ", which reports version " + *version +
                 ", not this program (" + kVersion +
                 ") — a host would start that copy: upgrade or remove it, or put " + selfDir +
                 " first on PATH");
      return;
    }
    who = found + " (another copy of zindle " + kVersion + ")";
  }

  // Left to itself, the bridge asks for the organisation's home cell and
  // saves the answer as the sign-in's URL; pinned to the URL it would use
  // anyway, it saves nothing.
  std::vector<std::pair<std::string, std::string>> env;
  if (platform::Getenv("ZINDLE_URL").empty() && stored && !stored->ZindleURL.empty()) {
    env.emplace_back("ZINDLE_URL", stored->ZindleURL);
  }
  std::vector<std::string> argv = {launch.command};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());

  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + bridgeStartLimit;
  std::optional<platform::Child> child;
  try {
    child.emplace(found, argv, env);
  } catch (const Error& err) {
    d.emit(kCheck, "fail", err.message());  // "start <file>: <reason>"
    return;
  }

  auto unanswered = [&](const char* method, ReadStatus status) {
    std::string detail = "`" + shownLine + "` runs " + who + ", but it ";
    if (status == ReadStatus::kTimeout) {
      // A host stops waiting here, and so does the check.
      child->Wait(Clock::now());
      detail += std::string("did not answer `") + method + "` within the " + limitText() +
                " a host allows";
    } else {
      child->CloseInput();
      const std::optional<int> exit = child->Wait(Clock::now() + kExitLimit);
      detail += std::string("ended before answering `") + method + "`";
      if (exit) detail += " (exit status " + std::to_string(*exit) + ")";
    }
    d.emit(kCheck, "fail", detail + saidNote(*child));
  };

  child->Write(request(1, "initialize",
                       {{"protocolVersion", "2025-06-18"},
                        {"capabilities", json::object()},
                        {"clientInfo", {{"name", "zindle-doctor"}, {"version", kVersion}}}}));
  json answer;
  ReadStatus status = awaitAnswer(*child, 1, deadline, answer);
  if (status != ReadStatus::kLine) return unanswered("initialize", status);
  const Clock::time_point initialized = Clock::now();
  if (answer.contains("error")) {
    child->CloseInput();
    child->Wait(Clock::now() + kExitLimit);
    d.emit(kCheck, "fail",
           "`" + shownLine + "` runs " + who +
               ", but it answered `initialize` with an error: " + answer.at("error").dump());
    return;
  }

  child->Write(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump() + "\n");
  child->Write(request(2, "tools/list", json::object()));
  status = awaitAnswer(*child, 2, deadline, answer);
  if (status != ReadStatus::kLine) return unanswered("tools/list", status);
  const Clock::time_point listed = Clock::now();

  child->CloseInput();
  child->Wait(Clock::now() + kExitLimit);
  const toolsSeen tools = toolsIn(answer);
  d.emit(kCheck, "pass",
         "`" + shownLine + "` runs " + who + ": initialize " + seconds(initialized - start) +
             ", tools/list " + seconds(listed - initialized) + tools.count + ", within the " +
             limitText() + " a host allows" + tools.warning);
}

}  // namespace zindle::cli
