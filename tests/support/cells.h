// The two built-in residency cells answered by HTTPS stand-ins: zurich
// (api.zindlehq.net) and mumbai (api.in.zindlehq.net) resolve to ports of
// 127.0.0.1 and are trusted through a throw-away authority, so the real URL
// logic runs unchanged. Header-only: only tests that link the HTTP layer
// include it.
#pragma once

#include <string>

#include "http/http.h"
#include "support/standin.h"
#include "support/testenv.h"

namespace zindle::testing {

// One certificate authority and one server certificate for both cells'
// host names, made once per test program.
inline const TestPKI& CellsPKI() {
  static const TestPKI pki = MakeTestPKI({"api.zindlehq.net", "api.in.zindlehq.net"});
  return pki;
}

// For the object's life the HTTP layer sends the cells' host names to the
// given local ports and trusts `CellsPKI()`'s authority; its test hooks
// are reset afterwards. Its folder goes with it: a fixture that declares it
// after the cells' servers stops them first (in TearDown), so that no
// server thread still holds a descriptor when the folder is removed.
class CellRoutes {
 public:
  CellRoutes(int zurichPort, int mumbaiPort) {
    WriteFile(caFile(), CellsPKI().ca.cert);
    http::testing::SetCAFile(caFile());
    http::testing::SetConnectTo(
        {"api.zindlehq.net:443:127.0.0.1:" + std::to_string(zurichPort),
         "api.in.zindlehq.net:443:127.0.0.1:" + std::to_string(mumbaiPort)});
  }
  ~CellRoutes() { http::testing::ResetHooks(); }
  CellRoutes(const CellRoutes&) = delete;
  CellRoutes& operator=(const CellRoutes&) = delete;
  std::string caFile() const { return dir_.file("ca.pem"); }

 private:
  TempDir dir_;
};

}  // namespace zindle::testing
