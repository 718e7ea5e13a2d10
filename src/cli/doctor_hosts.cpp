// The MCP-host checks of doctor: for every supported host, whether it is
// installed, whether its config has an entry that starts the bridge, and
// whether another connection already serves it; with --fix, the repairs
// (through the same editors as `mcp install`).
#include <algorithm>

#include "cli/closeapp.h"
#include "cli/connect.h"
#include "cli/doctor.h"
#include "hosts/coverage.h"
#include "hosts/entries.h"
#include "hosts/hosts.h"
#include "hosts/running.h"
#include "platform/clock.h"

namespace zindle::cli {

namespace {

// Whether this process runs inside the host's app, so quitting the app to
// change its config would end this process too.
bool stuckInside(const std::string& host) {
  return hosts::isRunning(host) && hosts::insideApp(host);
}

// The entries named exactly `server`, in order.
std::vector<std::string> named(const std::vector<std::string>& entries, const std::string& server) {
  std::vector<std::string> out;
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(out),
               [&](const std::string& e) { return e == server; });
  return out;
}

// The note after a change: what withAppClosed said, else the restart advice.
std::string restartNote(const std::string& host, const std::string& note) {
  return note.empty() ? "restart " + host : note;
}

// A host that another connection serves and that also holds this
// environment's entry: the host would list the server twice. Returns
// whether --fix would help.
bool removeDuplicate(doctor& d, const std::string& check, const std::string& host,
                     const std::string& path, const std::string& reason,
                     const std::vector<std::string>& own) {
  const std::string base =
      "duplicate: already " + reason + ", and " + path + " also has a zindle entry";
  if (d.fix) {
    // Only this environment's entries go; other environments' stay.
    const AppClosedResult r = withAppClosed(
        host, d.yes, [&] { hosts::RemoveEntries(host, path, own); }, "uninstall");
    if (r.error) {
      d.emit(check, "fail", r.error->message());
    } else if (r.done) {
      d.emit(check, "pass",
             joinNote("removed the duplicate entry from " + path + "; " + reason,
                      restartNote(host, r.note)));
    } else {
      d.emit(check, "skip", base + ". " + r.note);
    }
    return false;
  }
  if (stuckInside(host)) {
    d.emit(check, "skip", base + ". " + insideAppNote());
    return false;
  }
  d.emit(check, "skip", base + ". `zindle doctor --fix` removes it.");
  return true;
}

}  // namespace

bool checkHosts(doctor& d, const std::optional<config::Credentials>& creds) {
  const std::string server = d.globals.profile.ServerName;
  const hosts::Launch launch = hosts::LaunchFor(d.globals.env);
  std::optional<config::Credentials> asker = creds;
  const auto covered =
      hosts::coveredElsewhere(d.globals.env, asker ? &*asker : nullptr, platform::Now());

  int connected = 0;
  bool fixHelps = false;
  for (const std::string& host : hosts::Names()) {
    const std::string check = "mcp host: " + host;
    const bool installed = hosts::Installed(host);
    const std::string path = hosts::ResolveConfig(host);
    const std::vector<std::string> entries = hosts::ZindleEntries(host, path);
    const std::vector<std::string> own = named(entries, server);
    const auto coverage = covered.find(host);
    const std::string reason = coverage == covered.end() ? "" : coverage->second;

    if (!reason.empty() && !own.empty()) {
      fixHelps = removeDuplicate(d, check, host, path, reason, own) || fixHelps;
      ++connected;
    } else if (!reason.empty() && installed) {
      d.emit(check, "pass", reason);
      ++connected;
    } else if (!entries.empty() && installed) {
      d.emit(check, "pass", path);
      ++connected;
    } else if (!entries.empty()) {
      if (!d.fix) {
        d.emit(check, "skip", host + " is not installed but " + path + " has a zindle entry");
        fixHelps = true;
        continue;
      }
      try {
        hosts::RemoveEntries(host, path, entries);
        d.emit(check, "pass", "removed zindle entry — " + host + " is not installed");
      } catch (const Error& err) {
        d.emit(check, "fail", err.message());
      }
    } else if (!installed) {
      continue;  // nothing to say about a host that is not there
    } else if (!d.fix) {
      if (stuckInside(host)) {
        d.emit(check, "skip", std::string("installed, not connected — ") + insideAppNote());
      } else {
        d.emit(check, "skip", "installed, not connected");
        fixHelps = true;
      }
    } else {
      const AppClosedResult r = withAppClosed(
          host, d.yes, [&] { hosts::WriteEntry(host, path, server, launch.command, launch.args); });
      if (r.error) {
        d.emit(check, "fail", r.error->message());
      } else if (r.done) {
        d.emit(check, "pass",
               joinNote("wrote zindle entry into " + path, restartNote(host, r.note)));
        ++connected;
      } else {
        d.emit(check, "skip", "installed, not connected — " + r.note);
      }
    }
  }
  if (connected == 0) d.emit("mcp host config", "fail", "no installed MCP host has a zindle entry");
  if (d.fix) return false;
  return fixHelps || connected == 0;
}

}  // namespace zindle::cli
