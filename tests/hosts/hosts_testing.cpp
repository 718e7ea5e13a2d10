#include "hosts_testing.h"

#include <filesystem>

namespace zindle::testing {

HostsEnv::HostsEnv() {
  for (const char* v :
       {"XDG_CONFIG_HOME", "COPILOT_HOME", "QWEN_HOME", "CRUSH_GLOBAL_CONFIG", "LOCALAPPDATA"}) {
    iso_.env().Unset(v);
  }
}

void HostsEnv::programsOnPath(const std::vector<std::string>& programs) {
  const std::string bin = at("path-bin");
  std::filesystem::remove_all(bin);
  std::filesystem::create_directories(bin);
  for (const auto& p : programs) {
    WriteFile(bin + "/" + p, "#!/bin/sh\n");
    std::filesystem::permissions(bin + "/" + p, std::filesystem::perms::owner_all);
  }
  iso_.env().Set("PATH", bin);
}

void HostsEnv::put(const std::string& rel, const std::string& data) const {
  const std::filesystem::path p = at(rel);
  std::filesystem::create_directories(p.parent_path());
  WriteFile(p.string(), data);
}

void HostsEnv::mkdir(const std::string& rel) const {
  std::filesystem::create_directories(at(rel));
}

std::string Fixture(const std::string& rel) {
  return ReadFile(std::string(ZINDLE_HOSTS_FIXTURES) + "/" + rel);
}

bool FixtureExists(const std::string& rel) {
  return std::filesystem::exists(std::string(ZINDLE_HOSTS_FIXTURES) + "/" + rel);
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace zindle::testing
