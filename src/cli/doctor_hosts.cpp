// The MCP-host checks of doctor: for every supported host, whether it is
// installed, whether its config has an entry that starts the bridge, and
// whether another connection already serves it; with --fix, the repairs
// (through the same editors as `mcp install`).
#include <algorithm>
#include <optional>

#include "cli/closeapp.h"
#include "cli/connect.h"
#include "cli/doctor.h"
#include "hosts/changes.h"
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

// What a repair did, or in a preview ("--dry-run") would do.
std::string would(const std::string& did) {
  if (!hosts::DryRunActive()) return did;
  if (did == "wrote") return "would write";
  if (did == "moved") return "would move";
  return "would remove";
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
        host, d.yes, [&] { hosts::RemoveEntries(host, path, own); }, "uninstall",
        [&] {
          std::string preview;
          hosts::RemoveEntries(host, path, own, &preview);
        });
    if (r.error) {
      d.emit(check, "fail", failureText(r));
    } else if (r.done) {
      d.emit(check, "pass",
             joinNote(would("removed") + " the duplicate entry from " + path + "; " + reason,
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

namespace {

// A file at another system's place (never read here) that holds this
// environment's entries, and their names.
struct staleFile {
  std::string path;
  std::vector<std::string> names;
};

std::optional<staleFile> staleEntries(const std::string& host, const std::string& env) {
  for (const auto& p : hosts::OtherSystemPaths(host)) {
    std::vector<std::string> names = hosts::OurEntryNames(host, p, env);
    if (!names.empty()) return staleFile{p, std::move(names)};
  }
  return std::nullopt;
}

// Why the host's file cannot be read or understood; empty when it can (or
// is missing).
std::string unreadable(const std::string& host, const std::string& path) {
  try {
    hosts::ServerNames(host, path);
  } catch (const Error& err) {
    return err.message();
  }
  return "";
}

}  // namespace

bool checkHosts(doctor& d, const std::optional<config::Credentials>& creds) {
  const std::string server = d.globals.profile.ServerName;
  const std::string env = d.globals.env;
  const hosts::Launch launch = hosts::LaunchFor(env);
  std::optional<config::Credentials> asker = creds;
  const auto covered = hosts::coveredElsewhere(env, asker ? &*asker : nullptr, platform::Now());

  int connected = 0;
  bool fixHelps = false;
  for (const std::string& host : hosts::Names()) {
    const std::string check = "mcp host: " + host;
    const bool installed = hosts::Installed(host);
    const std::string path = hosts::ResolveConfig(host);
    // This environment's entries: those that launch this program's bridge
    // for it, whatever their names.
    const std::vector<std::string> own = hosts::OurEntryNames(host, path, env);
    const auto coverage = covered.find(host);
    const std::string reason = coverage == covered.end() ? "" : coverage->second;
    const std::optional<staleFile> stale = own.empty() ? staleEntries(host, env) : std::nullopt;

    if (!reason.empty() && !own.empty()) {
      fixHelps = removeDuplicate(d, check, host, path, reason, own) || fixHelps;
      ++connected;
    } else if (!reason.empty() && installed) {
      d.emit(check, "pass", reason);
      ++connected;
    } else if (!own.empty() && installed) {
      d.emit(check, "pass", path);
      ++connected;
    } else if (!own.empty() || (stale && !installed)) {
      const std::string where = own.empty() ? stale->path : path;
      const std::vector<std::string> names = own.empty() ? stale->names : own;
      if (!d.fix) {
        d.emit(check, "skip", host + " is not installed but " + where + " has a zindle entry");
        fixHelps = true;
        continue;
      }
      try {
        hosts::RemoveEntries(host, where, names);
        d.emit(check, "pass", would("removed") + " zindle entry — " + host + " is not installed");
      } catch (const Error& err) {
        d.emit(check, "fail", err.message());
      }
    } else if (stale) {
      // Installed, and the entry lies where this host never reads it.
      const std::string base =
          stale->path + " has a zindle entry, but " + host + " reads " + path + " on this system";
      if (!d.fix) {
        d.emit(check, "fail", base + ". `zindle doctor --fix` moves it.");
        fixHelps = true;
        continue;
      }
      const AppClosedResult r = withAppClosed(
          host, d.yes,
          [&] {
            for (const auto& n : stale->names) {
              hosts::WriteEntry(host, path, n, launch.command, launch.args);
            }
            hosts::RemoveEntries(host, stale->path, stale->names);
          },
          "install",
          [&] {
            std::string preview;
            hosts::WriteEntry(host, path, stale->names.front(), launch.command, launch.args,
                              &preview);
            hosts::RemoveEntries(host, stale->path, stale->names, &preview);
          });
      if (r.error) {
        d.emit(check, "fail", failureText(r));
      } else if (r.done) {
        d.emit(check, "pass",
               joinNote(would("moved") + " the zindle entry from " + stale->path + " to " + path,
                        restartNote(host, r.note)));
        ++connected;
      } else {
        d.emit(check, "fail", base + " — " + r.note);
      }
    } else if (!installed) {
      continue;  // nothing to say about a host that is not there
    } else if (const std::string why = unreadable(host, path); !why.empty()) {
      // Not "not connected": whether an entry is there cannot be told, and
      // no repair can be written into it.
      d.emit(check, "fail", "unreadable: " + why);
    } else if (!d.fix) {
      if (stuckInside(host)) {
        d.emit(check, "skip", std::string("installed, not connected — ") + insideAppNote());
      } else {
        d.emit(check, "skip", "installed, not connected");
        fixHelps = true;
      }
    } else {
      const AppClosedResult r = withAppClosed(
          host, d.yes, [&] { hosts::WriteEntry(host, path, server, launch.command, launch.args); },
          "install",
          [&] {
            std::string preview;
            hosts::WriteEntry(host, path, server, launch.command, launch.args, &preview);
          });
      if (r.error) {
        d.emit(check, "fail", failureText(r));
      } else if (r.done) {
        d.emit(check, "pass",
               joinNote(would("wrote") + " zindle entry into " + path, restartNote(host, r.note)));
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
