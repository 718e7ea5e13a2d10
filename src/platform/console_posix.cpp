/*
 * Answers console queries with isatty and the TIOCGWINSZ ioctl, checking for a terminal before
 * asking its size.
 */
#include "platform/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace zindle::platform {

bool IsTerminal(int fd) {
  return fd >= 0 && isatty(fd) == 1;
}

int TerminalWidth(int fd) {
  if (!IsTerminal(fd)) return 0;
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace zindle::platform
