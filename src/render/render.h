// The single place through which commands talk to people: three settings
// (colour off, JSON mode, quiet), the stream for each kind of message,
// colour only on a console, aligned lists and tables, the result lines of
// diagnostics, and wrapping that never breaks a back-quoted command.
//
// State is process-wide and set once per invocation by the pre-run; all
// printing happens on the command's thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/stream.h"

namespace zindle::render {

void Configure(bool noColor, bool json, bool quiet);
bool JSONMode();
bool Quiet();

// Replaces the standard-output and standard-error streams (tests); null
// restores the process's own. `Reset` restores streams and settings.
void SetStreams(platform::Writer* out, platform::Writer* err);
void Reset();

platform::Writer& Stdout();
platform::Writer& Stderr();
// The stream for lines meant for people: standard error in JSON mode,
// otherwise standard output.
platform::Writer& Human();

bool IsTerminal(const platform::Writer& w);
int TerminalWidth(const platform::Writer& w);

// SGR codes.
inline constexpr int kCyan = 36;
inline constexpr int kDim = 2;
inline constexpr int kGreen = 32;
inline constexpr int kYellow = 33;
inline constexpr int kRed = 31;
inline constexpr int kBold = 1;

// The text in ESC[<code>m … ESC[0m when colour is on and `target` is a
// console; otherwise unchanged.
std::string Paint(const platform::Writer& target, int code, std::string_view text);
std::string PadRight(std::string_view text, std::size_t width);

// Line printers: each writes its text and a line end.
void Echo(std::string_view text);
void Accent(std::string_view text);
void Muted(std::string_view text);
void Success(std::string_view text);
void Warn(std::string_view text);
void Error(std::string_view text);
void Heading(std::string_view text);

// Writes bytes to standard output (whatever the mode), then a line end when
// they are empty or do not end with one.
void JSON(std::string_view bytes);

using KV = std::pair<std::string, std::string>;
void KVs(const std::vector<KV>& pairs);

void Table(std::string_view title, const std::vector<std::string>& headers,
           const std::vector<std::vector<std::string>>& rows);
// Tab-aligned lines as Table lays them out (no title, no colour).
std::vector<std::string> AlignColumns(const std::vector<std::vector<std::string>>& lines);

void Check(std::string_view name, std::string_view status, std::string_view detail);

std::vector<std::string> WrapKeepingCommands(std::string_view text, std::size_t width);

}  // namespace zindle::render
