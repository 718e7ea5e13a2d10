// Requests per second of the HTTP client on loopback, with kept-alive
// connections from one and from sixteen threads sharing one client, against
// the cost of a fresh connection per request; and the rate and memory of a
// large streamed body.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>

#include "http/http.h"
#include "support/standin.h"

namespace {

using namespace std::chrono_literals;
namespace http = zindle::http;

constexpr std::size_t kStreamBytes = 256u << 20;

// One stand-in for the whole run, with a worker per client thread.
zindle::testing::StandIn& Server() {
  static zindle::testing::StandIn* server = [] {
    auto* s = new zindle::testing::StandIn(zindle::testing::StandInOptions{.threads = 24});
    s->server().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"ok\":true}", "application/json");
    });
    s->server().Get("/export", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kStreamBytes, "application/x-ndjson",
                               [](std::size_t, std::size_t length, httplib::DataSink& out) {
                                 static const std::string piece(64u << 10, 'x');
                                 return out.write(piece.data(), std::min(length, piece.size()));
                               });
    });
    s->Start();
    return s;
  }();
  return *server;
}

http::Request Ping() {
  http::Request r;
  r.url = Server().url() + "/ping";
  r.timeout = 10s;
  return r;
}

// One client shared by every thread, as the bridge does. It lives for the
// whole run: a client per repetition would leave its idle connections open
// and use up the stand-in's workers.
void BM_KeepAlive(benchmark::State& state) {
  static http::Client client;
  static std::atomic<long> opened{0};
  if (state.thread_index() == 0) opened = 0;
  http::Request request = Ping();
  for (auto _ : state) {
    http::Response res = client.Do(request);
    opened += res.newConnections;
    benchmark::DoNotOptimize(res.body.data());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["new_connections"] = static_cast<double>(opened.load());
  }
}
BENCHMARK(BM_KeepAlive)->Threads(1)->Threads(16)->UseRealTime();

// A client per request: every request opens (and closes) a connection.
void BM_NewConnectionEachTime(benchmark::State& state) {
  http::Request request = Ping();
  for (auto _ : state) {
    http::Client client;
    http::Response res = client.Do(request);
    benchmark::DoNotOptimize(res.body.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewConnectionEachTime)->UseRealTime();

class CountingSink : public http::Sink {
 public:
  http::SinkAction OnHead(int, const http::Headers&) override {
    return http::SinkAction::kContinue;
  }
  http::SinkAction OnChunk(std::string_view chunk) override {
    bytes += chunk.size();
    return http::SinkAction::kContinue;
  }
  std::size_t bytes = 0;
};

long MaxRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A 256 MiB export streamed into a sink: the peak memory of the process
// must not grow with the body.
void BM_StreamExport(benchmark::State& state) {
  http::Client client;
  http::Request request;
  request.url = Server().url() + "/export";
  request.timeout = 120s;
  long rssBefore = MaxRssKiB();
  for (auto _ : state) {
    CountingSink sink;
    client.Stream(request, sink);
    if (sink.bytes != kStreamBytes) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(MaxRssKiB() - rssBefore);
}
BENCHMARK(BM_StreamExport)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
