// The TOML line scanner behind the Codex and Grok config edits: on any text
// the headers it finds lie inside the text in order and start lines, and
// cutting a server's tables out removes every header of that server and
// only whole lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/tomlconfig.h"

namespace {

using zindle::hosts::cutTables;
using zindle::hosts::isEntryTable;
using zindle::hosts::tableHeader;
using zindle::hosts::tableHeaders;

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<tableHeader> headers = tableHeaders(text);
  std::size_t previousEnd = 0;
  bool first = true;
  for (const tableHeader& h : headers) {
    Require(h.start <= h.end && h.end <= text.size());
    Require(first || h.start > previousEnd);
    Require(h.start == 0 || text[h.start - 1] == '\n');
    Require(h.end == text.size() || text[h.end] == '\n');
    previousEnd = h.end;
    first = false;
  }

  // Cut the server named by the first entry table found, else "zindle".
  std::string name = "zindle";
  for (const tableHeader& h : headers) {
    if (h.path.size() >= 2 && h.path[0] == "mcp_servers") {
      name = h.path[1];
      break;
    }
  }
  const std::string cut = cutTables(text, name);
  Require(cut.size() <= text.size());
  for (const tableHeader& h : tableHeaders(cut)) Require(!isEntryTable(h.path, name));
  bool hadEntry = false;
  for (const tableHeader& h : headers) hadEntry = hadEntry || isEntryTable(h.path, name);
  if (!hadEntry) Require(cut == text);
  return 0;
}
