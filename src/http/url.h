// A URL parser in the manner of RFC 3986 (and of Go's net/url): enough to
// check and canonicalise the URLs the program is given (service cells,
// browser links), not a general IRI library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zindle::http {

// The parts of a URL as written; nothing is decoded. Each `has...` flag says
// whether the delimiter was present, so "https://h:/" has a port (empty) and
// "https://h/?" has a query (empty).
struct Url {
  std::string scheme;  // lower-cased; empty for a relative reference
  bool hasUserinfo = false;
  std::string userinfo;  // before "@", as written
  bool hasAuthority = false;
  std::string host;  // as written (case kept); an IPv6 literal keeps "[...]"
  bool hasPort = false;
  std::string port;  // digits only, possibly empty
  std::string path;  // as written, "" or starting with "/" when there is an authority
  bool hasQuery = false;
  std::string query;  // after "?"
  bool hasFragment = false;
  std::string fragment;  // after "#"

  // The URL written back from its parts.
  std::string ToString() const;
  // The same with any password in the user information replaced by "xxxxx",
  // for messages.
  std::string Redacted() const;
};

// Parses `text`; nothing when it is not a URL. Rejected: control characters
// and blanks, an empty scheme before ":", a port that is not all digits,
// malformed percent escapes, an unclosed IPv6 literal, and a relative
// reference whose first path segment holds a ":".
std::optional<Url> ParseUrl(std::string_view text);

}  // namespace zindle::http
