// The MCP bridge: a stdio JSON-RPC 2.0 server that MCP hosts launch as
// `zindle --env <env> mcp serve`. It answers `ping`, unknown methods and
// undecodable lines itself, answers `initialize` locally after a one-time
// upstream handshake, and relays tools, prompts, resources and completions
// to the service's MCP endpoint with the environment's credentials.
//
// Standard output carries nothing but response lines, one JSON object per
// line, each written whole in one write. Diagnostics go to standard error
// through `logf`. Nothing here exits or lets an exception escape a request:
// every failure of a request becomes its answer.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "bridge/message.h"
#include "http/http.h"
#include "platform/memory.h"
#include "platform/stream.h"

namespace zindle::bridge {

// Runs the bridge over `in` and `out` for the environment `env` until the
// input ends, then waits until every accepted request has written its
// response. Returns normally at a clean end of input; throws the read
// error (a failed read, or a line longer than 64 MiB) after the running
// requests have answered.
void Serve(const std::string& env, platform::Reader& in, platform::Writer& out);

// Upstream calls that run at once; further requests wait, in the order
// they came, for one of them to end. Each running call holds a thread (a
// half-megabyte stack, mostly untouched) and a connection, so the bound
// keeps a flood of requests within the process's limits on threads and
// descriptors, where an unbounded bridge ran out of both. Sized by
// bench/bridge_bench.sh: at 256 calls in flight against a fast service
// this many threads keep the throughput of one thread per call, and a
// host rarely waits on more slow calls than that.
inline constexpr std::size_t kMaxConcurrentCalls = 64;

// How a process that runs the bridge should tune its allocator
// (platform::TuneAllocator): requests copy their lines and answers, up to
// 64 MiB each, on many threads at once, and fresh memory for every copy
// would cost a page fault per 4 KiB. Blocks below 4 MiB come from the heap,
// up to 16 MiB of free heap is kept for reuse, and four heaps bound what
// all threads together keep.
inline constexpr platform::AllocatorTuning kAllocatorTuning{
    .mapThreshold = 4u << 20, .trimThreshold = 16u << 20, .maxArenas = 4};

// How much the pipes to and from the host should hold
// (platform::WidenStdioPipes): a megabyte-sized message then crosses in
// one go rather than in sixteen 64 KiB hand-overs, each a wake-up of both
// sides. The pipe's memory is only in use while a message is in it.
inline constexpr std::size_t kPipeBuffer = 1u << 20;

// Writes one diagnostic line: "zindle: " + text + "\n" on standard error,
// in one write. Every log line of the bridge goes through it. Replaceable
// (tests capture the lines); replace it only while no bridge runs.
extern std::function<void(std::string_view text)> logf;

// The state of one bridge run, shared by every request task. Three mutexes
// guard it and no task ever holds two of them at once:
// - `outMu` serialises response lines (held for one write only);
// - `credMu` serialises reading the credentials with a possible token
//   refresh, and saving a new service URL;
// - `stateMu` guards the host identity and the once-only flags below; it is
//   never held across a network call.
struct Bridge {
  Bridge(std::string envName, platform::Writer& output);

  const std::string env;
  platform::Writer& out;  // guarded by outMu
  std::mutex outMu;
  std::mutex credMu;
  std::mutex stateMu;

  // Guarded by stateMu.
  std::string hostName;
  std::string hostVersion;
  bool handshakeDone = false;
  int handshakeAttempts = 0;
  bool discoveryDone = false;
  bool legacyKeyWarned = false;

  // The one HTTP client of the run, shared by all tasks (keep-alive): a
  // 10-second limit on opening a connection, no redirects followed, no
  // overall time limit (each call carries its own deadline).
  http::Client httpClient;
};

// Runs one decoded request and writes its response (or none, when its
// response cannot be encoded). Large members of the request may be moved
// out and released as soon as they are no longer needed, so a request with
// large arguments does not hold them while it waits for the service.
void handle(Bridge& b, message& request);

// Encodes the message and writes it as one line under `outMu`; the result
// of the write is not checked.
void write(Bridge& b, const message& m);
// Writes the result (raw JSON) of the request with this id.
void reply(Bridge& b, std::string_view id, std::string_view result);
// Writes the error response of the request with this id.
void fail(Bridge& b, std::string_view id, rpcError error);

}  // namespace zindle::bridge
