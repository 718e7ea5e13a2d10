/*
 * Holds one table of accepted URLs and drives it through two tests: the first compares the parsed
 * parts, the second writes the URL back and compares the text. A new row in the table is therefore
 * checked both ways. Malformed text has its own list, where an empty optional is the expected
 * answer. The last test covers the form of a URL that hides its password.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace zindle::http {
namespace {

struct ParseCase {
  const char* text;
  const char* scheme;
  const char* userinfo;  // nullptr: none
  const char* host;
  const char* port;  // nullptr: none
  const char* path;
  const char* query;     // nullptr: none
  const char* fragment;  // nullptr: none
};

// The first colon ends a scheme only if no slash comes before it: "a:b/c:d" has the scheme a and
// the path b/c:d, but "x/y:z" is all path. A host keeps its letter case and its IPv6 brackets, and
// escapes stay undecoded, as in b=%20.
const ParseCase kParsed[] = {
    {"https://api.zindlehq.net", "https", nullptr, "api.zindlehq.net", nullptr, "", nullptr,
     nullptr},
    {"HTTPS://API.ZindleHQ.net/", "https", nullptr, "API.ZindleHQ.net", nullptr, "/", nullptr,
     nullptr},
    {"https://h:/", "https", nullptr, "h", "", "/", nullptr, nullptr},
    {"https://h:8443/x/y", "https", nullptr, "h", "8443", "/x/y", nullptr, nullptr},
    {"https://u:p@h/", "https", "u:p", "h", nullptr, "/", nullptr, nullptr},
    {"https://@h", "https", "", "h", nullptr, "", nullptr, nullptr},
    {"https://h/?", "https", nullptr, "h", nullptr, "/", "", nullptr},
    {"https://h/p?a=1&b=%20#frag", "https", nullptr, "h", nullptr, "/p", "a=1&b=%20", "frag"},
    {"https://h#", "https", nullptr, "h", nullptr, "", nullptr, ""},
    {"http://[::1]:8100/mcp/v1", "http", nullptr, "[::1]", "8100", "/mcp/v1", nullptr, nullptr},
    {"http://[fe80::1%25eth0]/", "http", nullptr, "[fe80::1%25eth0]", nullptr, "/", nullptr,
     nullptr},
    {"javascript:alert(1)", "javascript", nullptr, "", nullptr, "alert(1)", nullptr, nullptr},
    {"file:///etc/passwd", "file", nullptr, "", nullptr, "/etc/passwd", nullptr, nullptr},
    {"/relative/path?q", "", nullptr, "", nullptr, "/relative/path", "q", nullptr},
    {"//h.example/p", "", nullptr, "h.example", nullptr, "/p", nullptr, nullptr},
    {"a:b/c:d", "a", nullptr, "", nullptr, "b/c:d", nullptr, nullptr},
    {"x/y:z", "", nullptr, "", nullptr, "x/y:z", nullptr, nullptr},
    {"", "", nullptr, "", nullptr, "", nullptr, nullptr},
};

TEST(ParseUrl, SplitsTheParts) {
  for (const auto& c : kParsed) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    // ASSERT leaves the whole test on failure, so the lines below do not read an empty optional;
    // the rows after the failing one are then not run.
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->hasUserinfo, c.userinfo != nullptr);
    EXPECT_EQ(url->userinfo, c.userinfo ? c.userinfo : "");
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->hasPort, c.port != nullptr);
    EXPECT_EQ(url->port, c.port ? c.port : "");
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->hasQuery, c.query != nullptr);
    EXPECT_EQ(url->query, c.query ? c.query : "");
    EXPECT_EQ(url->hasFragment, c.fragment != nullptr);
    EXPECT_EQ(url->fragment, c.fragment ? c.fragment : "");
  }
}

TEST(ParseUrl, WritesBackWhatItRead) {
  for (const auto& c : kParsed) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    ASSERT_TRUE(url.has_value());
    // Only the scheme is lower-cased on the way.
    std::string expected = c.text;
    for (std::size_t i = 0; i < url->scheme.size(); ++i) expected[i] = url->scheme[i];
    EXPECT_EQ(url->ToString(), expected);
  }
}

TEST(ParseUrl, RefusesMalformedText) {
  // Bad escapes are tried in path, query and fragment, because a check in one of them would not
  // prove the others. "1a:b/c" fails both ways: a scheme cannot start with a digit, and a relative
  // path cannot have a colon before its first slash.
  const char* kRejected[] = {
      "://h",            // empty scheme
      ":",               //
      "https://h:80a/",  // port not all digits
      "https://h:-1/",   //
      "https://[::1/",   // unclosed IPv6 literal
      "https://[::1]x/",
      "https://h/%zz",  // bad escapes
      "https://h/%4",
      "https://h/?q=%",
      "https://h/#%g0",
      "https://h w/",  // blanks and control characters
      "https://h/a b",
      "https://h/\n",
      "https://h/\x7f",
      "https://h<>/",  // characters a host cannot hold
      "https://a\"b@h/",
      "1abc:x",  // relative reference with a colon in its first segment
      "1a:b/c",
  };
  for (const char* text : kRejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseUrl(text).has_value());
  }
}

TEST(Url, RedactedHidesOnlyThePassword) {
  // The six letters of s3cret turn into five x's, so the output does not give away the password's
  // length. The user name stays readable.
  EXPECT_EQ(ParseUrl("https://alice:s3cret@h/x")->Redacted(), "https://alice:xxxxx@h/x");
  EXPECT_EQ(ParseUrl("https://alice@h/x")->Redacted(), "https://alice@h/x");
  EXPECT_EQ(ParseUrl("https://h/x")->Redacted(), "https://h/x");
}

}  // namespace
}  // namespace zindle::http
