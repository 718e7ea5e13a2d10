#include "hosts_testing.h"

#include <filesystem>

#include "platform/fs.h"
#include "platform/process.h"
#include "util/strings.h"

namespace zindle::testing {

namespace {

// The fixtures: the source folder's in the native build; in the Windows
// build the copy beside the test program (tests/hosts/CMakeLists.txt), which
// a program under Wine or on Windows reaches whatever the source folder's
// Unix path is.
std::string fixturesDir() {
  const std::string configured = ZINDLE_HOSTS_FIXTURES;
  if (!configured.empty()) return configured;
  return platform::JoinPath(platform::DirName(platform::ExecutablePath()), "fixtures");
}

}  // namespace

std::string Native(const std::string& base, const std::string& rel) {
  std::string out = base;
  for (const auto& segment : util::Split(rel, '/')) {
    if (!segment.empty()) out = platform::JoinPath(out, segment);
  }
  return out;
}

HostsEnv::HostsEnv() {
  for (const char* v :
       {"XDG_CONFIG_HOME", "COPILOT_HOME", "QWEN_HOME", "CRUSH_GLOBAL_CONFIG", "LOCALAPPDATA"}) {
    iso_.env().Unset(v);
  }
}

void HostsEnv::programsOnPath(const std::vector<std::string>& programs) {
  const std::string bin = at("path-bin");
  platform::MakeDirs(bin, 0755);
  for (const auto& entry : platform::ListFolder(bin)) {
    platform::RemoveFile(platform::JoinPath(bin, entry.name));
  }
  for (const auto& p : programs) {
    const std::string file = platform::JoinPath(bin, OnWindows() ? p + ".exe" : p);
    WriteFile(file, "#!/bin/sh\n");
    platform::Chmod(file, 0700);
  }
  iso_.env().Set("PATH", bin);
}

void HostsEnv::put(const std::string& rel, const std::string& data) const {
  const std::string p = at(rel);
  platform::MakeDirs(platform::DirName(p), 0755);
  WriteFile(p, data);
}

void HostsEnv::mkdir(const std::string& rel) const {
  platform::MakeDirs(at(rel), 0755);
}

std::string Fixture(const std::string& rel) {
  return ReadFile(Native(fixturesDir(), rel));
}

bool FixtureExists(const std::string& rel) {
  return platform::StatPath(Native(fixturesDir(), rel)).exists;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // A char8_t name is read as UTF-8 on every system.
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace zindle::testing
