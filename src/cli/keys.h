// Pieces of the `keys` commands that are worth testing on their own.
#pragma once

#include <string>
#include <string_view>

namespace zindle::cli {

// "/api/v1/agents/<id><suffix>", the id escaped as one path segment.
std::string agentPath(const std::string& agentID, const std::string& suffix);

// The agent platform a key was created for: the tag "[agent=<platform>]"
// that `keys create --for` puts in the description (first match, lower-case
// letters, digits and "-"); empty when there is none.
std::string agentPlatform(std::string_view description);

// The key a create or rotate answer holds: the top-level "api_key" member
// when it is a non-empty string, whatever else the answer holds (members of
// the wrong type, text after the object); empty otherwise.
std::string issuedKey(std::string_view body);

// The answer body with the value of a top-level "api_key" member replaced
// by "[redacted]", for error messages; a body that is not a JSON object
// comes back unchanged.
std::string withoutAPIKey(std::string_view body);

}  // namespace zindle::cli
