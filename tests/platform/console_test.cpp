/*
 * Checks terminal detection and width on descriptors that are no terminal, where the width is 0,
 * and on a pseudo-terminal that is given a known size.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

namespace zindle::platform {
namespace {

TEST(ConsoleTest, PipesAndBadDescriptorsAreNoConsole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(IsTerminal(fds[0]));
  EXPECT_EQ(TerminalWidth(fds[1]), 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(IsTerminal(-1));
  EXPECT_EQ(TerminalWidth(-1), 0);
}

TEST(ConsoleTest, PseudoTerminalReportsItsWidth) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // The slave side can be opened only after grantpt and unlockpt have succeeded on the master.
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  winsize ws{};
  ws.ws_col = 123;
  ws.ws_row = 40;
  ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &ws), 0);
  EXPECT_TRUE(IsTerminal(slave));
  EXPECT_EQ(TerminalWidth(slave), 123);
  close(slave);
  close(master);
}

}  // namespace
}  // namespace zindle::platform
