#include "platform/win32.h"
// After windows.h, whose types it uses.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include "platform/startup.h"

namespace zindle::platform {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  for (int fd = 0; fd <= 2; ++fd) _setmode(fd, _O_BINARY);
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) {
    // Never expected; the code-page arguments are better than none.
    return argc <= 1 ? std::vector<std::string>{} : std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(win32::Narrow(wide[i]));
  LocalFree(wide);
  return out;
}

}  // namespace zindle::platform
