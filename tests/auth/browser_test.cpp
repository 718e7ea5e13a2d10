/*
 * Checks which URLs openBrowser accepts and what command it starts for an accepted one. The
 * fixture swaps the process starter for a recorder, so an accepted URL leaves one argument vector
 * in started_ and no browser runs, while a refused one must throw Error and leave started_ empty.
 * The last test puts a throwing starter in place of the recorder to see its error come through.
 */
#include "auth/browser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exits/error.h"
#include "support/testenv.h"

namespace zindle::auth {
namespace {

// Records what would have been started instead of starting it.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBrowserStarter([this](const std::vector<std::string>& argv) { started_.push_back(argv); });
  }
  // The recorder captures the fixture by pointer, so it must be dropped before the fixture is
  // destroyed.
  void TearDown() override { SetBrowserStarter(nullptr); }

  std::vector<std::vector<std::string>> started_;
};

TEST_F(BrowserTest, RefusesWhatIsNotAnHttpURLWithAHost) {
  struct Case {
    const char* url;
    const char* quoted;
  };
  // The last URL holds a real line break, while its raw string holds a backslash and an n: the
  // message must show the URL escaped, on one line.
  const Case cases[] = {
      {"javascript:alert(1)", R"q("javascript:alert(1)")q"},
      {"file:///etc/passwd", R"q("file:///etc/passwd")q"},
      {"http:///device", R"q("http:///device")q"},
      {"https://", R"q("https://")q"},
      {"mailto:someone@example.com", R"q("mailto:someone@example.com")q"},
      {"--help", R"q("--help")q"},
      {"", R"q("")q"},
      {"https://id.example/device\nrm -rf", R"q("https://id.example/device\nrm -rf")q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    try {
      openBrowser(c.url);
      ADD_FAILURE() << "accepted";
    } catch (const Error& err) {
      EXPECT_EQ(err.message(),
                std::string("refusing to open ") + c.quoted + ": not an http(s) URL");
    }
  }
  EXPECT_TRUE(started_.empty());
}

TEST_F(BrowserTest, StartsTheHandlerWithTheReserialisedURLAsOneArgument) {
  // The upper-case scheme must come back in lower case, and "&" and ";" must stay inside the
  // single argument.
  openBrowser("HTTPS://id.example/realms/vyr/device?user_code=AB-CD&x=1;y");
  ASSERT_EQ(started_.size(), 1u);
  const std::string url = "https://id.example/realms/vyr/device?user_code=AB-CD&x=1;y";
  // Windows' URL handler, or the desktop's.
  const std::vector<std::string> want =
      zindle::testing::OnWindows()
          ? std::vector<std::string>{"rundll32", "url.dll,FileProtocolHandler", url}
          : std::vector<std::string>{"xdg-open", url};
  EXPECT_EQ(started_[0], want);
}

TEST_F(BrowserTest, StartFailureIsReturned) {
  SetBrowserStarter([](const std::vector<std::string>&) { throw Error("cannot start xdg-open"); });
  try {
    openBrowser("https://id.example/device");
    FAIL() << "no error";
  } catch (const Error& err) {
    EXPECT_EQ(err.message(), "cannot start xdg-open");
  }
}

}  // namespace
}  // namespace zindle::auth
