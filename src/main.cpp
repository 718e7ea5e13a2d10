/*
 * Passes the program's arguments to the command line and returns its status.
 */
#include <string>
#include <vector>

#include "cli/root.h"
#include "platform/startup.h"

int main(int argc, char** argv) {
  return zindle::cli::Execute(zindle::platform::ProgramArguments(argc, argv));
}
