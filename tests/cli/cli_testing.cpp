#include "cli/cli_testing.h"

#include "cli/helpers.h"
#include "cli/root.h"
#include "platform/stream.h"
#include "render/render.h"

namespace zindle::testing {

RunResult RunZindle(const std::vector<std::string>& args, const std::string& stdinText,
                    bool stdinConsole) {
  platform::StringWriter out;
  platform::StringWriter err;
  platform::StringReader in(stdinText);
  render::Reset();
  render::SetStreams(&out, &err);
  cli::setStdinReader(&in);
  cli::stdinIsTerminal = [stdinConsole] { return stdinConsole; };
  RunResult r;
  r.status = cli::Execute(args);
  r.out = out.str();
  r.err = err.str();
  cli::resetStdin();
  render::Reset();
  return r;
}

}  // namespace zindle::testing
