#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "support/testenv.h"
#include "windows/helper.h"

namespace zindle::platform {
namespace {

using zindle::testing::HelperEnv;
using zindle::testing::RunningUnderWine;
using zindle::testing::SelfPath;
using zindle::testing::TempDir;

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : ListFolder(folder)) names.push_back(e.name);
  return names;
}

struct Interrupted {
  std::string line;               // the sender's report
  std::vector<std::string> left;  // what the folder holds afterwards
};

// A real process writing an export into `out.json` the way export -o does
// (a temporary file beside it, held open), interrupted through its console
// once the temporary file exists.
Interrupted InterruptWriter(const std::string& event) {
  TempDir tmp;
  const std::string target = JoinPath(tmp.path(), "out.json");
  auto env = HelperEnv("interrupt");
  env.emplace_back("ZINDLE_TEST_CHILD_HELPER", "atomic-write");
  Child sender(SelfPath(), {"zindle_windows_tests", event, tmp.path(), SelfPath(), target}, env);
  Interrupted r;
  sender.ReadLine(r.line, Child::Clock::now() + std::chrono::seconds(90));
  sender.Wait(Child::Clock::now() + std::chrono::seconds(30));
  r.left = Names(tmp.path());
  return r;
}

// Ctrl-C while the export is being written: the temporary file is taken
// away, nothing is left where the export was going, and the process ends
// with the interrupt's status.
TEST(WindowsInterrupt, CtrlCRemovesTheTemporaryFile) {
  const Interrupted r = InterruptWriter("c");
  EXPECT_EQ(r.line, "status " + std::to_string(kInterruptedStatus));
  EXPECT_EQ(r.left, std::vector<std::string>{});
}

TEST(WindowsInterrupt, CtrlBreakRemovesTheTemporaryFile) {
  const Interrupted r = InterruptWriter("break");
  if (RunningUnderWine() && r.line.find("GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT) failed") == 0) {
    GTEST_SKIP() << "Wine's console server answers CTRL_BREAK_EVENT with NOT_IMPLEMENTED ("
                 << r.line << ")";
  }
  EXPECT_EQ(r.line, "status " + std::to_string(kInterruptedStatus));
  EXPECT_EQ(r.left, std::vector<std::string>{});
}

// Closing the console window, as Windows tells a program of it (the close
// event, on a thread of its own): the temporary file is taken away and the
// process ends with the termination request's status. The same while a
// first Ctrl-C would only be noted (import's report file): Windows ends the
// process right after a handler that takes the close event, so that event
// is never noted but ends the process at once.
TEST(WindowsInterrupt, ConsoleCloseRemovesTheTemporaryFile) {
  for (const char* guards : {"", "note-interrupts"}) {
    SCOPED_TRACE(guards);
    TempDir tmp;
    const std::string target = JoinPath(tmp.path(), "out.json");
    Child writer(SelfPath(), {"zindle_windows_tests", target, "close", guards},
                 HelperEnv("atomic-write"));
    EXPECT_EQ(writer.Wait(Child::Clock::now() + std::chrono::seconds(30)), kTerminatedStatus);
    EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace zindle::platform
