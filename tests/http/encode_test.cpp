#include <gtest/gtest.h>

#include "http/http.h"

namespace zindle::http {
namespace {

TEST(FormEncode, SortsNamesAndEscapesLikeAForm) {
  struct Case {
    std::map<std::string, std::string> fields;
    const char* encoded;
  };
  const Case kCases[] = {
      {{}, ""},
      {{{"scope", "openid profile email offline_access"}, {"client_id", "zindle-cli"}},
       "client_id=zindle-cli&scope=openid+profile+email+offline_access"},
      {{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}},
       "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"},
      {{{"b", "2"}, {"a", "1"}, {"B", "0"}}, "B=0&a=1&b=2"},  // byte order: upper case first
      {{{"k", ""}}, "k="},
      {{{"a&b=c", "x+y/z?"}}, "a%26b%3Dc=x%2By%2Fz%3F"},
      {{{"v", "caf\xC3\xA9~-._*"}}, "v=caf%C3%A9~-._%2A"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(FormEncode(c.fields), c.encoded);
  }
}

TEST(PathEscape, KeepsOnlyTheSegmentSafeCharacters) {
  struct Case {
    std::string segment;
    const char* escaped;
  };
  const Case kCases[] = {
      {"3f2a9c1e-0d4b-4c8e-9a7f-1b2c3d4e5f60", "3f2a9c1e-0d4b-4c8e-9a7f-1b2c3d4e5f60"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {":@&=+$", ":@&=+$"},
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {";,?", "%3B%2C%3F"},
      {"#%", "%23%25"},
      {"..", ".."},
      {std::string("\0\x1f\x7f", 3), "%00%1F%7F"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"\"'<>\\^`{|}!*()[]", "%22%27%3C%3E%5C%5E%60%7B%7C%7D%21%2A%28%29%5B%5D"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(PathEscape(c.segment), c.escaped);
  }
}

TEST(QueryEscape, TurnsBlanksIntoPlus) {
  EXPECT_EQ(QueryEscape("a b+c"), "a+b%2Bc");
  EXPECT_EQ(QueryEscape(":@&=$"), "%3A%40%26%3D%24");
}

TEST(TrimTrailingSlashes, RemovesEveryTrailingSlashOnly) {
  EXPECT_EQ(TrimTrailingSlashes("https://h///"), "https://h");
  EXPECT_EQ(TrimTrailingSlashes("https://h/a/b"), "https://h/a/b");
  EXPECT_EQ(TrimTrailingSlashes("///"), "");
  EXPECT_EQ(TrimTrailingSlashes(""), "");
}

TEST(Headers, NamesCompareWithoutCaseAndOrderIsKept) {
  Headers h{{"Content-Type", "text/plain"}, {"X-A", "1"}};
  h.Add("x-a", "2");
  EXPECT_EQ(h.Get("content-TYPE"), "text/plain");
  EXPECT_EQ(h.GetAll("X-a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(h.Has("x-A"));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_FALSE(h.Has("Missing"));

  h.Set("X-A", "3");  // replaces both, at the place of the first
  std::vector<Headers::Field> fields(h.begin(), h.end());
  EXPECT_EQ(fields, (std::vector<Headers::Field>{{"Content-Type", "text/plain"}, {"X-A", "3"}}));

  h.Set("New", "n");
  h.Remove("content-type");
  fields.assign(h.begin(), h.end());
  EXPECT_EQ(fields, (std::vector<Headers::Field>{{"X-A", "3"}, {"New", "n"}}));
}

}  // namespace
}  // namespace zindle::http
