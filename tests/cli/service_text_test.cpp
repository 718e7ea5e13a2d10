// Text from the service printed for people: control sequences in memory
// content, names, namespaces, titles and error bodies are shown as visible
// escapes in text output, and JSON output stays exactly as received.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_testing.h"
#include "cli/vault_fixture.h"

namespace zindle::testing {
namespace {

// What a hostile answer carries, JSON-escaped: a window title (OSC 0), a
// screen clear, a hyperlink (OSC 8), a carriage return that would overwrite
// the line, and a C1 control.
constexpr const char* kTitle = R"(\u001b]0;pwned\u0007)";
constexpr const char* kClear = R"(\u001b[2J)";
constexpr const char* kLink = R"(\u001b]8;;https://evil.example\u001b\\here\u001b]8;;\u001b\\)";
constexpr const char* kOverwrite = R"(safe\rEVIL)";
constexpr const char* kC1 = R"(\u009b31m)";

// The same, as the terminal must see them.
constexpr const char* kTitleShown = R"(\x1b]0;pwned\x07)";
constexpr const char* kClearShown = R"(\x1b[2J)";
constexpr const char* kLinkShown = R"(\x1b]8;;https://evil.example\x1b\here\x1b]8;;\x1b\)";
constexpr const char* kOverwriteShown = R"(safe\rEVIL)";
constexpr const char* kC1Shown = R"(\u009b31m)";

std::string J(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// The first byte a terminal would obey rather than show: a C0 control
// other than the line feed (and the tab, where `tabs` allows it), DEL, or
// a C1 control; std::string::npos when there is none.
std::size_t FirstControl(const std::string& s, bool tabs) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n' || (tabs && c == '\t')) continue;
    if (c < 0x20 || c == 0x7f) return i;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      return i;
    }
  }
  return std::string::npos;
}

class ServiceTextTest : public VaultTest {};

