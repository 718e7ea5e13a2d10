/*
 * Splits a URL text into the fields of a Url and writes them back as text. ParseUrl cuts one part
 * after another off a shrinking view: fragment, scheme, query, then authority, with the path as
 * what is left. The order matters because each cut relies on the earlier delimiters being gone.
 * Parts are checked but never decoded, and a failed check gives nullopt rather than a partial Url.
 * ToString relies on the has flags set during parsing to restore delimiters around empty parts.
 */
#include "http/url.h"

namespace zindle::http {

namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Every "%" starts two hexadecimal digits.
bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // An escape cut short by the end is refused: in "%4" the index i + 2 is 2, equal to the size.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// "%" and ":" are left out, so each caller admits them only where its own part allows them.
bool IsSubDelimOrUnreserved(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// User information: unreserved, sub-delimiters, ":" and escapes.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) continue;
    // "@" is accepted because ParseUrl splits at the last one: "a@b@h" has the user information
    // "a@b".
    if (!IsSubDelimOrUnreserved(c) && c != ':' && c != '%' && c != '@') return false;
  }
  return ValidEscapes(s);
}

// A registered name: unreserved, sub-delimiters, escapes, and bytes beyond
// ASCII (internationalised names are passed on as written).
bool ValidRegName(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) continue;
    if (!IsSubDelimOrUnreserved(c) && c != '%') return false;
  }
  return ValidEscapes(s);
}

// True for an empty text, which lets "h:" through as a host with an empty port.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Splits "host[:port]" of an authority into `url`; false when malformed.
bool ParseHostPort(std::string_view hostport, Url& url) {
  std::string_view host = hostport;
  std::string_view rest;
  if (!hostport.empty() && hostport.front() == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    host = hostport.substr(0, close + 1);
    rest = hostport.substr(close + 1);
    std::string_view inside = host.substr(1, host.size() - 2);
    if (inside.empty()) return false;
    for (char c : inside) {
      // Letters beyond hexadecimal and "%" let a zone through, as in "[fe80::1%25eth0]".
      if (!IsHex(c) && c != ':' && c != '.' && c != '%' && !IsAlpha(c) && !IsDigit(c) && c != '-' &&
          c != '_' && c != '~') {
        return false;
      }
    }
    if (!rest.empty() && rest.front() != ':') return false;
  } else {
    // An IPv6 address without brackets fails here: "::1" splits into host ":" and port "1", and
    // ValidRegName refuses the ":".
    std::size_t colon = hostport.rfind(':');
    if (colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      rest = hostport.substr(colon);
    }
    if (!ValidRegName(host)) return false;
  }
  if (!rest.empty()) {
    std::string_view port = rest.substr(1);
    if (!AllDigits(port)) return false;
    url.hasPort = true;
    url.port = std::string(port);
  }
  url.host = std::string(host);
  return true;
}

}  // namespace

std::optional<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes beyond ASCII would be negative and count as control characters
    // without this cast.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || c == ' ') return std::nullopt;
  }
  Url url;
  std::string_view rest = text;

  // The fragment goes first, since it may itself hold "?", "/" or ":": "a#b?c" has the fragment
  // "b?c" and no query.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.hasFragment = true;
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (!ValidEscapes(url.fragment)) return std::nullopt;
  }

  // A scheme is a letter followed by letters, digits, "+", "-" or ".", then
  // ":". Anything else before the first ":" makes the text a relative
  // reference.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      for (char s : rest.substr(0, i)) url.scheme.push_back(Lower(s));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.hasQuery = true;
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
    if (!ValidEscapes(url.query)) return std::nullopt;
  }

  // Reached by texts such as "1a:b", where the leading digit ended the scheme scan. "./a:b"
  // passes, as its first segment is ".".
  if (url.scheme.empty() && !rest.empty() && rest.front() != '/') {
    // "a:b/c" without a scheme would be read back as one; refuse it.
    std::string_view firstSegment = rest.substr(0, rest.find('/'));
    if (firstSegment.find(':') != std::string_view::npos) return std::nullopt;
  }

  if (rest.substr(0, 2) == "//" && (!url.scheme.empty() || rest.substr(0, 3) != "///")) {
    url.hasAuthority = true;
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = {};
    }
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.hasUserinfo = true;
      url.userinfo = std::string(authority.substr(0, at));
      if (!ValidUserinfo(url.userinfo)) return std::nullopt;
      authority = authority.substr(at + 1);
    }
    if (!ParseHostPort(authority, url)) return std::nullopt;
  }

  if (!ValidEscapes(rest)) return std::nullopt;
  url.path = std::string(rest);
  return url;
}

std::string Url::ToString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (hasAuthority) {
    out += "//";
    if (hasUserinfo) out += userinfo + "@";
    out += host;
    if (hasPort) out += ":" + port;
  }
  out += path;
  if (hasQuery) out += "?" + query;
  if (hasFragment) out += "#" + fragment;
  return out;
}

std::string Url::Redacted() const {
  // The first ":" ends the user name, so "u:p:q" becomes "u:xxxxx".
  std::size_t colon = userinfo.find(':');
  if (!hasUserinfo || colon == std::string::npos) return ToString();
  Url copy = *this;
  copy.userinfo = userinfo.substr(0, colon) + ":xxxxx";
  return copy.ToString();
}

}  // namespace zindle::http
