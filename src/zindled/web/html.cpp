/*
 * Builds the HTML frame and escapes text for it by plain string appending, with no state between
 * calls.
 */
#include "zindled/web/html.h"

namespace zindle::zindled::web {

// Works byte by byte in one pass, so multi-byte UTF-8 goes through unchanged. Text must be escaped
// only once: a second pass would turn the ampersand of each entity into another entity.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// The title is plain text, escaped here for both the title element and the heading. The body is
// appended as it is, so callers must run every piece of outside text through Escape first, as the
// dashboard's render does.
std::string Page(std::string_view title, std::string_view body) {
  std::string out =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
  out += Escape(title);
  out +=
      "</title><style>body{font-family:system-ui,sans-serif;max-width:60rem;margin:2rem auto;"
      "padding:0 1rem;color:#222}table{border-collapse:collapse;width:100%}"
      "td,th{border-bottom:1px solid #ddd;padding:.3rem .5rem;text-align:left;vertical-align:top}"
      "code,.id{font-family:ui-monospace,monospace;font-size:.85em}"
      "input{font-size:1.2rem;letter-spacing:.1em;width:10rem}button{font-size:1rem}"
      "pre{white-space:pre-wrap;margin:0}</style></head><body><h1>";
  out += Escape(title);
  out += "</h1>";
  out += body;
  out += "</body></html>";
  return out;
}

}  // namespace zindle::zindled::web
