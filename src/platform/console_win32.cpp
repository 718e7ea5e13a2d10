/*
 * Answers console queries through Win32 handles, using GetConsoleMode's success as the console
 * test.
 */
#include "platform/console.h"
#include "platform/win32.h"

namespace zindle::platform {

bool IsTerminal(int fd) {
  if (fd < 0) return false;
  const HANDLE h = win32::HandleOf(fd);
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode) != 0;
}

int TerminalWidth(int fd) {
  if (!IsTerminal(fd)) return 0;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(win32::HandleOf(fd), &info) == 0) return 0;
  // Both edges are inclusive, so 0 to 119 gives 120 columns.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace zindle::platform
