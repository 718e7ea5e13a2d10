// Console queries on file descriptors. POSIX implementation in
// console_posix.cpp; a Windows build supplies console_win32.cpp.
#pragma once

namespace zindle::platform {

inline constexpr int kStdin = 0;
inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// True only when the descriptor is open and refers to a console.
bool IsTerminal(int fd);
// The console's width in columns, or 0 when it is not a console or the size
// query fails.
int TerminalWidth(int fd);

}  // namespace zindle::platform
