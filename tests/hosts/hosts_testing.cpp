#include "hosts_testing.h"

#include <filesystem>

namespace zindle::testing {

HostsEnv::HostsEnv() {
  iso_.env().Unset("XDG_CONFIG_HOME");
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
