/*
 * Serves as both the test runner and the child programs that the tests start. A test starts
 * SelfPath() again with the environment from HelperEnv, and main then runs the named helper
 * instead of the test suite. The helper's return value becomes the exit status that the test sees.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/startup.h"
#include "platform/stream.h"
#include "platform/win32.h"
#include "windows/helper.h"

namespace zindle::testing {

std::string SelfPath() {
  return platform::ExecutablePath();
}

bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::vector<std::pair<std::string, std::string>> HelperEnv(const std::string& what) {
  return {{"ZINDLE_TEST_HELPER", what}};
}

namespace {

// An unknown name ends with status 2, so a misspelt helper fails at once instead of running the
// whole suite again inside a test.
int RunHelper(const std::string& what, int argc, char** argv) {
  if (what == "echo-args") {
    std::string out;
    for (const auto& a : platform::ProgramArguments(argc, argv)) out += a + "\n";
    platform::StdoutWriter().Write(out);
    return 0;
  }
  if (what == "lines") {
    platform::ProgramArguments(argc, argv);
    platform::StdoutWriter().Write("a\nb\n");
    return 0;
  }
  if (what == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  if (what == "interrupt") {
    const std::vector<std::string> args = platform::ProgramArguments(argc, argv);
    return RunInterruptSender(args);
  }
  if (what == "console") return RunWithConsoleInput(platform::ProgramArguments(argc, argv));
  if (what == "atomic-write") {
    const std::vector<std::string> args = platform::ProgramArguments(argc, argv);
    if (args.empty()) return 2;
    // The search starts after the target, so a target file named "close" is not taken for the
    // option. Other words, such as an empty one, are ignored.
    const auto has = [&](const char* word) {
      return std::find(args.begin() + 1, args.end(), word) != args.end();
    };
    return RunAtomicWriter(args[0], has("close"), has("note-interrupts"));
  }
  if (what == "window") return RunStandInApp();
  if (what == "tasklist") return RunStandInTasklist(platform::ProgramArguments(argc, argv));
  return 2;
}

}  // namespace

}  // namespace zindle::testing

int main(int argc, char** argv) {
  // This comes before InitGoogleTest, which removes the arguments it recognises from argv; a
  // helper must see its arguments untouched.
  const std::string helper = zindle::platform::Getenv("ZINDLE_TEST_HELPER");
  if (!helper.empty()) return zindle::testing::RunHelper(helper, argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
