/*
 * Answers the host's requests by passing them to the service and turning failures into something
 * the host can still use. Each upstream path runs handshake and then ensureHomeCell before its own
 * call, so registration and home-cell discovery have been tried by then. Params and results are
 * cut into members whose values are views of the original JSON text, edited at the top level, and
 * joined again by sortedObject. listTools and the tools/call path repeat a refused call at most
 * once, after recoverResidency has named a URL; forward does not repeat anything.
 */
#include "bridge/methods.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "bridge/recovery.h"
#include "bridge/session.h"
#include "http/http.h"
#include "platform/fs.h"
#include "util/rawjson.h"

namespace zindle::bridge {

namespace {

using Members = std::vector<std::pair<std::string, std::string_view>>;

constexpr const char* kEmptySchema = R"({"properties":{},"type":"object"})";

// The members of a raw object, values viewed in `json`; nothing when the
// text is not an object. Raw values reaching here were validated when they
// were received, so they are not validated again.
std::optional<Members> objectMembers(std::string_view json) {
  // The returned values point into `json`, so the caller must keep that text alive and unchanged
  // until the members have been written out.
  std::vector<util::RawMember> raw;
  if (!util::ScanValidObject(json, raw)) return std::nullopt;
  Members members;
  members.reserve(raw.size());
  for (auto& m : raw) {
    // A repeated name: the last value wins, as when decoding into a map.
    auto same = std::find_if(members.begin(), members.end(),
                             [&](const auto& e) { return e.first == m.name; });
    // For {"a":1,"b":2,"a":3} the third member finds the first entry and overwrites its value,
    // giving a=3 and b=2 in two entries.
    if (same != members.end()) {
      same->second = m.value;
    } else {
      members.emplace_back(std::move(m.name), m.value);
    }
  }
  return members;
}

Members::iterator findMember(Members& members, std::string_view name) {
  return std::find_if(members.begin(), members.end(),
                      [&](const auto& m) { return m.first == name; });
}

// Wraps a message as an ordinary tools/list result with one tool that takes no arguments. The
// description carries the message, so the model reads it where it would look for tools.
std::string toolList(std::string_view name, std::string_view description) {
  std::string tool = sortedObject({{"name", jsonString(name)},
                                   {"description", jsonString(description)},
                                   {"inputSchema", kEmptySchema}});
  return sortedObject({{"tools", "[" + tool + "]"}});
}

std::string unreachableTools(Bridge& b) {
  return toolList("zindle_unreachable", "Zindle at " + resolveURL(b) +
                                            " is not reachable. Run `zindle login` (if you "
                                            "haven't yet) or check the URL.");
}

// A variable that is set but empty does not count as a pin, which matches how resolveURL treats
// it.
bool pinned() {
  return !platform::Getenv("ZINDLE_URL").empty();
}

}  // namespace

std::string errorResult(std::string_view text) {
  std::string item = sortedObject({{"text", jsonString(text)}, {"type", jsonString("text")}});
  return sortedObject({{"content", "[" + item + "]"}, {"isError", "true"}});
}

// Only the top level is searched, so a "_meta" nested inside "arguments" stays. Empty params come
// back empty, and envelopeOf then leaves "params" out of the request.
std::string stripMeta(std::string_view params) {
  if (params.empty()) return std::string(params);
  auto members = objectMembers(params);
  if (!members) return std::string(params);
  std::erase_if(*members, [](const auto& m) { return m.first == "_meta"; });
  return sortedObject(std::move(*members));
}

namespace {

// The values are raw JSON, so the comparison matches the literal null and not the string "null",
// whose raw text includes its quotes. The "{}" put in is a literal with static lifetime, so the
// stored view stays valid.
void normalizeMembers(Members& members) {
  auto args = findMember(members, "arguments");
  if (args == members.end()) {
    members.emplace_back("arguments", "{}");
  } else if (args->second == "null") {
    args->second = "{}";
  }
}

// The envelope of a tools/call: normalizeArguments(stripMeta(params)) made
// in one pass, straight into the envelope. Tool arguments can be
// megabytes, and each pass would copy them once more.
std::string toolCallEnvelope(std::string_view params) {
  auto members = objectMembers(params);
  // Params that are not an object go out unedited, and envelopeOf drops them if they are empty or
  // null.
  if (!members) return envelopeOf("tools/call", params);
  std::erase_if(*members, [](const auto& m) { return m.first == "_meta"; });
  normalizeMembers(*members);
  std::string envelope = envelopeHead("tools/call");
  appendSortedObject(envelope, std::move(*members));
  // envelopeHead leaves the outer object open after "params":, so this brace closes the envelope
  // and not the params.
  envelope += '}';
  return envelope;
}

}  // namespace

// {"name":"t","arguments":null} becomes {"arguments":{},"name":"t"}; an "arguments" that holds
// anything but null is kept.
std::string normalizeArguments(std::string_view params) {
  auto members = objectMembers(params);
  if (!members) return std::string(params);
  normalizeMembers(*members);
  return sortedObject(std::move(*members));
}

std::string prependText(std::string_view result, std::string_view note) {
  auto members = objectMembers(result);
  if (!members) return std::string(result);
  auto content = findMember(*members, "content");
  std::vector<std::string_view> items;
  // A "content" that is not an array contributes no items. Clearing also drops whatever a failed
  // scan may have collected, so the new array then holds the note alone.
  if (content != members->end() && !util::ScanValidArray(content->second, items)) items.clear();
  std::string array = "[";
  array += sortedObject({{"text", jsonString(note)}, {"type", jsonString("text")}});
  for (std::string_view item : items) {
    array += ',';
    array += item;
  }
  array += ']';
  if (content != members->end()) {
    // The member now views `array`, which must stay alive and unchanged until sortedObject has
    // built the result.
    content->second = array;
  } else {
    members->emplace_back("content", array);
  }
  return sortedObject(std::move(*members));
}

std::string wrongRegionToolText(const residency::Refusal& refusal) {
  std::string text = "This organisation's memories live in a different residency region";
  if (!refusal.TargetAPI.empty()) text += " (API endpoint " + refusal.TargetAPI + ")";
  text += ". ";
  // recoverResidency gives up at once when the URL is pinned, so the advice differs: only a change
  // of the variable helps there.
  if (pinned()) {
    text +=
        "ZINDLE_URL is set and pins this bridge to the wrong cell — unset it or point it at the "
        "org's region.";
  } else {
    text += "Automatic re-targeting failed; run `zindle doctor` or upgrade the CLI.";
  }
  return text;
}

// The service's own JSON-RPC error is passed on as it is, while any other Error, a non-2xx answer
// included, is folded into the "unreachable" text. Exceptions of other types are not caught here.
Forwarded forward(Bridge& b, std::string_view method, std::string_view params) {
  handshake(b, "");
  ensureHomeCell(b);
  try {
    return Forwarded{call(b, method, stripMeta(params), readTimeout()), std::nullopt};
  } catch (const Error& e) {
    if (const auto* rpc = Find<RPCErrorDetail>(e)) return Forwarded{"", rpc->error()};
    return Forwarded{"", rpcError{-32603, "Zindle unreachable: " + e.message(), ""}};
  }
}

void relay(Bridge& b, const message& request) {
  Forwarded f = forward(b, request.method, request.params);
  if (f.error) {
    fail(b, request.id, std::move(*f.error));
  } else {
    reply(b, request.id, f.result);
  }
}

// With `listMember` "prompts" a failure is answered as {"prompts":[]}. The host sees success, so
// the log line is the only trace of the cause.
void relayList(Bridge& b, const message& request, std::string_view listMember) {
  Forwarded f = forward(b, request.method, request.params);
  if (!f.error) {
    reply(b, request.id, f.result);
    return;
  }
  logf(request.method + " failed: " + f.error->Text());
  reply(b, request.id, sortedObject({{std::string(listMember), "[]"}}));
}

std::string listTools(Bridge& b, std::string_view params) {
  handshake(b, "");
  ensureHomeCell(b);
  const std::string sent = stripMeta(params);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    try {
      return call(b, "tools/list", sent, readTimeout());
    } catch (const Error& e) {
      if (auto refusal = refusalOf(e)) {
        // The attempt test comes first, so recovery is not run for a second refusal. The repeat
        // needs no URL passed in: recoverResidency has left the new one in the credentials, and
        // `call` resolves the URL afresh. A second refusal falls through to the wrong-region tool.
        if (attempt == 1 && !recoverResidency(b, *refusal, refusedURL(e)).empty()) continue;
        logf("tools/list refused for residency: " + e.message());
        return toolList("zindle_wrong_region", wrongRegionToolText(*refusal));
      }
      logf("tools/list failed: " + e.message());
      // Errors other than a refusal are not repeated, so the unreachable tool is the answer after
      // the first of them.
      break;
    }
  }
  return unreachableTools(b);
}

