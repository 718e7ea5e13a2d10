#include "bridge/bridge.h"

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "bridge/linereader.h"
#include "bridge/methods.h"
#include "bridge/session.h"
#include "bridge/tasks.h"
#include "util/strings.h"

namespace zindle::bridge {

namespace {

// The stack of a request task. A request runs the HTTP client (sockets,
// TLS, name resolution) and the bridge's own shallow code; half a megabyte
// leaves ample room while hundreds of tasks keep the address space small.
// Sanitizers multiply stack use, so their builds keep the system default.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kTaskStack = 8u << 20;
#else
constexpr std::size_t kTaskStack = 512u << 10;
#endif

// Idle request threads end after this long without work.
constexpr std::chrono::seconds kIdleTime{10};

constexpr std::string_view kParseError =
    "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error\"}}\n";

void defaultLog(std::string_view text) {
  // Lines are written whole under a lock of their own, so long lines from
  // concurrent tasks never interleave on standard error. The lock is a
  // leaf: nothing else is taken while it is held.
  static std::mutex mu;
  std::string line;
  line.reserve(text.size() + 9);
  line += "zindle: ";
  line += text;
  line += '\n';
  std::lock_guard lock(mu);
  platform::StderrWriter().Write(line);
}

// The boundary of every request: whatever escapes its handler is logged and
// answered, so a request is never left without a response.
void runRequest(Bridge& b, message& request) {
  std::string why;
  try {
    handle(b, request);
    return;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown failure";
  }
  try {
    logf(request.method + " failed: " + why);
    fail(b, request.id, rpcError{-32603, why, ""});
  } catch (...) {
    // Out of memory even for the answer: nothing more can be done.
  }
}

}  // namespace

std::function<void(std::string_view text)> logf = defaultLog;

Bridge::Bridge(std::string envName, platform::Writer& output)
    : env(std::move(envName)),
      out(output),
      httpClient(http::ClientOptions{.followRedirects = false,
                                     .connectTimeout = std::chrono::seconds(10)}) {}

namespace {

// Writes one encoded line under `outMu`, in a single write.
void writeLine(Bridge& b, const std::string& line) {
  std::lock_guard lock(b.outMu);
  b.out.Write(line);
}

}  // namespace

void write(Bridge& b, const message& m) {
  std::string line;
  try {
    line = encodeMessage(m);
  } catch (const std::exception& e) {
    logf(std::string("could not encode a response: ") + e.what());
    return;
  }
  writeLine(b, line);
}

void reply(Bridge& b, std::string_view id, std::string_view result) {
  // A large result goes out from where it lies, between the two ends of its
  // line, instead of being copied into the line first. Small ones are
  // joined, so the host gets them in one write.
  constexpr std::size_t kWriteInPlace = 64 * 1024;
  std::string head;
  std::string tail;
  if (result.size() >= kWriteInPlace && encodeResultAround(id, result, head, tail)) {
    std::lock_guard lock(b.outMu);
    if (b.out.Write(head) && b.out.Write(result)) b.out.Write(tail);
    return;
  }
  std::string line;
  try {
    line = encodeResult(id, result);
  } catch (const std::exception& e) {
    logf(std::string("could not encode a response: ") + e.what());
    return;
  }
  writeLine(b, line);
}

void fail(Bridge& b, std::string_view id, rpcError error) {
  message m;
  m.jsonrpc = "2.0";
  m.id = id;
  m.error = std::move(error);
  write(b, m);
}

namespace {

// The methods relayed to the service, each with the handler that answers
// it. Everything else is answered here, without the service.
struct Relayed {
  std::string_view method;
  void (*run)(Bridge& b, message& request);
};

constexpr Relayed kRelayed[] = {
    {"tools/list", [](Bridge& b, message& r) { reply(b, r.id, listTools(b, r.params)); }},
    {"tools/call", [](Bridge& b, message& r) { reply(b, r.id, callTool(b, std::move(r.params))); }},
    {"prompts/list", [](Bridge& b, message& r) { relayList(b, r, "prompts"); }},
    {"prompts/get", [](Bridge& b, message& r) { relay(b, r); }},
    {"resources/read", [](Bridge& b, message& r) { relay(b, r); }},
    {"resources/list", [](Bridge& b, message& r) { relayList(b, r, "resources"); }},
    {"resources/templates/list",
     [](Bridge& b, message& r) { relayList(b, r, "resourceTemplates"); }},
    {"completion/complete",
     [](Bridge& b, message& r) {
       Forwarded f = forward(b, r.method, r.params);
       reply(b, r.id, f.error ? R"({"completion":{"values":[]}})" : f.result);
     }},
};

const Relayed* relayed(std::string_view method) {
  for (const Relayed& r : kRelayed) {
    if (r.method == method) return &r;
  }
  return nullptr;
}

}  // namespace

void handle(Bridge& b, message& request) {
  const std::string& method = request.method;
  if (method == "ping") {
    reply(b, request.id, "{}");
  } else if (method == "initialize") {
    reply(b, request.id, initialize(b, request.params));
  } else if (const Relayed* r = relayed(method)) {
    r->run(b, request);
  } else {
    fail(b, request.id, rpcError{-32601, "Method not found: " + method, ""});
  }
}

void Serve(const std::string& env, platform::Reader& in, platform::Writer& out) {
  Bridge b(env, out);
  TaskGroup tasks(kTaskStack, kMaxConcurrentCalls, kIdleTime);
  LineReader reader(in);
  std::exception_ptr failure;
  try {
    std::string_view line;
    message request;
    while (reader.Next(line)) {
      line = util::TrimUnicodeSpace(line);
      if (line.empty()) continue;
      // A line that is not UTF-8 is not JSON: echoing its id would hand
      // the host a line it cannot decode.
      if (!util::IsValidUTF8(line) || !decodeMessage(line, request)) {
        std::lock_guard lock(b.outMu);
        b.out.Write(kParseError);
        continue;
      }
      // Notifications (no id) and the host's responses (no method) get no
      // answer and are not passed on.
      if (request.id.empty() || !request.hasMethod) continue;
      if (request.method.empty()) {
        // A request without a name would otherwise never be answered.
        fail(b, request.id, rpcError{-32600, "Invalid Request", ""});
        continue;
      }
      if (request.method == "initialize" || relayed(request.method) == nullptr) {
        // On the reading thread: `initialize`, so the host's identity is
        // known before any later request runs; the methods answered without
        // the service, so a ping is never queued behind slow calls.
        runRequest(b, request);
        continue;
      }
      tasks.Spawn([&b, r = std::move(request)]() mutable { runRequest(b, r); });
    }
  } catch (...) {
    failure = std::current_exception();
  }
  tasks.Wait();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zindle::bridge
