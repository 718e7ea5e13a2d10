// Operations the commands share: content from arguments or stdin,
// confirmations, option checks, one-line text, raw JSON output.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stream.h"

namespace zindle::cli {

// The standard-input reader used by readContent and confirm; replaceable
// as a whole (null restores the process's stdin).
platform::Reader& stdinReader();
void setStdinReader(platform::Reader* r);
// Whether the standard-input reader is an interactive console; replaceable.
extern std::function<bool()> stdinIsTerminal;
void resetStdin();

std::string readContent(const std::vector<std::string>& args);
bool confirm(std::string_view prompt);
// Throws an exit-2 error "invalid %s %q (choose: %s)" unless `value` is one
// of `allowed` exactly.
void oneOf(const std::string& value, const std::vector<std::string>& allowed,
           const std::string& what);
std::string oneLine(std::string_view text, std::size_t n);
// Re-indents and prints raw JSON on standard output; throws when the bytes
// are not JSON (printing nothing).
void emitRaw(std::string_view body);
bool wantsJSON(bool jsonFlag);
platform::Writer& stdoutWriter();
std::string orDefault(const std::string& text, const std::string& fallback);

// Text that came from the service (or the identity provider), made safe to
// print for people in text mode: control characters are shown as visible
// escapes instead of reaching the terminal, so an answer cannot set the
// window title, plant a link or clear the screen. `shownLine` is for
// one-line fields (names, ids, titles, table cells) and escapes line feeds
// and tabs too; `shownText` is for multi-line content and keeps them. JSON
// output never goes through these: it is printed as received.
std::string shownLine(std::string_view text);
std::string shownText(std::string_view text);
// Every cell through `shownLine`, ready for render::Table.
std::vector<std::vector<std::string>> shownCells(std::vector<std::vector<std::string>> rows);
std::string firstNonEmpty(const std::vector<std::string>& texts);

}  // namespace zindle::cli
