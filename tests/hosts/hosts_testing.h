// Helpers for the host tests: a temporary home with the variables the
// registry reads cleared, and small file-tree builders.
#pragma once

#include <string>
#include <vector>

#include "support/testenv.h"

namespace zindle::testing {

// `base` joined with each "/"-separated segment of `rel` by the system's
// own path joining (platform::JoinPath).
std::string Native(const std::string& base, const std::string& rel);

// IsolatedEnv plus XDG_CONFIG_HOME and the hosts' own folder variables
// cleared, so every base folder lies under the temporary home.
class HostsEnv {
 public:
  HostsEnv();
  const std::string& home() const { return iso_.home(); }
  ScopedEnv& env() { return iso_.env(); }
  // A path under the home folder; `rel` is written with "/" and the result
  // is joined the way the registry joins paths on this system (with "\" on
  // Windows), so the two compare equal.
  std::string at(const std::string& rel) const { return Native(home(), rel); }
  // Creates the file (and its folders) with `data`.
  void put(const std::string& rel, const std::string& data = "x") const;
  // Creates the folder and its parents.
  void mkdir(const std::string& rel) const;
  // The search path set to one new folder holding an executable file for
  // each of `programs` (none: nothing is found on it): `name` on POSIX,
  // `name.exe` on Windows, as the search finds them there.
  void programsOnPath(const std::vector<std::string>& programs);

 private:
  IsolatedEnv iso_;
};

// Why the cases that make symbolic links are skipped in the Windows build.
inline constexpr const char* kNoSymlinksOnWindows =
    "Wine does not implement CreateSymbolicLinkW, and Windows makes symbolic links only for "
    "administrators or in developer mode";

// The bytes of a fixture file under tests/hosts/fixtures.
std::string Fixture(const std::string& rel);
bool FixtureExists(const std::string& rel);
bool Exists(const std::string& path);

}  // namespace zindle::testing
