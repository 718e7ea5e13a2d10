// Pieces the account commands share (whoami, orgs, use, keys, telemetry,
// stats): the organisation list, name matching that ignores letter case,
// service text made safe for the terminal, and the error for an answer a
// command cannot use with its body shown safely.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "config/credentials.h"
#include "exits/error.h"

namespace zindle::cli {

// One element of /api/v1/me/orgs.
struct orgListing {
  std::string OrgID;    // "org_id"
  std::string Name;     // "name", may be empty
  std::string OrgType;  // "org_type"
  std::string Role;     // "role"
  bool Active = false;  // "active": the organisation the request acted in
};

// The body of a 200 answer of /api/v1/me/orgs, in the service's order.
// Throws the decoding error (exit 1) for a body that is not a list of such
// records.
std::vector<orgListing> decodeOrgListings(const api::Response& resp);

// The organisations whose name equals `org` ignoring letter case, or whose
// id begins with `org` (exact, case-sensitive), in the service's order. An
// organisation that matches both ways counts once.
std::vector<orgListing> matchOrgs(const std::vector<orgListing>& orgs, std::string_view org);

// Whether the whole text is a UUID in the 8-4-4-4-12 form, hex digits in
// either letter case.
bool isUUID(std::string_view text);

// Unicode full case folding (so "ÉQUIPE" and "équipe", "STRASSE" and
// "straße" fold alike): two names are equal ignoring letter case when their
// foldings are equal. Bytes that are not UTF-8 are kept as they are.
//
// The fold comes from utf8proc's tables: a hand-written table would miss
// the multi-letter foldings and go stale with each Unicode version.
std::string foldCase(std::string_view text);

// Each letter mapped to its lower-case form (the simple, one-to-one
// mapping, so "ß" stays), for sort keys.
std::string lowerCase(std::string_view text);

// White space (Unicode's, not only ASCII's) removed at both ends.
std::string trimUnicodeSpace(std::string_view text);

// Service text of one-line fields (names, ids, roles, cells) as printed for
// people: control characters shown, never sent to the terminal.
std::string visible(std::string_view serviceText);
// The same for multi-line text (error bodies, explanations): line ends and
// tabs kept.
std::string visibleLines(std::string_view serviceText);

// `api::Fail` for an answer printed as text in an error message: the body's
// control characters are shown rather than sent to the terminal.
Error failShown(const api::Response& resp, const std::string& what);

}  // namespace zindle::cli
