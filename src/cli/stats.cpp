/*
 * Reports how much stored memories are recalled, through `stats` and its subcommand `stats
 * memories`. Both check their options, ask for credentials, send a GET under one shared time limit
 * and, unless raw output is wanted, decode the answer into a plain struct that a print function
 * then reads. The texts use the window the service reports, or the requested --days when that is
 * 0. The helpers near the end turn counts, shares, ratings and dates into short text and hold the
 * arithmetic edge cases.
 */
#include "cli/stats.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "api/api.h"
#include "cli/account.h"
#include "cli/commands.h"
#include "cli/helpers.h"
#include "cli/jsontext.h"
#include "cli/record.h"
#include "exits/exits.h"
#include "http/http.h"
#include "render/render.h"
#include "util/strings.h"

namespace zindle::cli {

namespace {

using nlohmann::json;

constexpr auto kAnalyticsTimeout = std::chrono::seconds(30);
// Kept without the query string so that an error message can name the endpoint alone.
constexpr const char* kMemoriesPath = "/api/v1/analytics/recall/memories";

using Rows = std::vector<std::vector<std::string>>;

// ------------------------------------------------------------------ summary

struct namespaceUse {
  // May be empty, in which case the table shows "(none)".
  std::string name;
  std::int64_t recalls = 0;
  std::int64_t tokens = 0;
};

struct callerUse {
  // May be empty, in which case the table shows "(unknown)".
  std::string entryPoint;
  std::int64_t recalls = 0;
};

// The answer of the summary call, decoded whole before anything is printed.
struct recallSummary {
  // A value of 0 makes the command fall back to the requested --days.
  std::int64_t windowDays = 0;
  std::int64_t recalls = 0;
  std::int64_t emptyRecalls = 0;
  std::string firstRecordedAt;
  std::int64_t distinctMemories = 0;
  std::int64_t matchedRecalls = 0;
  std::int64_t flatRecalls = 0;
  std::int64_t tokensInjected = 0;
  // Empty when there is no mean to report; that prints as "-", which keeps it apart from a mean of
  // 0.
  std::optional<json> meanTokens;
  std::vector<namespaceUse> byNamespace;
  std::vector<callerUse> byEntryPoint;
};

recallSummary decodeSummary(const api::Response& resp) {
  const record doc(decodeObject(resp));
  recallSummary s;
  s.windowDays = doc.whole("window_days");
  s.recalls = doc.whole("recalls");
  s.emptyRecalls = doc.whole("empty_recalls");
  s.firstRecordedAt = doc.text("first_recorded_at");
  s.distinctMemories = doc.whole("distinct_memories_recalled");
  s.matchedRecalls = doc.whole("matched_recalls");
  s.flatRecalls = doc.whole("flat_recalls");
  s.tokensInjected = doc.whole("tokens_injected");
  s.meanTokens = doc.number("mean_tokens_per_recall");
  for (const record& r : doc.records("by_namespace")) {
    // The braces fill the struct by position, so the values must follow its member order. The two
    // counts have the same type, so swapping them would compile and mix up the columns.
    s.byNamespace.push_back({r.text("namespace"), r.whole("recalls"), r.whole("tokens_injected")});
  }
  for (const record& r : doc.records("by_entry_point")) {
    s.byEntryPoint.push_back({r.text("entry_point"), r.whole("recalls")});
  }
  return s;
}

// `window` is the number of days to print, already chosen by the caller; `s.windowDays` is not
// consulted here.
void printSummary(const recallSummary& s, std::int64_t window) {
  const std::string days = std::to_string(window);
  // Besides giving a clearer message, this return protects the percentage further down, which
  // divides by `s.recalls`.
  if (s.recalls == 0) {
    render::Echo("No recalls recorded in the last " + days + " days.");
    render::Muted(
        "That means nothing queried your memory — not that your memories are unhelpful. Recall "
        "telemetry only starts at the version that records it.");
    return;
  }
  std::string windowText = days + " days";
  if (!s.firstRecordedAt.empty()) {
    windowText += " (recording since " + visible(datePart(s.firstRecordedAt)) + ")";
  }
  // The share of empty recalls is cut, not rounded: 2 of 3 prints as "2 (66%)".
  render::KVs({
      {"window", windowText},
      {"recalls", std::to_string(s.recalls)},
      {"returned nothing", std::to_string(s.emptyRecalls) + " (" +
                               std::to_string(percentOf(s.emptyRecalls, s.recalls)) + "%)"},
      {"memories returned", std::to_string(s.distinctMemories)},
      {"found a real match", std::to_string(s.matchedRecalls)},
      {"flat (nothing stood out)", std::to_string(s.flatRecalls)},
      {"tokens injected (cost)", thousands(s.tokensInjected)},
      {"mean tokens / recall", s.meanTokens ? roundedText(s.meanTokens->get<double>()) : "-"},
  });
  // An empty breakdown is left out altogether, so no heading appears above a table without rows.
  if (!s.byNamespace.empty()) {
    Rows rows;
    for (const namespaceUse& n : s.byNamespace) {
      rows.push_back({n.name.empty() ? "(none)" : visible(n.name), std::to_string(n.recalls),
                      thousands(n.tokens)});
    }
    render::Echo("");
    render::Table("By namespace · " + days + "d", {"NAMESPACE", "RECALLS", "TOKENS"}, rows);
  }
  if (!s.byEntryPoint.empty()) {
    Rows rows;
    for (const callerUse& c : s.byEntryPoint) {
      rows.push_back(
          {c.entryPoint.empty() ? "(unknown)" : visible(c.entryPoint), std::to_string(c.recalls)});
    }
    render::Echo("");
    render::Table("By caller · " + days + "d", {"CALLER", "RECALLS"}, rows);
  }
}

// ----------------------------------------------------------------- memories

struct statsMemoryRow {
  // One row type serves all three views, and each prints a part of it: the rating reason appears
  // only in the rated-down table, the age only in the never-recalled one, and the recall count and
  // last recall only in the recalled one.
  std::string MemoryID;
  std::string Namespace;
  std::int64_t Recalls = 0;
  std::string LastRecalledAt;
  // Held as JSON and turned into text only when the cell is built; empty shows as "-".
  std::optional<json> AgeDays;
  std::int64_t UpRatings = 0;
  std::int64_t DownRatings = 0;
  std::string Preview;
  std::string LastRatingReason;
};

struct memoriesAnswer {
  std::int64_t windowDays = 0;
  std::int64_t totalMemories = 0;
  // This and the other totals come from the service and are independent of how many rows --limit
  // lets through.
  std::int64_t neverRecalled = 0;
  std::int64_t ratedDownTotal = 0;
  std::int64_t ratedTotal = 0;
  std::string firstRecordedAt;
  // Starts as true, the same value the decoder assumes when the answer lacks the flag.
  bool coversFullWindow = true;
  std::vector<statsMemoryRow> rows;
};

memoriesAnswer decodeMemories(const api::Response& resp) {
  const record doc(decodeObject(resp));
  memoriesAnswer a;
  a.windowDays = doc.whole("window_days");
  a.totalMemories = doc.whole("total_memories");
  a.neverRecalled = doc.whole("never_recalled");
  a.ratedDownTotal = doc.whole("rated_down_total");
  a.ratedTotal = doc.whole("rated_total");
  a.firstRecordedAt = doc.text("first_recorded_at");
  // Only an explicit false leads to the "not enough history" text; an answer without the flag is
  // taken as covering the window.
  a.coversFullWindow = doc.maybeFlag("covers_full_window").value_or(true);
  for (const record& r : doc.records("rows")) {
    // Nine values placed by position. They must stay in the member order of `statsMemoryRow`,
    // because several have the same type and a mix-up would go unnoticed by the compiler.
    a.rows.push_back({r.text("memory_id"), r.text("namespace"), r.whole("recalls"),
                      r.text("last_recalled_at"), r.number("age_days"), r.whole("up_ratings"),
                      r.whole("down_ratings"), r.text("preview"), r.text("last_rating_reason")});
  }
  return a;
}

// The service's text of a cell, or "-" when it is empty.
std::string cellOr(const std::string& text) {
  return text.empty() ? "-" : visible(text);
}

// Words for the table title. The last line also takes any unknown name, which is enough because
// `checkMemoriesOptions` has already limited --sort to three values and the defaults are among
// them.
std::string sortLabel(const std::string& sort) {
  if (sort == "rating") return "best rated first";
  if (sort == "age") return "oldest first";
  return "most recalled first";
}

// `shown` counts the rows on screen, while the other two numbers describe the whole vault, so "20
// shown, 45 of 300" is consistent when the limit is 20.
void mutedRatedOnly(std::size_t shown, const memoriesAnswer& a) {
  render::Muted("Ranking only the rated ones: " + std::to_string(shown) + " shown, " +
                std::to_string(a.ratedTotal) + " of " + std::to_string(a.totalMemories) +
                " memories carry any rating. Unrated memories are skipped, not scored zero.");
}

void renderRatedDown(const memoriesAnswer& a) {
  if (a.rows.empty()) {
    render::Echo(
        "Nothing rated down. Either nothing has been rated at all, or every rated memory held "
        "up.");
    render::Muted(
        "Rating is opt-in — an agent has to call `zindle_rate_memory` after using a memory. No "
        "rating here means no opinion exists, not that everything passed.");
    return;
  }
  // Takes the total from the answer rather than the row count, since --limit may have cut the
  // list: 35 rated down with 20 rows still reads 35.
  render::Echo(std::to_string(a.ratedDownTotal) +
               " memories are currently rated down (latest verdict, not windowed).");
  render::Echo("");
  Rows rows;
  for (const statsMemoryRow& r : a.rows) {
    rows.push_back(
        {visible(r.MemoryID), cellOr(r.Namespace), cellOr(r.LastRatingReason), cellOr(r.Preview)});
  }
  render::Table("Rated down · most recently rated first",
                {"MEMORY ID", "NAMESPACE", "REASON", "PREVIEW"}, rows);
  render::Echo("");
  render::Muted(
      "Only the LATEST rating counts — re-rating a memory 'up' removes it from this list even "
      "though the down-rating still happened. Read one before deleting it.");
}

// Three outcomes, tested in this order: recording began inside the window, there are no rows, or
// there is a table. The coverage test must come first, because with too little history the count
// says nothing about the memories and neither later text would be justified.
void renderNeverRecalled(std::int64_t window, const memoriesAnswer& a, bool ratingSort,
                         const std::string& label) {
  const std::string days = std::to_string(window);
  const std::string counts =
      std::to_string(a.neverRecalled) + " of " + std::to_string(a.totalMemories) + " memories";
  if (!a.coversFullWindow) {
    const std::string start = a.firstRecordedAt.empty()
                                  ? "when the recording version deploys"
                                  : "on " + visible(datePart(a.firstRecordedAt));
    render::Echo("Not enough history yet: recall telemetry starts " + start +
                 ", which is inside the " + days + "-day window.");
    // The window is covered once `window` days have passed since recording began: a start on March
    // 1 with a 30-day window gives March 31. A start that is not a valid date yields nothing, and
    // the sentence without a date is used.
    const std::optional<std::string> covered = dateAfter(a.firstRecordedAt, window);
    const std::string coverage = covered ? "This window is fully covered on " + *covered
                                         : "Come back once the window is covered";
    render::Muted(counts +
                  " have no recall recorded, but that is a statement about how long this has "
                  "been measured, not about the memories. " +
                  coverage + ", or narrow it with --days.");
    return;
  }
  // The test keeps `percentOf` from dividing by zero; a vault without memories shows "-" as its
  // share.
  const std::string share =
      a.totalMemories > 0 ? std::to_string(percentOf(a.neverRecalled, a.totalMemories)) + "%" : "-";
  render::Echo(counts + " (" + share + ") were not recalled in the last " + days + " days.");
  if (a.rows.empty()) {
    // Unrated memories are skipped under a rating sort, so having no rows does not mean that every
    // memory was recalled, and the two cases need different messages.
    if (ratingSort) {
      render::Muted("None of them carry a rating, so a rating sort has nothing to rank. " +
                    std::to_string(a.ratedTotal) + " of " + std::to_string(a.totalMemories) +
                    " memories have been rated at all.");
    } else {
      render::Muted("Nothing to review — every memory was recalled at least once in the window.");
    }
    return;
  }
  render::Echo("");
  if (ratingSort) {
    mutedRatedOnly(a.rows.size(), a);
    render::Echo("");
  }
  Rows rows;
  for (const statsMemoryRow& r : a.rows) {
    rows.push_back({visible(r.MemoryID), cellOr(r.Namespace), r.AgeDays ? textOf(*r.AgeDays) : "-",
                    ratedCell(r.UpRatings, r.DownRatings), cellOr(r.Preview)});
  }
  render::Table("Never recalled in " + days + "d · " + label,
                {"MEMORY ID", "NAMESPACE", "AGE", "RATED", "PREVIEW"}, rows);
  render::Echo("");
  // Without a rating sort the order here is by age, since `recalls` is refused together with
  // --never-recalled and the default for this view is `age`. The note would be false for a rating
  // sort.
  if (!ratingSort) {
    render::Muted(
        "Oldest first, because age is what makes this actionable: a memory stored yesterday has "
        "not had its chance yet.");
  }
  render::Muted(
      "Read one before deleting it — never recalled is not the same as not worth keeping.");
}

void renderRecalled(std::int64_t window, const memoriesAnswer& a, bool ratingSort,
                    const std::string& label) {
  const std::string days = std::to_string(window);
  if (a.rows.empty()) {
    // As in the never-recalled view, an empty list under a rating sort only shows that no recalled
    // memory is rated, so it must not claim that nothing was recalled.
    if (ratingSort) {
      render::Echo("No recalled memory carries a rating, so there is nothing to rank.");
      render::Muted(std::to_string(a.ratedTotal) + " of " + std::to_string(a.totalMemories) +
                    " memories have been rated at all. Rating is opt-in — an agent has to call "
                    "`zindle_rate_memory` after using a memory.");
    } else {
      render::Echo("No memories were recalled in the last " + days + " days.");
    }
    return;
  }
  if (ratingSort) {
    mutedRatedOnly(a.rows.size(), a);
    render::Echo("");
  }
  Rows rows;
  for (const statsMemoryRow& r : a.rows) {
    rows.push_back({visible(r.MemoryID), cellOr(r.Namespace), std::to_string(r.Recalls),
                    r.LastRecalledAt.empty() ? "-" : visible(datePart(r.LastRecalledAt)),
                    ratedCell(r.UpRatings, r.DownRatings), cellOr(r.Preview)});
  }
  render::Table("Recalled in " + days + "d · " + label,
                {"MEMORY ID", "NAMESPACE", "RECALLS", "LAST", "RATED", "PREVIEW"}, rows);
  render::Echo("");
  render::Muted(std::to_string(a.neverRecalled) + " of " + std::to_string(a.totalMemories) +
                " memories were not recalled at all in this window — see `zindle stats memories "
                "--never-recalled`.");
  render::Muted("Recalled is not the same as USED: zindle sees what it returned, not what helped.");
  // The hint uses the total from the answer, so it can appear even when none of the rows above is
  // rated down.
  if (a.ratedDownTotal >= 1) {
    render::Muted(std::to_string(a.ratedDownTotal) +
                  " memories are currently rated down — see `zindle stats memories "
                  "--rated-down`.");
  }
}

struct memoriesOptions {
  long long days = 30;
  bool neverRecalled = false;
  bool ratedDown = false;
  // Empty means the flag was not given. A preset name here would make --rated-down fail, because
  // the check refuses it together with any sort.
  std::string sort;
  long long limit = 20;
  bool asJSON = false;
};

// The option checks, in the order their errors are reported; all of them
// come before the credentials are looked at.
void checkMemoriesOptions(const memoriesOptions& o) {
  checkDays(o.days);
  if (o.limit < 1 || o.limit > 200) {
    throw exits::New("--limit must be between 1 and 200", exits::kUsage);
  }
  if (o.neverRecalled && o.ratedDown) {
    throw exits::New("--never-recalled and --rated-down are two different queues; pass one.",
                     exits::kUsage);
  }
  // Tested before the pair with --rated-down, but the two cannot both apply, since the two view
  // flags together were refused above.
  if (o.sort == "recalls" && o.neverRecalled) {
    throw exits::New("--sort recalls is empty under --never-recalled: every row has zero recalls.",
                     exits::kUsage);
  }
  // Comes before the name check, so an unknown sort combined with --rated-down gets this message
  // and not the one about valid names.
  if (!o.sort.empty() && o.ratedDown) {
    throw exits::New(
        "--rated-down is already a rating view, ordered by most-recently-rated; --sort does not "
        "apply.",
        exits::kUsage);
  }
  // The empty string stands for "not given" and is none of the three names, so it has to bypass
  // the check.
  if (!o.sort.empty()) oneOf(o.sort, {"recalls", "rating", "age"}, "--sort");
}

std::unique_ptr<Command> newStatsMemoriesCmd(Globals& g) {
  auto cmd = std::make_unique<Command>(
      "memories", "Which memories get recalled, which never do, or which were rated down.",
      "  zindle stats memories                    # most-recalled first\n"
      "  zindle stats memories --never-recalled   # the review queue, oldest first\n"
      "  zindle stats memories --rated-down       # memories someone judged wrong\n"
      "  zindle stats memories --sort rating      # best-judged first\n"
      "\n"
      "--never-recalled means \"not recalled in the last N days\", never \"never\".\n"
      "--rated-down ignores --days: ratings are never pruned. --sort rating skips\n"
      "unrated memories rather than scoring them zero.");
  cmd->args = NoArgs();
  auto o = std::make_shared<memoriesOptions>();
  cmd->IntFlag(&o->days, "days", 0, "Window to report on (1-365).");
  cmd->BoolFlag(&o->neverRecalled, "never-recalled", 0,
                "List memories NOT recalled in the window, oldest first.");
  cmd->BoolFlag(&o->ratedDown, "rated-down", 0,
                "List memories whose latest rating is down. Not bound to --days.");
  cmd->StringFlag(&o->sort, "sort", 0,
                  "Order rows by recalls, rating or age. `rating` skips unrated memories.");
  cmd->IntFlag(&o->limit, "limit", 0, "Rows to show (1-200).");
  cmd->BoolFlag(&o->asJSON, "json", 0, "Print the raw response.");
  // These names repeat the list in `checkMemoriesOptions`, and `sortLabel` has words for them; a
  // new sort has to be added in all three places.
  cmd->OwnFlag("sort")->completeValues = [] {
    return std::vector<std::string>{"recalls", "rating", "age"};
  };
  cmd->run = [&g, o](Command&, const std::vector<std::string>&) {
    checkMemoriesOptions(*o);
    // The default depends on the view: `age` for --never-recalled, otherwise `recalls`. With
    // --rated-down the user cannot pick a sort, so the request carries `recalls`.
    const std::string sort = !o->sort.empty() ? o->sort : (o->neverRecalled ? "age" : "recalls");
    config::Credentials creds = api::RequireCreds(g.env);
    const std::string path =
        std::string(kMemoriesPath) + "?" +
        http::FormEncode({{"days", std::to_string(o->days)},
                          {"limit", std::to_string(o->limit)},
                          {"never_recalled", o->neverRecalled ? "true" : "false"},
                          {"rated_down", o->ratedDown ? "true" : "false"},
                          {"sort", sort}});
    // The status is checked before --json is honoured, so an error body is not printed as if it
    // were the answer.
    const api::Response resp = api::Request(creds, "GET", path, std::nullopt, kAnalyticsTimeout);
    if (resp.Status != 200) throw failShown(resp, std::string("GET ") + kMemoriesPath);
    if (wantsJSON(o->asJSON)) {
      emitRaw(resp.Body);
      return;
    }
    const memoriesAnswer a = decodeMemories(resp);
    // Prefers the window the service says it used, so the headings match the counts; with a
    // reported 0 and --days 30 the text says 30.
    const std::int64_t window = a.windowDays != 0 ? a.windowDays : o->days;
    const bool ratingSort = sort == "rating";
    // At most one of the two view flags is set after the checks, so the order of these branches
    // does not matter. The rated-down view gets no window because its list is not bound to one.
    if (o->ratedDown) {
      renderRatedDown(a);
    } else if (o->neverRecalled) {
      renderNeverRecalled(window, a, ratingSort, sortLabel(sort));
    } else {
      renderRecalled(window, a, ratingSort, sortLabel(sort));
    }
  };
  return cmd;
}

}  // namespace

// Both ends are accepted. The two commands call this before they ask for credentials.
void checkDays(long long days) {
  if (days < 1 || days > 365) {
    throw exits::New("--days must be between 1 and 365", exits::kUsage);
  }
}

std::string thousands(std::int64_t n) {
  // The magnitude as unsigned, so the most negative number has one too.
  const std::uint64_t magnitude =
      n < 0 ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  const std::string digits = std::to_string(magnitude);
  std::string out = n < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, itself included, are a multiple of three.
    // In 12345 that is the 3, with three left, giving 12,345; the test on `i` prevents a leading
    // comma in 123456.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// A side without votes is left out: 3 and 1 give "3↑ 1↓", 3 and 0 give "3↑", and 0 and 0 give "-".
std::string ratedCell(std::int64_t up, std::int64_t down) {
  if (up > 0 && down > 0) return std::to_string(up) + "↑ " + std::to_string(down) + "↓";
  if (up > 0) return std::to_string(up) + "↑";
  if (down > 0) return std::to_string(down) + "↓";
  return "-";
}

// Cuts toward zero, so 199 of 200 gives 99 and 100 appears only when nothing is missing. `whole`
// must not be 0; the callers here test for that first.
std::int64_t percentOf(std::int64_t part, std::int64_t whole) {
  // The largest magnitude that can be multiplied by 100 and still fit in 64 bits. Beyond it the
  // product would overflow, which is undefined for signed integers.
  constexpr std::int64_t kExact = std::numeric_limits<std::int64_t>::max() / 100;
  if (part >= -kExact && part <= kExact) return part * 100 / whole;
  // Counts this large never come from a real vault; the answer only has to
  // stay defined, so it is worked out in floating point and kept in range.
  const long double percent =
      std::trunc(static_cast<long double>(part) * 100 / static_cast<long double>(whole));
  // The limits are applied before the cast, because converting a floating value outside the
  // integer range is undefined. Where long double is no wider than double, this constant rounds up
  // to 2^63, one past the largest integer, so the comparison has to include equality.
  constexpr auto kMax = static_cast<long double>(std::numeric_limits<std::int64_t>::max());
  if (percent >= kMax) return std::numeric_limits<std::int64_t>::max();
  if (percent <= -kMax) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(percent);
}

// Gives at most two decimals without trailing zeros: 12.5 stays "12.5", 12.346 becomes "12.35" and
// 12.0 becomes "12".
std::string roundedText(double v) {
  constexpr double kPlainBelow = 1e15;  // where %.2f stops being short
  // What passes this line fits the buffer easily: a sign, 15 digits, the point, two decimals and
  // the terminator take 20 of the 32 bytes.
  if (!std::isfinite(v) || std::fabs(v) >= kPlainBelow) return util::FormatFloatShortest(v, 6);
  char out[32];
  std::snprintf(out, sizeof out, "%.2f", v);
  std::string text(out);
  while (text.back() == '0') text.pop_back();
  // The point ends the loop over the zeros, so 100.00 becomes "100." and then "100", with the
  // zeros of the whole part kept.
  if (text.back() == '.') text.pop_back();
  // A small negative such as -0.001 formats as "-0.00" and is trimmed to "-0", which would look
  // odd in a table.
  return text == "-0" ? "0" : text;
}

// Returns the day that lies `days` after the timestamp's date, as YYYY-MM-DD, or nothing when the
// date part is malformed or names no real day. Callers need a fallback text for that case.
std::optional<std::string> dateAfter(std::string_view timestamp, long long days) {
  const std::string date = datePart(timestamp);
  // Indexes `date` without a bounds check, so it may be called only after the length test below.
  // Signs and spaces are refused like any other non-digit, and with at most four digits the int
  // cannot overflow.
  auto digits = [&date](std::size_t from, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (date[i] < '0' || date[i] > '9') return std::nullopt;
      v = v * 10 + (date[i] - '0');
    }
    return v;
  };
  // A window is at most a year; the bound only keeps the arithmetic
  // defined for an answer that claims millennia.
  constexpr long long kMaxDays = 1'000'000;
  if (days < -kMaxDays || days > kMaxDays) return std::nullopt;
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  const auto y = digits(0, 4);
  const auto m = digits(5, 2);
  const auto d = digits(8, 2);
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*y),
                                        std::chrono::month(static_cast<unsigned>(*m)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  // Well-formed digits can still name no day, such as month 13. Without this test the conversion
  // below would turn February 30 into a day in March.
  if (!ymd.ok()) return std::nullopt;
  // Adding on a plain count of days carries over month ends and leap days: January 31 plus 30 days
  // is March 2 in a common year and March 1 in a leap year.
  const std::chrono::year_month_day later{std::chrono::sys_days(ymd) + std::chrono::days(days)};
  // Has room to spare: a million days is about 2738 years, so even a start in year 9999 ends with
  // a five-digit year.
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(later.year()),
                static_cast<unsigned>(later.month()), static_cast<unsigned>(later.day()));
  return std::string(out);
}

