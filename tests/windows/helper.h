// The test program started again as a helper child (main.cpp).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zindle::testing {

// This test program's own path.
std::string SelfPath();

// The environment that makes the started program a helper doing `what`:
// "echo-args" (one argument a line), "lines" (writes "a\nb\n" to standard
// output), "sleep" (sleeps for a minute), "window" (a stand-in app with a
// window that ends when asked to close).
std::vector<std::pair<std::string, std::string>> HelperEnv(const std::string& what);

}  // namespace zindle::testing
