// The service's MCP endpoint, /mcp/v1: stateless JSON-RPC 2.0 over HTTP
// POST, one request per call, answered as JSON or, for tool calls from a
// client that accepts it, as an event stream with one message. The tools
// store, recall and rate memories and list namespaces through the same
// service as the HTTP API.
#pragma once

#include <httplib.h>

#include "zindled/server/server.h"

#include <string>

#include "zindled/api/service.h"

namespace zindle::zindled::mcp {

// The protocol versions answered, newest first.
inline constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                    "2024-11-05"};

// One JSON-RPC request from `caller`; the JSON-RPC answer (with "result" or
// "error"), or null for a notification.
api::json Handle(api::Service& service, const api::Caller& caller, const api::json& request);

void Mount(server::Server& server, api::Service& service);

}  // namespace zindle::zindled::mcp
