/*
 * Looks up the newest published release, prints it beside the running version, and tells the user
 * how to get it; nothing is installed. The command's handler calls runUpgrade, which asks
 * detectChannel for the install route only after the version comparison has not already ended the
 * run. That route is worked out from the environment and the executable's path, and its command
 * text decides between a package-manager hint and a download link.
 */
#include "cli/upgrade.h"

#include <chrono>
#include <memory>

#include "cli/commands.h"
#include "cli/executable.h"
#include "exits/exits.h"
#include "platform/buildinfo.h"
#include "platform/fs.h"
#include "releases/releases.h"
#include "render/render.h"
#include "util/quote.h"
#include "util/strings.h"

namespace zindle::cli {

namespace {

// The release repository's web page; tags live under "/tag/".
constexpr const char* kReleasesPage = "https://github.com/TarnwickLabs/homebrew-vyr/releases";

constexpr std::chrono::seconds kLookupDeadline{10};

struct upgradeOptions {
  bool check = false;
  bool yes = false;  // accepted for compatibility; nothing is ever installed
};

bool contains(const std::string& path, const char* marker) {
  return path.find(marker) != std::string::npos;
}

}  // namespace

void runUpgrade(const std::string& current, bool check) {
  std::string latest;
  try {
    latest = releases::Latest(kLookupDeadline);
  } catch (const Error& err) {
    throw exits::New("could not check for releases: " + err.message(), exits::kUnreachable);
  }
  // An empty answer is kept apart from a failed lookup, so the two end with different exit codes,
  // and both end before any version line is printed.
  if (latest.empty()) throw exits::New("no CLI release is published yet.", exits::kNotFound);

  render::Echo("Current : " + current);
  render::Echo("Latest  : " + util::VisibleControls(latest, util::LineBreaks::kEscape));

  // Only a comparable pair with nothing newer stops here. A pair that cannot be compared prints
  // the note and still goes on to the advice, since an upgrade may exist.
  const releases::Newer newer = releases::IsNewer(latest, current);
  if (!newer.comparable) {
    render::Echo("");
    render::Warn("note: could not compare " + util::Quote(current) + " with " +
                 util::Quote(latest) + ".");
  } else if (!newer.newer) {
    render::Echo("");
    render::Success("Already on the latest CLI version (" + current + ").");
    return;
  }

  const installChannel channel = detectChannel();
  render::Echo("");
  const std::string shown = util::VisibleControls(latest, util::LineBreaks::kEscape);
  if (check) {
    if (newer.comparable) {
      render::Echo("A newer version is available. Run `zindle upgrade` to see how to install it.");
    } else {
      render::Echo("Could not tell whether " + shown +
                   " is newer than this build. Run `zindle upgrade` to see how to install it.");
    }
    return;
  }
  // An empty command means no package manager was recognised, so control falls through to the
  // release page; a latest of 1.4.0 gives a link ending in /tag/cli-v1.4.0.
  if (!channel.command.empty()) {
    render::Echo("Installed with " + channel.name + ". Upgrade with:\n\n    " + channel.command);
    return;
  }
  render::Echo("Download " + shown + " for " + platform::kOS + "/" + platform::kArch + " from " +
               kReleasesPage + "/tag/cli-v" + shown);
}

installChannel detectChannel() {
  if (platform::Getenv("ZINDLE_LAUNCHER") == "npx") {
    return {"npx",
            "npx always runs the newest release; nothing to upgrade (pin a version with "
            "`npx zindle@<version>`)."};
  }
  std::string path = executablePath();
  if (path.empty()) return {"unknown", ""};
  // The markers below use forward slashes, so Windows separators are folded first or none of them
  // would match there.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (contains(path, "/archive-v") && !platform::Getenv("UV").empty()) {
    return {"uvx", "uvx zindle@latest"};
  }
  if (contains(path, "/Cellar/zindle/") || contains(path, "/homebrew/") ||
      contains(path, "/linuxbrew/")) {
    return {"Homebrew", "brew upgrade zindle"};
  }
  // The uv and pipx tests must stay ahead of the pip one: a path like
  // /pipx/venvs/zindle/lib/python3.12/site-packages/ holds both markers, and the first match wins.
  if (contains(path, "/uv/tools/zindle/")) return {"uv", "uv tool upgrade zindle"};
  if (contains(path, "/pipx/venvs/zindle/")) return {"pipx", "pipx upgrade zindle"};
  if (contains(path, "/node_modules/zindle/")) return {"npm", "npm install -g zindle@latest"};
  if (contains(path, "/site-packages/") || contains(path, "/bin/python")) {
    return {"pip", "pip install --upgrade zindle"};
  }
  return {"manual", ""};
}

std::unique_ptr<Command> newUpgradeCmd() {
  auto cmd = std::make_unique<Command>(
      "upgrade", "Check for a newer CLI and show how to install it.",
      "Check for a newer CLI release and print the command that upgrades this\n"
      "install (Homebrew, npm/npx, uv/uvx, pipx or pip). The CLI never replaces\n"
      "its own binary.");
  cmd->args = NoArgs();
  // The flags write through raw pointers into this object; the copy of the shared pointer held by
  // the run handler keeps it alive after this function returns.
  auto o = std::make_shared<upgradeOptions>();
  cmd->BoolFlag(&o->check, "check", 0, "Only say whether a newer version is available.");
  cmd->BoolFlag(&o->yes, "yes", 'y',
                "Accepted for compatibility; upgrade never installs anything.");
  cmd->OwnFlag("yes")->hidden = true;
  cmd->run = [o](Command&, const std::vector<std::string>&) { runUpgrade(kVersion, o->check); };
  return cmd;
}

}  // namespace zindle::cli
