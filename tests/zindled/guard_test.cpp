// What the service lets in: the Host and Origin a listener answers, the
// owner's secret and sessions, the data folder's permissions, names that
// would show as something else, JSON nested too deep, the dashboard's
// escaping, and the bound on a full-text query's words.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/fs.h"
#include "served.h"
#include "support/testenv.h"
#include "zindled/guard/datafolder.h"
#include "zindled/guard/hosts.h"
#include "zindled/guard/input.h"
#include "zindled/search/fts.h"

namespace zindle::zindled::testing {
namespace {

using guard::Verdict;

TEST(HostPolicy, NamesAndOrigins) {
  guard::HostPolicy policy{{"zindle.example"}};
  // An origin of nullopt stands for a request without the header. That differs from the text
  // "null", which browsers send for an opaque origin and which the table expects to be refused.
  struct Case {
    const char* host;
    std::optional<std::string> origin;
    Verdict want;
  };
  const Case cases[] = {
      {"127.0.0.1:8100", std::nullopt, Verdict::kAllow},
      {"localhost", std::nullopt, Verdict::kAllow},
      {"LOCALHOST:8100", std::nullopt, Verdict::kAllow},
      {"[::1]:8100", std::nullopt, Verdict::kAllow},
      {"192.168.1.20:8100", std::nullopt, Verdict::kAllow},  // typed addresses cannot rebind
      {"zindle.example:443", std::nullopt, Verdict::kAllow},
      {"", std::nullopt, Verdict::kAllow},  // HTTP/1.0 clients send none
      {"evil.example:8100", std::nullopt, Verdict::kForeignHost},
      {"localhost.evil.example", std::nullopt, Verdict::kForeignHost},
      {"localhost:1@evil.example", std::nullopt, Verdict::kForeignHost},
      {"localhost:8100/x", std::nullopt, Verdict::kForeignHost},
      {"localhost:", std::nullopt, Verdict::kForeignHost},
      {"[::1", std::nullopt, Verdict::kForeignHost},
      {"127.0.0.1:8100", "http://127.0.0.1:8100", Verdict::kAllow},
      {"localhost:8888", "HTTP://LOCALHOST:8888", Verdict::kAllow},
      {"127.0.0.1:8100", "http://evil.example", Verdict::kForeignOrigin},
      {"127.0.0.1:8100", "http://127.0.0.1:9999", Verdict::kForeignOrigin},
      {"127.0.0.1:8100", "null", Verdict::kForeignOrigin},
      {"", "http://127.0.0.1:8100", Verdict::kForeignOrigin},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guard::CheckRequest(policy, c.host, c.origin), c.want)
        << c.host << " " << c.origin.value_or("(no origin)");
  }
  // The result is lowercased and has no scheme, port or path, so it can be compared with a bare
  // host name. Text that is no URL gives an empty string.
  EXPECT_EQ(guard::HostOfURL("https://Zindle.example:8443/api"), "zindle.example");
  EXPECT_EQ(guard::HostOfURL("not a url"), "");
}

// DNS rebinding: a page of evil.example whose name now resolves to
// 127.0.0.1 reaches every listener only under its own name; and a page of
// another origin cannot make a browser send requests.
TEST(HostPolicy, EveryListenerRefusesForeignHostsAndOrigins) {
  Served s;
  // A valid call, so the refusals below come from the headers alone; the last check sends the same
  // body without them and gets 200.
  std::string tool = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  EXPECT_EQ(s.Get("/api/v1/me", {{"Host", "evil.example:8100"}}).status, 421);
  EXPECT_EQ(s.Get("/api/v1/memories/export", {{"Host", "evil.example:8100"}}).status, 421);
  EXPECT_EQ(s.Post("/mcp/v1", tool, {{"Host", "evil.example:8100"}}).status, 421);
  EXPECT_EQ(s.Post("/mcp/v1", tool, {{"Origin", "http://evil.example"}}).status, 403);
  // An unknown path also answers 421 rather than 404: the host is judged before the route is
  // looked up.
  EXPECT_EQ(s.Get("/no/such/path", {{"Host", "evil.example"}}).status, 421);
  EXPECT_EQ(s.PostForm("/realms/vyr-mvp/protocol/openid-connect/auth/device",
                       "client_id=zindle-cli", {{"Host", "evil.example"}})
                .status,
            421);
  EXPECT_EQ(s.GetDash("/", {{"Host", "evil.example:3011"}}).status, 421);
  EXPECT_EQ(s.Post("/mcp/v1", tool).status, 200);
}

TEST(OwnerSessions, SecretSessionsAndCookies) {
  guard::OwnerSessions sessions("s3cret-s3cret-s3cret-s3cret-s3cret", std::chrono::seconds(60));
  EXPECT_TRUE(sessions.IsSecret("s3cret-s3cret-s3cret-s3cret-s3cret"));
  // A true prefix of the secret must not match.
  EXPECT_FALSE(sessions.IsSecret("s3cret"));
  EXPECT_FALSE(sessions.IsSecret(""));
  std::string id = sessions.Open();
  EXPECT_TRUE(sessions.Valid(id));
  EXPECT_FALSE(sessions.Valid(id + "x"));
  EXPECT_FALSE(sessions.Valid(""));
  EXPECT_EQ(guard::CookieValue("a=1; zindled_session=" + id + "; b=2", "zindled_session"), id);
  // The cookie's whole name has to match. A plain substring search would find zindled_session
  // inside xzindled_session and return 1.
  EXPECT_EQ(guard::CookieValue("xzindled_session=1", "zindled_session"), "");
  // Without a secret nothing opens.
  guard::OwnerSessions none("");
  // The empty text equals the configured secret here and is still refused, so a service without a
  // secret has no owner login. Open() may still be called, but the id it returns is not valid.
  EXPECT_FALSE(none.IsSecret(""));
  EXPECT_FALSE(none.Valid(none.Open()));
}

TEST(DataFolder, OwnerOnlyFolderAndSecret) {
  zindle::testing::TempDir t;
  std::string dir = t.path() + "/data";
  // The mode passed at creation is subject to the umask, so the chmod that follows sets 0755 for
  // certain.
  platform::MakeDirs(dir, 0755);
  ::chmod(dir.c_str(), 0755);
  platform::WriteFileAtomic(dir + "/zindled.log", "log\n", {0644});
  // Readable by others (as older versions left it): tightened.
  auto tightened = guard::SecureDataFolder(dir);
  // Two entries were changed: the folder itself (0755 to 0700) and the log in it (0644 to 0600).
  EXPECT_EQ(tightened.size(), 2u);
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // st_mode also carries the file type; the mask leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir + "/zindled.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string secret = guard::LoadOwnerSecret(dir);
  EXPECT_EQ(secret.size(), 64u);
  ASSERT_EQ(stat((dir + "/owner-secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(guard::LoadOwnerSecret(dir), secret);  // kept across starts

  // Writable by others: refused, naming the folder.
  ::chmod(dir.c_str(), 0777);
  // Read access for others is repaired, but write access is an error, because the contents may
  // already have been changed. ADD_FAILURE is reached only if nothing was thrown.
  try {
    guard::SecureDataFolder(dir);
    ADD_FAILURE() << "a folder others may write was accepted";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("others may write to " + dir), std::string::npos);
  }
  ::chmod(dir.c_str(), 0700);
  ::chmod((dir + "/owner-secret").c_str(), 0666);
  // The folder is back at 0700, so this refusal comes from the 0666 secret file inside it.
  EXPECT_THROW(guard::SecureDataFolder(dir), Error);
}

TEST(Input, ControlAndBidiCharacters) {
  struct Case {
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {"project:zindle", false},
      {"Äpfel/日本語 😀", false},
      {"tab\there", true},
      {"esc\x1b[31mred", true},
      {"del\x7f", true},
      {"c1\xc2\x9b", true},             // U+009B, the 8-bit CSI
      {"rlo\xe2\x80\xae", true},        // U+202E
      {"lri\xe2\x81\xa6", true},        // U+2066
      {"lrm\xe2\x80\x8e", true},        // U+200E
      {"alm\xd8\x9c", true},            // U+061C
      {"broken\xc3", true},             // cut sequence
      {"overlong\xc0\xaf", true},       // overlong '/'
      {"surrogate\xed\xa0\x80", true},  // U+D800
      {"zwj\xe2\x80\x8d ok", false},    // U+200D joins emoji; not a direction
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guard::HasControlOrBidi(c.text), c.refused) << c.text;
    // Whatever the input, the output of Shown must itself pass the check, including for cut,
    // overlong and surrogate byte sequences.
    EXPECT_EQ(guard::HasControlOrBidi(guard::Shown(c.text)), false) << c.text;
  }
  // A refused character becomes one U+FFFD, so the reader sees that something stood there: the
  // override and the escape are both replaced, while a and b stay.
  EXPECT_EQ(guard::Shown("a\u202Eb\x1b"), "a\uFFFDb\uFFFD");
}

// Refusals quote what was sent (an id in the path) without its bidi or
// control characters, which the client would print on a terminal.
TEST(Input, RefusalsQuoteNoBidiCharacters) {
  Served s;
  // %E2%80%AE is U+202E in percent-encoded UTF-8, so the character arrives only after the path is
  // decoded.
  Answer a = s.Get("/api/v1/namespaces/evil%E2%80%AEtxt.exe/summary");
  EXPECT_EQ(a.status, 404) << a.body;
  EXPECT_EQ(a.body.find("\u202E"), std::string::npos);
  // Without this check the test would also pass if the reply left the name out altogether.
  EXPECT_NE(a.body.find("evil\uFFFDtxt.exe"), std::string::npos) << a.body;
}

TEST(Input, NamesWithControlOrBidiAreRefused) {
  Served s;
  // The first name holds a terminal sequence that sets the window title, the second a
  // right-to-left override.
  for (const std::string& ns : {std::string("evil\x1b]0;title\x07"), std::string("a\u202Eb")}) {
    Answer a = s.Post("/api/v1/memories", json{{"content", "x"}, {"namespace", ns}}.dump());
    EXPECT_EQ(a.status, 422) << a.body;
    EXPECT_NE(a.body.find("control or bidirectional"), std::string::npos);
    Answer agent = s.Post("/api/v1/agents", json{{"agent_name", "bot" + ns}}.dump());
    EXPECT_EQ(agent.status, 422) << agent.body;
  }
}

TEST(Input, NestingDepth) {
  EXPECT_TRUE(guard::NestingWithin(std::string(64, '[') + std::string(64, ']')));
  // The deepest level reached counts, not whether brackets are closed: 65 openers alone exceed the
  // default bound of 64.
  EXPECT_FALSE(guard::NestingWithin(std::string(65, '[')));
  EXPECT_TRUE(guard::NestingWithin(
      R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"));
  // With a bound of 1 the object uses up the only level. The escaped quote must not end the
  // string, or the brackets after it would count as nesting.
  EXPECT_TRUE(guard::NestingWithin(R"({"a":"\"[[["})", 1));
  EXPECT_TRUE(guard::NestingWithin("]]]]{}", 1));  // stray closers do not lower the bound
}

// 80,000 levels once overflowed the stack of the whole process, through
// MCP with any key.
TEST(Input, DeepJsonIsRefusedBeforeParsing) {
  Served s;
  std::string deep = std::string(80000, '[') + std::string(80000, ']');
  Answer api = s.Post("/api/v1/memories/search", deep);
  EXPECT_EQ(api.status, 400) << api.body;
  Answer mcp = s.Post("/mcp/v1", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" +
                                     std::string(80000, '{') + "}");
  EXPECT_EQ(mcp.status, 400);
  // JSON-RPC's code for an invalid request, not -32700 for a parse error.
  EXPECT_EQ(mcp.doc["error"]["code"], -32600);
  // 60 levels are within the bound, so this body reaches the parser and fails later with 422, as
  // an array is no memory.
  std::string ok = std::string(60, '[') + std::string(60, ']');
  EXPECT_EQ(s.Post("/api/v1/memories", ok).status, 422);  // parsed, then judged
}

TEST(Input, McpOddRequestsGetJsonRpcErrors) {
  Served s;
  Answer batch = s.Post("/mcp/v1", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
  EXPECT_EQ(batch.status, 400);
  EXPECT_EQ(batch.doc["error"]["code"], -32600);
  Answer numberVersion = s.Post("/mcp/v1", R"({"jsonrpc":2,"id":1,"method":"ping"})");
  EXPECT_EQ(numberVersion.doc["error"]["code"], -32600);
  Answer badMethod = s.Post("/mcp/v1", R"({"jsonrpc":"2.0","id":1,"method":5})");
  EXPECT_EQ(badMethod.doc["error"]["code"], -32600);
  Answer badVersion =
      s.Post("/mcp/v1",
             R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":7}})");
  // A protocolVersion of the wrong type is no error: initialize still answers with a result.
  EXPECT_EQ(badVersion.status, 200);
  EXPECT_TRUE(badVersion.doc.contains("result"));
}

TEST(FtsTerms, RepeatedAndManyWordsAreBounded) {
  std::string repeated;
  for (int i = 0; i < 1333; ++i) repeated += "deploy Deploy ";
  // 2,666 words in two spellings fold to one lowercase, quoted term.
  EXPECT_EQ(search::FtsTerms(repeated), std::vector<std::string>{"\"deploy\""});
  std::string many;
  for (int i = 0; i < 100; ++i) many += "w" + std::to_string(i) + " ";
  auto terms = search::FtsTerms(many);
  // Of 100 distinct words the first 32 are kept in order, w0 to w31. ASSERT stops here on a wrong
  // size, before front() and back() could touch an empty list.
  ASSERT_EQ(terms.size(), search::kMaxTerms);
  EXPECT_EQ(terms.front(), "\"w0\"");
  EXPECT_EQ(terms.back(), "\"w31\"");
}

TEST(Dashboard, OwnerOnlyAndEscaped) {
  Served s;
  s.Remember({{"content", "<script>alert('x')</script> & \"quotes\""}, {"namespace", "<b>ns</b>"}});
  EXPECT_EQ(s.GetDash("/").status, 401);
  EXPECT_EQ(s.GetDash("/", {{"Cookie", "zindled_session=guess"}}).status, 401);
  // The link trades the secret for a session cookie and redirects to "/", so the secret does not
  // stay in the address.
  Answer link = s.GetDash("/?token=" + std::string(Served::kOwnerSecret));
  ASSERT_EQ(link.status, 303);
  EXPECT_EQ(link.header("Location"), "/");
  std::string cookie = link.header("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  // A Cookie header carries just name=value, so the attributes from the first semicolon on are cut
  // off.
  Answer page = s.GetDash("/", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  EXPECT_EQ(page.body.find("<b>ns</b>"), std::string::npos);
  EXPECT_NE(
      page.body.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;quotes&quot;"),
      std::string::npos);
  EXPECT_NE(page.body.find("&lt;b&gt;ns&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
  // A redirect that echoed this path would send the browser to another host, since a Location
  // starting with // names one. Even with the right secret the answer is 404.
  EXPECT_EQ(s.GetDash("//evil.example/?token=" + std::string(Served::kOwnerSecret)).status, 404);
}

}  // namespace
}  // namespace zindle::zindled::testing
