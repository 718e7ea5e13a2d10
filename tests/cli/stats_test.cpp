// `zindle stats` and `zindle stats memories` against a stand-in service,
// and the number and date forms they print.
#include <gtest/gtest.h>

#include <limits>

#include "cli/cli_testing.h"
#include "cli/stats.h"
#include "cli/vault_fixture.h"

namespace zindle::testing {
namespace {

constexpr const char* kSummaryPath = "/api/v1/analytics/recall/summary";
constexpr const char* kMemoriesPath = "/api/v1/analytics/recall/memories";
// Reaching this message proves that the options passed their checks, since those run before
// credentials are looked at.
constexpr const char* kNotSignedIn = "Error: No valid credentials. Run `zindle login` first.\n";

// The sign takes no part in the grouping: -999 has three digits and gets no comma, while -1234
// becomes `-1,234`. The smallest 64-bit value has no positive counterpart in its own type, so code
// that simply negates it before taking digits would overflow; the last case covers that.
TEST(StatsFormatTest, Thousands) {
  const struct {
    std::int64_t n;
    const char* text;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {1234567, "1,234,567"},
      {100000, "100,000"},
      {-1234, "-1,234"},
      {-999, "-999"},
      {std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
      {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(cli::thousands(c.n), c.text);
  }
}

// A side with a count of zero is left out together with its arrow, and a memory with no ratings
// shows `-` like other empty cells.
TEST(StatsFormatTest, RatedCell) {
  const struct {
    std::int64_t up;
    std::int64_t down;
    const char* text;
  } cases[] = {
      {3, 1, "3↑ 1↓"},
      {2, 0, "2↑"},
      {0, 4, "4↓"},
      {0, 0, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cli::ratedCell(c.up, c.down), c.text);
  }
}

// Percentages are cut, not rounded: 7 of 9 is 77.7 and gives 77, and -1 of 3 gives -33, not -34.
// The largest value over itself must still give 100, although multiplying it by 100 first would
// overflow. Over 1 the true result does not fit, so it stops at the type's own limit. A zero whole
// has no case here; the empty views below show it printed as `-`.
TEST(StatsFormatTest, PercentTruncatesTowardZero) {
  const struct {
    std::int64_t part;
    std::int64_t whole;
    std::int64_t percent;
  } cases[] = {
      {7, 9, 77},
      {1, 3, 33},
      {7, 40, 17},
      {2, 3, 66},
      {0, 5, 0},
      {5, 5, 100},
      {-1, 3, -33},
      // Past the range where part × 100 fits 64 bits.
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), 100},
      // A share past any whole number stays defined.
      {std::numeric_limits<std::int64_t>::max(), 1, std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<std::int64_t>::min(), 1, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.part) + "/" + std::to_string(c.whole));
    EXPECT_EQ(cli::percentOf(c.part, c.whole), c.percent);
  }
}

// The first ten characters must be a real date in the form YYYY-MM-DD; the time and the zone after
// them are ignored. So 2024-02-28T23:59:59-08:00 plus one day is 2024-02-29, although in UTC that
// moment already falls on the 29th. Single-digit months, 29 February outside a leap year and other
// separators give no date, and so does `yesterday!`, which has the right length. A day count too
// large to represent also gives no date, while a million days still works.
TEST(StatsFormatTest, DateAfterIsCalendarArithmetic) {
  const struct {
    const char* timestamp;
    long long days;
    std::optional<std::string> date;
  } cases[] = {
      {"2025-06-10T09:00:00Z", 30, "2025-07-10"},
      {"2025-06-10", 1, "2025-06-11"},
      {"2024-02-28T23:59:59-08:00", 1, "2024-02-29"},  // the date part as written
      {"2023-02-28", 1, "2023-03-01"},
      {"2025-12-15T00:00:00Z", 365, "2026-12-15"},
      {"2024-01-01", 365, "2024-12-31"},  // a leap year
      {"0999-12-31", 1, "1000-01-01"},
      {"", 30, std::nullopt},
      {"2025-6-10", 30, std::nullopt},
      {"2025-06-1", 30, std::nullopt},
      {"2025-13-01", 30, std::nullopt},
      {"2025-02-29", 30, std::nullopt},
      {"2025-04-31", 30, std::nullopt},
      {"2025-00-10", 30, std::nullopt},
      {"2025-06-00", 30, std::nullopt},
      {"2025/06/10", 30, std::nullopt},
      {"20250610T090000Z", 30, std::nullopt},
      {"yesterday!", 30, std::nullopt},
      {"2025-06-10", 1'000'000, "4763-05-08"},
      {"2025-06-10", 9'223'372'036'854'775'807, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timestamp);
    EXPECT_EQ(cli::dateAfter(c.timestamp, c.days), c.date);
  }
}

class StatsTest : public VaultTest {
 protected:
  void Summary(int status, const std::string& body) {
    service_.On("GET", kSummaryPath, Answer{status, body});
  }
  // The same for `stats memories`, which asks a different path.
  void Memories(int status, const std::string& body) {
    service_.On("GET", kMemoriesPath, Answer{status, body});
  }
};

// The window runs from 1 to 365 days inclusive, so 0, 366 and -5 are refused with status 2, while
// 365 gets as far as the missing sign-in and ends with 3. The stray word `week` is reported as an
// unknown command, not as a surplus argument.
TEST_F(StatsTest, ChecksTheWindowBeforeCredentials) {
  SignOut();
  const struct {
    std::vector<std::string> args;
    const char* err;
    int status;
  } cases[] = {
      {{"stats", "--days", "0"}, "Error: --days must be between 1 and 365\n", 2},
      {{"stats", "--days", "366"}, "Error: --days must be between 1 and 365\n", 2},
      {{"stats", "--days=-5"}, "Error: --days must be between 1 and 365\n", 2},
      {{"stats", "week"}, "Error: unknown command \"week\" for \"zindle stats\"\n", 2},
      {{"stats", "--days", "365"}, kNotSignedIn, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult r = RunZindle(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(service_.requests().empty());
}

// The window is sent even when the user gives none, as `days=30`, so the command does not depend
// on a default in the service.
TEST_F(StatsTest, AsksForTheWindow) {
  Summary(200, R"({"recalls":0})");
  ASSERT_EQ(RunZindle({"stats"}).status, 0);
  ASSERT_EQ(RunZindle({"stats", "--days", "365"}).status, 0);
  const auto sent = service_.requests();
  // This has to be an ASSERT: the lines below index the list, which would be out of range with
  // fewer than two requests.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].query, "days=30");
  EXPECT_EQ(sent[0].header("X-Zindle-Command"), "stats");
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(sent[1].query, "days=365");
}

// Here 7 empty recalls of 9 print as 77%, cut from 77.7. The date after `recording since` is the
// first ten characters of `first_recorded_at`. An empty name becomes `(none)` in one table and
// `(unknown)` in the other. Token counts are grouped by thousands.
TEST_F(StatsTest, PrintsTheSummaryWithBothBreakdowns) {
  Summary(200, R"({"window_days":30,"recalls":9,"empty_recalls":7,
      "first_recorded_at":"2025-03-04T12:00:00Z","distinct_memories_recalled":12,
      "matched_recalls":1,"flat_recalls":1,"tokens_injected":1234567,
      "mean_tokens_per_recall":412.5,
      "by_namespace":[{"namespace":"project:zindle","recalls":8,"tokens_injected":1234000},
                      {"namespace":"","recalls":1,"tokens_injected":567}],
      "by_entry_point":[{"entry_point":"mcp","recalls":8},{"entry_point":"","recalls":1}]})");

  const RunResult r = RunZindle({"stats"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Values line up two spaces after the longest label, `flat (nothing stood out)` with 24
  // characters. Each table sizes its columns separately, so `project:zindle` widens just the first
  // one.
  EXPECT_EQ(r.out,
            "window                    30 days (recording since 2025-03-04)\n"
            "recalls                   9\n"
            "returned nothing          7 (77%)\n"
            "memories returned         12\n"
            "found a real match        1\n"
            "flat (nothing stood out)  1\n"
            "tokens injected (cost)    1,234,567\n"
            "mean tokens / recall      412.5\n"
            "\n"
            "By namespace · 30d\n"
            "NAMESPACE       RECALLS  TOKENS\n"
            "project:zindle  8        1,234,000\n"
            "(none)          1        567\n"
            "\n"
            "By caller · 30d\n"
            "CALLER     RECALLS\n"
            "mcp        8\n"
            "(unknown)  1\n");
}

// Without `window_days` in the answer the heading uses the option, 7. Missing counts print as 0,
// but a `null` mean prints `-`, since a mean of zero would be a different statement. Without
// `first_recorded_at` the `recording since` part goes, and an empty breakdown loses its heading
// too.
TEST_F(StatsTest, TheWindowFallsBackToTheOptionAndEmptyBreakdownsPrintNothing) {
  Summary(200, R"({"recalls":3,"empty_recalls":1,"tokens_injected":999,
      "mean_tokens_per_recall":null,"by_namespace":[],"by_entry_point":[]})");

  const RunResult r = RunZindle({"stats", "--days", "7"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "window                    7 days\n"
            "recalls                   3\n"
            "returned nothing          1 (33%)\n"
            "memories returned         0\n"
            "found a real match        0\n"
            "flat (nothing stood out)  0\n"
            "tokens injected (cost)    999\n"
            "mean tokens / recall      -\n");
}

// The mean is rounded to two decimals and trailing zeros are then dropped: 66.666 becomes `66.67`,
// 412.50 becomes `412.5` and 0.004 becomes `0`. Unlike the token counts it is not grouped, so
// 1234567 has no commas, and very large values use an exponent.
TEST_F(StatsTest, TheMeanIsRoundedToTwoDecimalsForPeopleOnly) {
  const struct {
    const char* mean;
    const char* shown;
  } cases[] = {
      {"22.333333333333332", "22.33"},
      {"66.666666666666671", "66.67"},
      {"300", "300"},
      {"300.0", "300"},
      {"0.25", "0.25"},
      {"412.50", "412.5"},
      {"0.004", "0"},
      {"1234567", "1234567"},
      {"1e20", "1e+20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mean);
    // The number is pasted in as text, because converting it through a double would lose spellings
    // such as `300.0`, which the `--json` check below needs.
    const std::string answer =
        std::string(R"({"recalls":1,"mean_tokens_per_recall":)") + c.mean + "}";
    Summary(200, answer);
    const RunResult r = RunZindle({"stats"});
    // The label before and the newline after pin the whole value; a bare search for `22.33` would
    // also match an unrounded 22.333.
    EXPECT_NE(r.out.find(std::string("mean tokens / recall      ") + c.shown + "\n"),
              std::string::npos)
        << r.out;
    // Scripts get the service's own number.
    const RunResult scripted = RunZindle({"stats", "--json"});
    // `--json` indents the answer by two spaces but keeps the member order and the digits as sent.
    // Sorting by name would put `mean_tokens_per_recall` first and fail here.
    EXPECT_EQ(scripted.out, std::string("{\n  \"recalls\": 1,\n  \"mean_tokens_per_recall\": ") +
                                c.mean + "\n}\n");
  }
}

// With zero recalls the breakdown in the answer is ignored and an explanation takes the place of
// the summary. The 14 comes from the answer's `window_days`, which wins over the default of 30.
TEST_F(StatsTest, NoRecallsExplainsTheEmptyWindow) {
  Summary(200, R"({"window_days":14,"recalls":0,"by_namespace":[{"namespace":"x"}]})");

  const RunResult r = RunZindle({"stats"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "No recalls recorded in the last 14 days.\n"
            "That means nothing queried your memory — not that your memories are unhelpful. "
            "Recall telemetry only starts at the version that records it.\n");

  // Quiet keeps the fact and drops the explanation. The answer registered above serves this run
  // too.
  const RunResult quiet = RunZindle({"stats", "-q"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "No recalls recorded in the last 14 days.\n");
}

// A missing or null member is tolerated, but one of the wrong type fails with status 1. The
// message gives the path to the member, counting rows from zero, as in `by_namespace[0].recalls`.
// Empty output means the answer is decoded in full before anything prints: in the second case the
// top-level count is fine and the fault sits deeper.
TEST_F(StatsTest, AMemberOfTheWrongTypeFails) {
  const struct {
    const char* body;
    const char* err;
  } cases[] = {
      {R"({"recalls":"many"})",
       "Error: invalid JSON in the answer: \"recalls\" is a string, expected a whole number\n"},
      {R"({"recalls":1,"by_namespace":[{"recalls":1.5}]})",
       "Error: invalid JSON in the answer: \"by_namespace[0].recalls\" is a fraction, expected "
       "a whole number\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Summary(200, c.body);
    const RunResult r = RunZindle({"stats"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Several cases break more than one rule, and the expected message fixes which is reported: days
// first, then limit, then the clash of the two views, then the sort. `--rated-down` refuses a sort
// before its value is looked at, so even `bogus` gets the message about the view. Sort names are
// case-sensitive: `Rating` is invalid.
TEST_F(StatsTest, MemoriesChecksItsOptionsInOrderBeforeCredentials) {
  SignOut();
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"--days", "0", "--never-recalled", "--rated-down"},
       "Error: --days must be between 1 and 365\n"},
      {{"--days", "366", "--limit", "0"}, "Error: --days must be between 1 and 365\n"},
      {{"--limit", "0", "--never-recalled", "--rated-down"},
       "Error: --limit must be between 1 and 200\n"},
      {{"--limit", "201"}, "Error: --limit must be between 1 and 200\n"},
      {{"--never-recalled", "--rated-down", "--sort", "recalls"},
       "Error: --never-recalled and --rated-down are two different queues; pass one.\n"},
      {{"--never-recalled", "--sort", "recalls"},
       "Error: --sort recalls is empty under --never-recalled: every row has zero recalls.\n"},
      {{"--rated-down", "--sort", "age"},
       "Error: --rated-down is already a rating view, ordered by most-recently-rated; --sort "
       "does not apply.\n"},
      {{"--rated-down", "--sort", "bogus"},
       "Error: --rated-down is already a rating view, ordered by most-recently-rated; --sort "
       "does not apply.\n"},
      {{"--never-recalled", "--sort", "Rating"},
       "Error: invalid --sort \"Rating\" (choose: recalls, rating, age)\n"},
      {{"--sort", "newest"}, "Error: invalid --sort \"newest\" (choose: recalls, rating, age)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"stats", "memories"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.err);
    const RunResult r = RunZindle(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The bounds themselves pass the checks and reach the credentials.
  for (const char* limit : {"1", "200"}) {
    const RunResult r = RunZindle({"stats", "memories", "--limit", limit, "--days", "365"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, kNotSignedIn);
  }
  EXPECT_TRUE(service_.requests().empty());
}

// All five parameters are sent, defaults included. The default order depends on the view: plain
// rows go by recalls, but under `--never-recalled` those are all zero, so age is sent.
// `--rated-down` accepts no `--sort` and still sends `sort=recalls`.
TEST_F(StatsTest, MemoriesSendsTheViewAndItsOrder) {
  Memories(200, R"({"rows":[]})");
  const struct {
    std::vector<std::string> args;
    const char* query;
  } cases[] = {
      {{}, "days=30&limit=20&never_recalled=false&rated_down=false&sort=recalls"},
      {{"--never-recalled"}, "days=30&limit=20&never_recalled=true&rated_down=false&sort=age"},
      {{"--rated-down"}, "days=30&limit=20&never_recalled=false&rated_down=true&sort=recalls"},
      {{"--sort", "rating", "--days", "7", "--limit", "200"},
       "days=7&limit=200&never_recalled=false&rated_down=false&sort=rating"},
      {{"--never-recalled", "--sort", "rating"},
       "days=30&limit=20&never_recalled=true&rated_down=false&sort=rating"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ServiceStandIn service;
    SignInAt(service.url());
    service.On("GET", kMemoriesPath, Answer{200, R"({"rows":[]})"});
    std::vector<std::string> args = {"stats", "memories"};
    args.insert(args.end(), c.args.begin(), c.args.end());

    const RunResult r = RunZindle(args);

    EXPECT_EQ(r.status, 0) << r.err;
    const auto sent = service.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].path, kMemoriesPath);
    EXPECT_EQ(sent[0].query, c.query);
    EXPECT_EQ(sent[0].header("X-Zindle-Command"), "stats memories");
  }
}

// The second row leaves out most members to show the fallbacks: each missing text or date, and an
// empty preview, becomes `-`. The notes under the table draw on the totals, not the rows: 7 of 40
// from `never_recalled` and `total_memories`, and the closing line from `rated_down_total`.
TEST_F(StatsTest, MemoriesRecalledView) {
  Memories(200, R"({"window_days":30,"total_memories":40,"never_recalled":7,
      "rated_total":5,"rated_down_total":2,"rows":[
      {"memory_id":"m-1","namespace":"project:zindle","recalls":12,
       "last_recalled_at":"2025-05-02T17:30:00Z","up_ratings":3,"down_ratings":1,
       "preview":"Residency cells are zurich and mumbai"},
      {"memory_id":"m-2","recalls":1,"preview":""}]})");

  const RunResult r = RunZindle({"stats", "memories"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Column widths count characters, not bytes: `3↑ 1↓` is five wide, the same as its heading,
  // although each arrow takes three bytes in UTF-8.
  EXPECT_EQ(r.out,
            "Recalled in 30d · most recalled first\n"
            "MEMORY ID  NAMESPACE       RECALLS  LAST        RATED  PREVIEW\n"
            "m-1        project:zindle  12       2025-05-02  3↑ 1↓  Residency cells are zurich "
            "and mumbai\n"
            "m-2        -               1        -           -      -\n"
            "\n"
            "7 of 40 memories were not recalled at all in this window — see `zindle stats "
            "memories --never-recalled`.\n"
            "Recalled is not the same as USED: zindle sees what it returned, not what helped.\n"
            "2 memories are currently rated down — see `zindle stats memories --rated-down`.\n");

  const RunResult quiet = RunZindle({"stats", "memories", "--quiet"});
  // Quiet removes the notes but keeps the heading, the table and the blank line after it.
  EXPECT_EQ(quiet.out,
            "Recalled in 30d · most recalled first\n"
            "MEMORY ID  NAMESPACE       RECALLS  LAST        RATED  PREVIEW\n"
            "m-1        project:zindle  12       2025-05-02  3↑ 1↓  Residency cells are zurich "
            "and mumbai\n"
            "m-2        -               1        -           -      -\n"
            "\n");
}

// In the ranking note, 1 is the number of rows received and 5 is `rated_total`, so the two may
// differ. The answer names no window, so the option's 14 is used. It has no `rated_down_total`
// either, and the note about memories rated down is then left out.
TEST_F(StatsTest, MemoriesRecalledViewByRating) {
  Memories(200, R"({"total_memories":40,"never_recalled":7,"rated_total":5,
      "rows":[{"memory_id":"m-1","namespace":"ns","recalls":2,"up_ratings":2}]})");

  const RunResult r = RunZindle({"stats", "memories", "--sort", "rating", "--days", "14"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Ranking only the rated ones: 1 shown, 5 of 40 memories carry any rating. Unrated "
            "memories are skipped, not scored zero.\n"
            "\n"
            "Recalled in 14d · best rated first\n"
            "MEMORY ID  NAMESPACE  RECALLS  LAST  RATED  PREVIEW\n"
            "m-1        ns         2        -     2↑     -\n"
            "\n"
            "7 of 40 memories were not recalled at all in this window — see `zindle stats "
            "memories --never-recalled`.\n"
            "Recalled is not the same as USED: zindle sees what it returned, not what helped.\n");
}

// Missing, null and empty `rows` all count as no rows, and each view then explains its own
// emptiness. With no memories at all the percentage is `-`, since 0 of 0 cannot be divided, while
// 0 of 40 is 0%. A missing or null `covers_full_window` does not bring up the text about
// insufficient history; an explicit false does, as a later test shows.
TEST_F(StatsTest, MemoriesEmptyViews) {
  const struct {
    std::vector<std::string> args;
    const char* body;
    const char* out;
  } cases[] = {
      {{}, R"({"window_days":30,"rows":[]})", "No memories were recalled in the last 30 days.\n"},
      {{"--sort", "rating"},
       R"({"total_memories":40,"rated_total":0})",
       "No recalled memory carries a rating, so there is nothing to rank.\n"
       "0 of 40 memories have been rated at all. Rating is opt-in — an agent has to call "
       "`zindle_rate_memory` after using a memory.\n"},
      {{"--rated-down"},
       R"({"rated_down_total":0,"rows":null})",
       "Nothing rated down. Either nothing has been rated at all, or every rated memory held "
       "up.\n"
       "Rating is opt-in — an agent has to call `zindle_rate_memory` after using a memory. No "
       "rating here means no opinion exists, not that everything passed.\n"},
      {{"--never-recalled"},
       R"({"total_memories":40,"never_recalled":0})",
       "0 of 40 memories (0%) were not recalled in the last 30 days.\n"
       "Nothing to review — every memory was recalled at least once in the window.\n"},
      {{"--never-recalled", "--sort", "rating"},
       R"({"total_memories":0,"never_recalled":0,"rated_total":0,"covers_full_window":null})",
       "0 of 0 memories (-) were not recalled in the last 30 days.\n"
       "None of them carry a rating, so a rating sort has nothing to rank. 0 of 0 memories have "
       "been rated at all.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Memories(200, c.body);
    std::vector<std::string> args = {"stats", "memories"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunZindle(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// 7 of 40 is 17.5 and prints as 17%, by the same cut as elsewhere. Ages may be fractions, unlike
// recall counts, and a null age prints `-`. The row without an age stays between the other two, so
// rows keep the order in which the service sent them and are not sorted again here.
TEST_F(StatsTest, MemoriesNeverRecalledView) {
  Memories(200, R"({"window_days":30,"total_memories":40,"never_recalled":7,
      "covers_full_window":true,"rows":[
      {"memory_id":"m-9","namespace":"ops","age_days":120,"down_ratings":4,"preview":"old"},
      {"memory_id":"m-8","age_days":null,"preview":"new"},
      {"memory_id":"m-7","age_days":12.5}]})");

  const RunResult r = RunZindle({"stats", "memories", "--never-recalled"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "7 of 40 memories (17%) were not recalled in the last 30 days.\n"
            "\n"
            "Never recalled in 30d · oldest first\n"
            "MEMORY ID  NAMESPACE  AGE   RATED  PREVIEW\n"
            "m-9        ops        120   4↓     old\n"
            "m-8        -          -     -      new\n"
            "m-7        -          12.5  -      -\n"
            "\n"
            "Oldest first, because age is what makes this actionable: a memory stored yesterday "
            "has not had its chance yet.\n"
            "Read one before deleting it — never recalled is not the same as not worth "
            "keeping.\n");
}

// The advice about age is tied to the oldest-first order, so it goes when rows are ranked by
// rating, while the advice to read before deleting stays. The ranking note comes after the
// percentage line and before the table heading.
TEST_F(StatsTest, MemoriesNeverRecalledByRatingDropsTheAgeNote) {
  Memories(200, R"({"total_memories":10,"never_recalled":3,"rated_total":2,
      "rows":[{"memory_id":"m-1","age_days":3,"up_ratings":1}]})");

  const RunResult r = RunZindle({"stats", "memories", "--never-recalled", "--sort", "rating"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "3 of 10 memories (30%) were not recalled in the last 30 days.\n"
            "\n"
            "Ranking only the rated ones: 1 shown, 2 of 10 memories carry any rating. Unrated "
            "memories are skipped, not scored zero.\n"
            "\n"
            "Never recalled in 30d · best rated first\n"
            "MEMORY ID  NAMESPACE  AGE  RATED  PREVIEW\n"
            "m-1        -          3    1↑     -\n"
            "\n"
            "Read one before deleting it — never recalled is not the same as not worth "
            "keeping.\n");
}

// When the window is not yet covered, the row in the answer is not listed and no percentage is
// given, yet the status is still 0. The day of full coverage is the first recorded date plus the
// window: 2025-06-10 plus 30 days is 2025-07-10. An empty start gets a general wording. `soon` is
// shown as received, but no date can be computed from it, so the text says to come back later.
TEST_F(StatsTest, MemoriesNeverRecalledBeforeTheWindowIsCovered) {
  const struct {
    const char* first;
    const char* out;
  } cases[] = {
      {R"("2025-06-10T09:00:00Z")",
       "Not enough history yet: recall telemetry starts on 2025-06-10, which is inside the "
       "30-day window.\n"
       "12 of 40 memories have no recall recorded, but that is a statement about how long this "
       "has been measured, not about the memories. This window is fully covered on 2025-07-10, "
       "or narrow it with --days.\n"},
      {R"("")",
       "Not enough history yet: recall telemetry starts when the recording version deploys, "
       "which is inside the 30-day window.\n"
       "12 of 40 memories have no recall recorded, but that is a statement about how long this "
       "has been measured, not about the memories. Come back once the window is covered, or "
       "narrow it with --days.\n"},
      {R"("soon")",
       "Not enough history yet: recall telemetry starts on soon, which is inside the 30-day "
       "window.\n"
       "12 of 40 memories have no recall recorded, but that is a statement about how long this "
       "has been measured, not about the memories. Come back once the window is covered, or "
       "narrow it with --days.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // `first` carries its own JSON quotes, so it is joined in as a complete value.
    Memories(200, std::string(R"({"window_days":30,"total_memories":40,"never_recalled":12,
        "covers_full_window":false,"rows":[{"memory_id":"m-1"}],"first_recorded_at":)") +
                      c.first + "}");
    const RunResult r = RunZindle({"stats", "memories", "--never-recalled"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// `--days 3` appears nowhere in the output, because this view reports the latest rating whatever
// its age. The second row shows that a missing reason prints `-` too.
TEST_F(StatsTest, MemoriesRatedDownView) {
  Memories(200, R"({"rated_down_total":2,"rows":[
      {"memory_id":"m-1","namespace":"ops","last_rating_reason":"outdated","preview":"v1 API"},
      {"memory_id":"m-2"}]})");

  const RunResult r = RunZindle({"stats", "memories", "--rated-down", "--days", "3"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "2 memories are currently rated down (latest verdict, not windowed).\n"
            "\n"
            "Rated down · most recently rated first\n"
            "MEMORY ID  NAMESPACE  REASON    PREVIEW\n"
            "m-1        ops        outdated  v1 API\n"
            "m-2        -          -         -\n"
            "\n"
            "Only the LATEST rating counts — re-rating a memory 'up' removes it from this list "
            "even though the down-rating still happened. Read one before deleting it.\n");
}

TEST_F(StatsTest, MemoriesShowsServiceTextSafely) {
  Memories(200, R"({"rated_down_total":1,"rows":[{"memory_id":"m\u001b]0;x\u0007",
      "namespace":"a\tb","last_rating_reason":"r\u009b2J","preview":"line\nbreak"}]})");

  const RunResult r = RunZindle({"stats", "memories", "--rated-down", "-q"});

  EXPECT_EQ(r.status, 0) << r.err;
  // Widths are measured after escaping: the id grows to 13 characters, so the next column starts
  // at the sixteenth.
  EXPECT_EQ(r.out,
            "1 memories are currently rated down (latest verdict, not windowed).\n"
            "\n"
            "Rated down · most recently rated first\n"
            "MEMORY ID      NAMESPACE  REASON     PREVIEW\n"
            "m\\x1b]0;x\\x07  a\\tb       r\\u009b2J  line\\nbreak\n"
            "\n");
}

// Here a numeric `memory_id` is an error, whereas `show` prints one. `covers_full_window` is
// checked although the default view was asked for, so a wrong type fails whichever view is shown.
TEST_F(StatsTest, MemoriesAMemberOfTheWrongTypeFails) {
  const struct {
    const char* body;
    const char* err;
  } cases[] = {
      {R"({"covers_full_window":"yes"})",
       "Error: invalid JSON in the answer: \"covers_full_window\" is a string, expected a "
       "boolean\n"},
      {R"({"rows":[{"memory_id":7}]})",
       "Error: invalid JSON in the answer: \"rows[0].memory_id\" is a number, expected a "
       "string\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Memories(200, c.body);
    const RunResult r = RunZindle({"stats", "memories"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace zindle::testing
