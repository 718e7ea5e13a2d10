// `zindle import`: an export (a JSON array of memories) read back, one
// remember request per element, streamed and sent by a few threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zindle::cli {

// The progress line's text (without the carriage return): done of total
// (total 0 when unknown), the rate, and the time left when the total is
// known, for example "  1,200 / 10,000 memories  ·  400/s  ·  0:22 left".
std::string importProgressLine(std::uint64_t done, std::uint64_t total,
                               std::chrono::steady_clock::duration elapsed);

}  // namespace zindle::cli
