// `zindle telemetry` against a stand-in service.
#include <gtest/gtest.h>

#include "cli/cli_testing.h"
#include "cli/vault_fixture.h"

namespace zindle::testing {
namespace {

// Scripts what the service answers at one endpoint, runs the command through RunZindle, and
// compares the exit status and printed text exactly. Reading the state is a GET and changing it is
// a PUT, and the printed state comes from the answer in both. The tests share the fixture's
// service_, except the one that counts requests, which starts its own service for each case.
constexpr const char* kPath = "/api/v1/user/telemetry-preference";

class TelemetryTest : public VaultTest {};

TEST_F(TelemetryTest, StatusReadsThePreferenceAndHintsAtTheOpposite) {
  const struct {
    const char* body;
    const char* out;
  } cases[] = {
      {R"({"opted_in":true})", "telemetry: on\n  change with `zindle telemetry off`\n"},
      {R"({"opted_in":false})", "telemetry: off\n  change with `zindle telemetry on`\n"},
      // No stated preference is the default, on.
      {R"({})", "telemetry: on\n  change with `zindle telemetry off`\n"},
      {R"({"opted_in":null})", "telemetry: on\n  change with `zindle telemetry off`\n"},
      {"null", "telemetry: on\n  change with `zindle telemetry off`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Registering the same method and path again has to replace the earlier answer, as each pass
    // expects its own body to be served.
    service_.On("GET", kPath, Answer{200, c.body});
    const RunResult r = RunZindle({"telemetry", "status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // No new answer is registered, so this run still gets the loop's last body, `null`, which reads
  // as on.
  const RunResult quiet = RunZindle({"telemetry", "status", "-q"});
  EXPECT_EQ(quiet.out, "telemetry: on\n");
}

TEST_F(TelemetryTest, OnAndOffSendThePreferenceAndReportTheAnswer) {
  const struct {
    const char* state;
    const char* body;
    const char* answer;
    const char* out;
  } cases[] = {
      {"off", R"({"opted_in":false})", R"({"opted_in":false})", "telemetry: off\n"},
      {"on", R"({"opted_in":true})", R"({"opted_in":true})", "telemetry: on\n"},
      // The answer decides, not the request.
      {"off", R"({"opted_in":false})", R"({"opted_in":true})", "telemetry: on\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " answered " + c.answer);
    // A new service for each case keeps its request log to one run, so the count of one below
    // holds.
    ServiceStandIn service;
    SignInAt(service.url());
    service.On("PUT", kPath, Answer{200, c.answer});

    const RunResult r = RunZindle({"telemetry", c.state});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    const auto sent = service.requests();
    // ASSERT, not EXPECT, because indexing sent[0] on an empty list would be undefined.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "PUT");
    EXPECT_EQ(sent[0].path, kPath);
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("X-Zindle-Command"), "telemetry");
  }
}

TEST_F(TelemetryTest, AnAnswerThatCannotBeReadIsAnErrorNotAState) {
  // For `not json` the parser takes the n as the start of `null`, then meets o where u must
  // follow.
  const struct {
    const char* body;
    const char* err;
  } cases[] = {
      {"", "Error: invalid JSON in the answer: unexpected end of JSON input\n"},
      {"not json",
       "Error: invalid JSON in the answer: invalid character 'o' in literal null (expecting "
       "'u')\n"},
      {R"({"opted_in":"false"})",
       "Error: invalid JSON in the answer: \"opted_in\" is a string, expected a boolean\n"},
      {"[false]", "Error: invalid JSON in the answer: expected an object, got a list\n"},
  };
  for (const auto& c : cases) {
    for (const char* state : {"off", "status"}) {
      SCOPED_TRACE(std::string(state) + " answered " + c.body);
      // The comparison needs std::string, as == on two const char* values compares addresses, not
      // text.
      service_.On(std::string(state) == "status" ? "GET" : "PUT", kPath, Answer{200, c.body});
      const RunResult r = RunZindle({"telemetry", state});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST_F(TelemetryTest, TheStateIsCheckedBeforeCredentials) {
  // While signed out, a bad state or argument count still ends with 2, and only the well-formed
  // `status` reaches the credential check and ends with 3.
  SignOut();
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{"telemetry", "On"}, 2, "Error: invalid state \"On\" (choose: on, off, status)\n"},
      {{"telemetry", "maybe"}, 2, "Error: invalid state \"maybe\" (choose: on, off, status)\n"},
      {{"telemetry"}, 2, "Error: accepts 1 arg(s), received 0\n"},
      {{"telemetry", "on", "off"}, 2, "Error: accepts 1 arg(s), received 2\n"},
      {{"telemetry", "status"}, 3, "Error: No valid credentials. Run `zindle login` first.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const RunResult r = RunZindle(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace zindle::testing
