// What a program does before anything else: take its arguments as UTF-8
// and make its standard streams carry bytes unchanged.
#pragma once

#include <string>
#include <vector>

namespace zindle::platform {

// The program's arguments after its own name, in UTF-8. On POSIX systems
// they are `argv` as given; on Windows they are read again from the wide
// command line (GetCommandLineW), since `argv` there is in the console's
// code page and loses every character outside it. Also puts the standard
// streams into binary mode where the system has a text mode, so a JSON-RPC
// line or a JSON answer crosses a pipe byte for byte.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace zindle::platform
