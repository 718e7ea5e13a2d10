// The fixture of the `namespaces` and `export` tests: a signed-in user, a
// stand-in service and a temporary folder to export into.
#pragma once

#include <string>
#include <vector>

#include "cli/cli_testing.h"
#include "cli/vault_fixture.h"
#include "support/testenv.h"

namespace zindle::testing {

inline constexpr const char* kExportPath = "/api/v1/memories/export";
inline constexpr const char* kNote =
    "  All namespaces included (even synthetic loadtest:/bench:) — may exceed the `ls` total.\n";

// A body of `n` bytes shaped like an export (a JSON array), never ending in
// a line end.
inline std::string ExportBody(std::size_t n) {
  std::string body = "[";
  for (int i = 0; body.size() + 40 < n; ++i) {
    body += R"({"memory_id":"m-)" + std::to_string(i) + R"(","c":"x"},)";
  }
  body.resize(n - 1, ' ');
  body += "]";
  return body;
}

class NamespacesTest : public VaultTest {
 protected:
  RunResult Run(const std::vector<std::string>& args) { return RunZindle(args, "", true); }
};

class ExportTest : public NamespacesTest {
 protected:
  void Serves(int status, const std::string& body) {
    service_.On("GET", kExportPath, Answer{status, body});
  }
  TempDir dir_;
};

}  // namespace zindle::testing
