// The service's request path: any bytes a client may send, as one request,
// through the HTTP server's head and body parsing (Content-Length and
// chunked), its limits, the routing on the raw path and the admission of
// bodies, into the real API and MCP handlers on a store in a temporary
// folder. Every input gets an answer or none (an unfinished request); none
// crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "zindled/api/routes.h"
#include "zindled/mcp/mcp.h"
#include "zindled/server/server.h"
#include "zindled/store/store.h"

namespace {

using namespace zindle::zindled;

struct Fixture {
  std::string dir;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<api::Service> service;
  server::Server server;

  Fixture() {
    char templ[] = "/tmp/fuzz-zindled-XXXXXX";
    dir = mkdtemp(templ);
    db = std::make_unique<store::Store>(dir + "/zindled.db");
    service = std::make_unique<api::Service>(*db, api::Config{});
    // The seeds carry this key, so requests get past the admission.
    service->RegisterOwnerKey("zk_fuzz-key-0123456789abcdef");
    api::Harden(server);
    server.limits().maxBody = 64 << 10;
    api::Mount(server, *service);
    mcp::Mount(server, *service);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* f = new Fixture();
  std::string answer =
      f->server.ServeBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer.empty() && answer.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  return 0;
}
