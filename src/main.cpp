#include <string>
#include <vector>

#include "cli/root.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return zindle::cli::Execute(args);
}
