// Keeping a sign-in usable: the refresh grant, and the credentials check
// that every authenticated request starts with.
#pragma once

#include <optional>
#include <string>

#include "config/credentials.h"

namespace zindle::auth {

// Exchanges the refresh token for a new access token at the issuer's token
// endpoint and saves the result. On success `creds` holds the new tokens
// (the old refresh token stays when the answer carries none); on any
// failure `creds` and the file are left as they were. Throws:
// - an exits error of code 4, "Cannot reach <issuer> (<why>).", when the
//   provider cannot be reached or the deadline passes;
// - a RedirectError when it answers with a redirect;
// - a FlowError when it refuses (any other status) or answers 200 with a
//   body that is not a token;
// - the error of the save.
void Refresh(config::Credentials& creds);

// The environment's credentials, refreshed first when `force` is set or the
// access token expires within 60 seconds; local sign-ins are returned as
// they are. Nothing when there is no usable sign-in: no file, a damaged
// one, or a refresh the provider refused. Other failures (the provider
// unreachable or redirecting, a failed save, an unreadable file) are thrown.
//
// Processes sharing the file may refresh at the same moment; a provider
// that rotates refresh tokens then refuses the slower one although the file
// already holds the winner's fresh tokens. A refusal is therefore checked
// against the file once more before the environment counts as signed out.
std::optional<config::Credentials> ValidCredentials(const std::string& env, bool force);

}  // namespace zindle::auth
