// Keeping a sign-in usable: the refresh grant, and the credentials check
// that every authenticated request starts with.
#pragma once

#include <optional>
#include <string>

#include "config/credentials.h"
#include "exits/error.h"

namespace zindle::auth {

// Exchanges the refresh token for a new access token at the issuer's token
// endpoint and saves the new tokens into the file `creds` was read from
// (`FileEnv`), holding that environment's credentials lock meanwhile
// (config::UpdateCredentialsOf). The file is read again under the lock and
// its refresh token is the one sent (another process may have rotated the
// one `creds` holds); only its tokens change. On success `creds` is the
// file's sign-in with the new tokens (the old refresh token stays when the
// answer carries none); when the file was removed meanwhile (signed out) it
// is not written again and `creds` gets the new tokens alone. On any
// failure `creds` and the file are left as they were. Throws:
// - an exits error of code 4, "Cannot reach <issuer> (<why>).", when the
//   provider cannot be reached or the deadline passes;
// - an exits error of code 1, "Cannot send the refresh request to <issuer>
//   (<why>): the failure is on this machine, not at the identity
//   provider.", when this machine could not make the request (out of file
//   descriptors or memory);
// - a RedirectError when it answers with a redirect;
// - a FlowError when it refuses (any other status) or answers 200 with a
//   body that is not a token;
// - the error of taking the lock or of the save.
void Refresh(config::Credentials& creds);

// The environment's credentials, refreshed first when `force` is set or the
// access token expires within 60 seconds; local sign-ins are returned as
// they are. Nothing when there is no usable sign-in: no file, a damaged
// one, or a refresh the provider refused. Other failures (the provider
// unreachable or redirecting, a failed save, an unreadable file) are thrown.
//
// Processes sharing the file may want to refresh at the same moment, and a
// provider that rotates refresh tokens accepts each token once. So the
// refresh runs under the environment's credentials lock: after taking it
// the file is read again, and a sign-in another process refreshed
// meanwhile is used as it is instead of sending the spent token. Reading
// credentials that need no refresh never takes the lock. A refusal is
// still checked against the file once more (a writer that does not lock
// may have rotated the token) before the environment counts as signed out.
std::optional<config::Credentials> ValidCredentials(const std::string& env, bool force);

namespace detail {

// The error for a refresh request that got no answer (`err`, from the HTTP
// layer). A failure of this machine (out of descriptors or memory) says
// so, with exit 1: the provider is not at fault and the user has nothing
// to fix there. Anything else means the provider could not be reached
// (exit 4).
Error refreshNotAnswered(const std::string& issuer, const Error& err);

}  // namespace detail

}  // namespace zindle::auth
