// Re-targeting after a residency refusal: the steps the pipeline takes
// between a refused request and its single repetition. Used only inside
// the api module (and by its tests).
#pragma once

#include <string>

#include "config/credentials.h"
#include "residency/residency.h"

namespace zindle::api {

// Moves `creds` to the organisation's home cell after `refusal`: finds the
// cell, saves it as the ZindleURL of the file `creds` was read from (its
// FileEnv, the environment the run selected), and announces the switch
// through `Notify`. The file is read again under the credentials lock and
// only its URL changes, so tokens another process refreshed meanwhile are
// kept. Returns normally only after a switch; throws (exit 1) the
// wrong-region explanation when `repeated` is set, when the stored URL is
// not a known cell (then nothing is probed or saved, and the text ends
// "Your configured URL was left untouched."), or when no other cell is
// found. A failure to save is thrown unchanged and leaves `creds` as it
// was. When the file no longer holds a sign-in (signed out meanwhile),
// nothing is written or announced and only `creds` moves.
void retarget(config::Credentials& creds, const residency::Refusal& refusal, bool repeated);

// The API URL to switch to, or "" when none: the refusal's own known target
// without a probe, else the first other known cell that answers GET
// /api/v1/me with 200 within 10 seconds, asked with the user's headers.
std::string resolveCellTarget(const config::Credentials& creds, const residency::Refusal& refusal);

}  // namespace zindle::api