std::unique_ptr<Command> newStatsCmd(Globals& g) {
  auto cmd = std::make_unique<Command>(
      "stats", "How much your memory is used, and what it costs.",
      "How much your memory is actually used, and what it costs in context tokens.\n"
      "\n"
      "  zindle stats\n"
      "  zindle stats memories --never-recalled");
  cmd->args = NoArgs();
  struct statsOptions {
    long long days = 30;
    bool asJSON = false;
  };
  // Shared with the run lambda, because the flags write into it only after this function has
  // returned.
  auto o = std::make_shared<statsOptions>();
  cmd->IntFlag(&o->days, "days", 0, "Window to report on (1-365).");
  cmd->BoolFlag(&o->asJSON, "json", 0, "Print the raw response.");
  cmd->run = [&g, o](Command&, const std::vector<std::string>&) {
    checkDays(o->days);
    config::Credentials creds = api::RequireCreds(g.env);
    const std::string path = "/api/v1/analytics/recall/summary?days=" + std::to_string(o->days);
    const api::Response resp = api::Request(creds, "GET", path, std::nullopt, kAnalyticsTimeout);
    if (resp.Status != 200) throw failShown(resp, "GET " + path);
    if (wantsJSON(o->asJSON)) {
      emitRaw(resp.Body);
      return;
    }
    const recallSummary s = decodeSummary(resp);
    // Same rule as in the subcommand: a reported window of 0 gives way to the requested one.
    printSummary(s, s.windowDays != 0 ? s.windowDays : o->days);
  };
  // The parent keeps its own run, so `stats` alone prints the summary. The subcommand has a
  // separate option record, and its --days is a different variable from the one above.
  cmd->Add(newStatsMemoriesCmd(g));
  return cmd;
}

}  // namespace zindle::cli
