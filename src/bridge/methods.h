// The relay of tools, prompts, resources and completions to the service,
// and how their failures reach the host: `tools/list` never fails (a
// synthetic tool explains the problem), `tools/call` never answers with a
// JSON-RPC error (every failure is a tool result with "isError" true and a
// text the model can act on), and the list methods degrade to empty lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "bridge/message.h"
#include "residency/residency.h"

namespace zindle::bridge {

// The answer to `tools/list` (raw JSON): the service's result, or a list
// holding only `zindle_wrong_region` or `zindle_unreachable`.
std::string listTools(Bridge& b, std::string_view params);

// The answer to `tools/call` (raw JSON): the service's result, that result
// with a re-targeting note put first, or an error result. The params are
// released once the arguments to send have been prepared from them.
std::string callTool(Bridge& b, std::string params);

// Relays a method: the service's raw result, or the error to answer with
// (the service's own JSON-RPC error unchanged, else -32603 "Zindle
// unreachable: <why>").
struct Forwarded {
  std::string result;
  std::optional<rpcError> error;
};
Forwarded forward(Bridge& b, std::string_view method, std::string_view params);

// Answers the request with `forward`'s result or error.
void relay(Bridge& b, const message& request);
// Answers the request with `forward`'s result, or, after a log line, with
// an object holding one empty array named `listMember`.
void relayList(Bridge& b, const message& request, std::string_view listMember);

// A tool result holding one text item, with "isError" true.
std::string errorResult(std::string_view text);

// The params without their top-level "_meta" member, members sorted; params
// that are empty or not an object are returned as they are.
std::string stripMeta(std::string_view params);
// The params with an absent or null "arguments" set to {}, members sorted;
// params that are not an object are returned as they are.
std::string normalizeArguments(std::string_view params);
// The result with a text item holding `note` put first in its "content"
// array; a result that is not an object is returned as it is.
std::string prependText(std::string_view result, std::string_view note);
// The description of the `zindle_wrong_region` tool for a refusal.
std::string wrongRegionToolText(const residency::Refusal& refusal);

}  // namespace zindle::bridge
