// The MCP-host checks of doctor.
#include "cli/doctor.h"

namespace zindle::cli {

// TODO(hosts): one line per host from the host registry, and the repairs
// of --fix, once the registry and its entry editors are part of the
// program. Until then there is nothing to check.
bool checkHosts(doctor&, const std::optional<config::Credentials>&) {
  return false;
}

}  // namespace zindle::cli