namespace {

std::string callToolUnguarded(Bridge& b, std::string& params) {
  // These headers serve only to see whether a credential exists; callEnvelope builds its own set
  // for each request. Testing before the handshake answers a signed-out user without a
  // registration attempt.
  const http::Headers h = headers(b);
  if (!h.Has("Authorization") && !h.Has("X-API-Key")) {
    return errorResult(
        "Zindle has no credentials. Run `zindle login` to authenticate, or set ZINDLE_API_KEY "
        "for API-key auth.");
  }
  handshake(b, "");
  ensureHomeCell(b);
  std::string envelope = toolCallEnvelope(params);
  std::string().swap(params);  // large arguments are not held twice while the call runs
  std::string note;
  // There is no loop condition because every pass returns except one: a refusal that recovery
  // could resolve continues once, and `retargeted` stops a second round.
  for (bool retargeted = false;;) {
    try {
      // callEnvelope moves the envelope out and hands it back even when it throws, so the second
      // pass sends the same bytes although `params` is already empty.
      std::string result = callEnvelope(b, envelope, readTimeout());
      if (!note.empty()) return prependText(result, note);
      return result;
    } catch (const Error& e) {
      if (const auto* rpc = Find<RPCErrorDetail>(e)) {
        return errorResult("Vault error: " + rpc->error().Text());
      }
      // A refusal is itself carried by an upstreamError, so it must be tested before the general
      // HTTP branch below. In the other order recovery would never run.
      if (auto refusal = refusalOf(e)) {
        if (!retargeted) {
          retargeted = true;
          std::string url = recoverResidency(b, *refusal, refusedURL(e));
          if (!url.empty()) {
            note = "(zindle: re-targeted to your org's data region at " + url + ")\n";
            continue;
          }
        }
        std::string text = residency::WrongRegionMessage(*refusal, resolveURL(b));
        if (pinned()) {
          text +=
              "\nZINDLE_URL is set and pins this bridge to that URL — unset it or point it at the "
              "org's region.";
        }
        return errorResult(text);
      }
      if (const auto* up = Find<upstreamError>(e)) {
        return errorResult("HTTP " + std::to_string(up->Status) + ": " + up->Body);
      }
      // isTimeout also covers a time-out while opening the connection, so this test, standing
      // before the connect branch, gives such a failure the time-out text. The call is not
      // repeated here because a write may already have taken effect.
      if (isTimeout(e)) {
        return errorResult(
            "Bridge timeout after " + resolveURL(b) +
            " did not respond in time. The server MAY have completed the operation — for writes, "
            "verify with zindle_list_namespaces or zindle_recall_memory BEFORE retrying so you "
            "don't create a duplicate. Raise ZINDLE_HTTP_TIMEOUT (seconds) if this is recurring.");
      }
      if (http::KindOf(e) == http::TransportError::Kind::kLocal) {
        // Out of descriptors, memory or threads here: saying the URL may be
        // wrong would send the model (and its user) after the wrong cause.
        return errorResult("Bridge error: this machine could not make the call (" + e.message() +
                           "). The URL and the service are not at fault; retry when fewer calls "
                           "are running.");
      }
      if (http::KindOf(e) == http::TransportError::Kind::kConnect) {
        return errorResult("Cannot connect to zindle at " + resolveURL(b) +
                           ".\nHints:\n  • Is the URL correct? Try `zindle doctor`.\n  • Set "
                           "ZINDLE_URL=<url> if you need to override.\n  • For local dev, run "
                           "`docker compose up -d zindle-api`.");
      }
      // What remains includes answers that could not be decoded, such as "upstream returned
      // invalid JSON".
      return errorResult("Bridge error: " + e.message());
    }
  }
}

}  // namespace

// Takes `params` by value so that the inner function can free the memory once the envelope exists.
// The catch here covers what is thrown outside the inner try, for example while the envelope is
// being built.
std::string callTool(Bridge& b, std::string params) {
  // Whatever fails, the model gets a tool result it can act on.
  try {
    return callToolUnguarded(b, params);
  } catch (const std::exception& e) {
    return errorResult(std::string("Bridge error: ") + e.what());
  }
}

}  // namespace zindle::bridge