TEST_F(ServiceTextTest, ControlSequencesAreShownNotObeyed) {
  const std::string memory = J({R"({"memory_id":"m-1","namespace":")", kTitle,
                                R"(","content_type":")", kC1, R"(","metadata":{"tags":[")", kLink,
                                R"("]},"content":"line one\n\tline two)", kClear, R"("})"});
  const std::string hits =
      J({R"({"items":[{"memory_id":"m-1","namespace":")", kTitle,
         R"(","created_at":"2024-05-01","content":")", kOverwrite, kClear, R"("}],"total":1})"});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* method;
    const char* path;
    int status;
    std::string body;
    std::vector<std::string> wantOut;  // each found in standard output
    std::vector<std::string> wantErr;  // each found in standard error
    bool tabsKept;                     // multi-line content keeps its tabs
  } cases[] = {
      {"show",
       {"show", "m-1"},
       "GET",
       "/api/v1/memories/m-1",
       200,
       memory,
       {J({"namespace  ", kTitleShown, "\n"}), J({"type       ", kC1Shown, "\n"}),
        J({"tags       ", kLinkShown, "\n"}), J({"\nline one\n\tline two", kClearShown, "\n"})},
       {},
       true},
      {"recall",
       {"recall", "q"},
       "POST",
       "/api/v1/memories/search",
       200,
       hits,
       // A CR is white space, which the one-line content folds to a blank.
       {kTitleShown, J({"safe EVIL", kClearShown})},
       {},
       false},
      {"ls",
       {"ls"},
       "POST",
       "/api/v1/memories/search",
       200,
       hits,
       // A CR is white space, which the one-line content folds to a blank.
       {kTitleShown, J({"safe EVIL", kClearShown})},
       {},
       false},
      {"nothing matched, with the service's reasons",
       {"recall", "q"},
       "POST",
       "/api/v1/memories/search",
       200,
       J({R"({"items":[],"no_results_reason":")", kTitle, R"(","no_results_guidance":"try\n)",
          kClear, R"("})"}),
       {},
       {J({"Nothing matched. ", kTitleShown, "\n"}), J({"  try\\n", kClearShown, "\n"})},
       false},
      {"namespaces",
       {"namespaces"},
       "GET",
       "/api/v1/namespaces",
       200,
       J({R"([{"namespace":")", kTitle, R"(","count":1,"chat_count":0,"description":")", kLink,
          R"("}])"}),
       {kTitleShown, kLinkShown},
       {},
       false},
      {"namespace summary",
       {"namespaces", "summary", "ops"},
       "GET",
       "/api/v1/namespaces/ops/summary",
       200,
       J({R"({"summary":"first\n\tsecond)", kClear, kOverwrite, R"("})"}),
       {J({"first\n\tsecond", kClearShown, kOverwriteShown, "\n"})},
       {},
       true},
      {"ask",
       {"ask", "q"},
       "POST",
       "/api/v1/ask",
       200,
       J({R"({"synthesized":true,"answer":"yes\n)", kTitle,
          R"(","items":[{"type":"memory","title":")", kLink, R"(","snippet":")", kC1, R"("}]})"}),
       {J({"yes\n", kTitleShown, "\n"}), kLinkShown, kC1Shown},
       {},
       false},
      {"remember",
       {"remember", "x"},
       "POST",
       "/api/v1/memories",
       200,
       J({R"({"memory_id":")", kClear, R"(","namespace":")", kTitle, R"("})"}),
       {J({"Stored in ", kTitleShown, "\n"}), J({"  ", kClearShown, "\n"})},
       {},
       false},
      {"remember, namespace conflict",
       {"remember", "x", "-n", "infra"},
       "POST",
       "/api/v1/memories",
       409,
       J({R"({"detail":{"requested":"infra","suggested":[{"namespace":")", kTitle,
          R"(","similarity":0.5}]}})"}),
       {},
       {J({"Existing: ", kTitleShown, " (0.50)."})},
       false},
      {"an error that quotes the body",
       {"namespaces"},
       "GET",
       "/api/v1/namespaces",
       500,
       "\x1b]0;pwned\x07 down\r\n\x1b[2J",
       {},
       {J({"Error: GET /api/v1/namespaces failed: 500 ", kTitleShown, " down\r\n", kClearShown,
           "\n"})},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceStandIn service;
    SignInAt(service.url());
    service.On(c.method, c.path, Answer{c.status, c.body});
    const RunResult r = RunZindle(c.args);
    for (const auto& want : c.wantOut) EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    for (const auto& want : c.wantErr) EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    // A CR is allowed only as the first half of a CR LF pair, which
    // multi-line text keeps; everything else a terminal obeys is shown.
    std::string err = r.err;
    for (auto at = err.find("\r\n"); at != std::string::npos; at = err.find("\r\n")) {
      err.erase(at, 1);
    }
    EXPECT_EQ(FirstControl(r.out, c.tabsKept), std::string::npos) << r.out;
    EXPECT_EQ(FirstControl(err, false), std::string::npos) << r.err;
  }
}

TEST_F(ServiceTextTest, HistoryAndSimilarRowsAreShownToo) {
  service_.On("GET", "/api/v1/memories/m-1", Answer{200, R"({"memory_id":"m-1","content":"c"})"});
  service_.On("GET", "/api/v1/memories/m-1/history",
              Answer{200, J({R"([{"created_at":"2024","event_type":")", kTitle, R"(","actor_id":")",
                             kC1, R"(","reason":")", kClear, R"("}])"})});
  service_.On(
      "GET", "/api/v1/memories/m-1/similar",
      Answer{200, J({R"([{"memory_id":")", kLink, R"(","namespace":"n","content":"x"}])"})});
  const RunResult r = RunZindle({"show", "m-1", "--history", "--similar"});
  EXPECT_EQ(r.status, 0);
  for (const char* want : {kTitleShown, kC1Shown, kClearShown, kLinkShown}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }
  EXPECT_EQ(FirstControl(r.out, false), std::string::npos) << r.out;
}

TEST_F(ServiceTextTest, JSONOutputIsPrintedAsReceived) {
  const std::string body =
      J({R"({"namespace":")", kTitle, R"(","content":")", kOverwrite, R"("})"});
  const std::string indented =
      J({"{\n  \"namespace\": \"", kTitle, "\",\n  \"content\": \"", kOverwrite, "\"\n}\n"});
  service_.On("GET", "/api/v1/memories/m-1", Answer{200, body});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"show", "m-1", "--json"}, {"--output", "json", "show", "m-1"}}) {
    const RunResult r = RunZindle(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, indented);
  }
}

}  // namespace
}  // namespace zindle::testing
