#include "platform/win32.h"
// After windows.h, whose types it uses.
#include <fcntl.h>
#include <io.h>

#include "platform/startup.h"
#include "util/cmdline.h"

namespace zindle::platform {

// The wide command line split by the program itself (util::SplitCommandLine,
// CommandLineToArgvW's rules): calling that function would load shell32 and
// its companions at every start.
std::vector<std::string> ProgramArguments(int, char**) {
  for (int fd = 0; fd <= 2; ++fd) _setmode(fd, _O_BINARY);
  std::vector<std::string> words = util::SplitCommandLine(win32::Narrow(GetCommandLineW()));
  if (!words.empty()) words.erase(words.begin());
  return words;
}

}  // namespace zindle::platform
