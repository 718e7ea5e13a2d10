// Throughput of re-indenting a large raw JSON answer (the shape of a big
// listing: an array of objects with strings and numbers).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "util/rawjson.h"

namespace {

// About `bytes` of compact JSON: [{"id":"mem-0000001","namespace":...},...].
std::string MakeBody(std::size_t bytes) {
  std::string body = "[";
  body.reserve(bytes + 512);
  char buf[512];
  for (long i = 0; body.size() < bytes; ++i) {
    if (i > 0) body.push_back(',');
    const int n = std::snprintf(
        buf, sizeof buf,
        R"({"memory_id":"mem-%07ld","namespace":"project:zindle","content":"Residency cell )"
        R"(notes \"%ld\" \u00e9 with some longer text to read","score":%ld.%02ld,)"
        R"("recall_count":%ld,"tags":["a","b"],"meta":{"pinned":%s,"ttl":null}})",
        i, i * 7, i % 100, i % 97, i % 1000, i % 2 == 0 ? "true" : "false");
    body.append(buf, static_cast<std::size_t>(n));
  }
  body.push_back(']');
  return body;
}

void BM_Indent(benchmark::State& state) {
  const std::string body = MakeBody(static_cast<std::size_t>(state.range(0)) << 20);
  std::size_t outSize = 0;
  for (auto _ : state) {
    // A fresh result each time, as a command indents one answer once: the
    // allocation and first touch of the output are part of the cost.
    std::string out;
    std::string err;
    if (!zindle::util::Indent(body, out, &err)) {
      state.SkipWithError(err.c_str());
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    outSize = out.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
  state.counters["in_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  state.counters["out_MiB"] = static_cast<double>(outSize) / (1 << 20);
}
BENCHMARK(BM_Indent)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IsValidJSON(benchmark::State& state) {
  const std::string body = MakeBody(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(zindle::util::IsValidJSON(body));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_IsValidJSON)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
