// `zindle import` against real `zindled` processes: an export carried from
// one organisation to another and back out, a second import that stores
// nothing, an import killed halfway and run again, and a large import whose
// rate and peak memory are recorded.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <tuple>

#include "e2e/harness.h"

namespace zindle::e2e {
namespace {

using zindle::testing::ProcessResult;

// One key for both sides: each test starts the service with it, and SignIn hands it to the client.
const char* kKey = "zk_e2e-import-key-0123456789abcdef";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kLargeDefault = 10000;  // sanitizers slow both programs several times
#else
constexpr int kLargeDefault = 100000;
#endif

// The size of the large import; ZINDLE_E2E_IMPORT_COUNT sets another.
int largeCount() {
  // Unset, zero, negative or non-numeric values all fall back to the default, since atoi gives 0
  // for text it cannot read.
  const char* v = std::getenv("ZINDLE_E2E_IMPORT_COUNT");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : kLargeDefault;
}

std::string describe(const ProcessResult& r) {
  return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// What a memory is, whichever service holds it: its content, namespace,
// tags and when it happened (the stored time when no other was given).
using Key = std::tuple<std::string, std::string, std::string, std::string>;

// A multiset keeps duplicates, so losing one of two equal memories still shows. With occurredOnly
// a missing occurred_at leaves the time empty instead of falling back to created_at. A bulk memory
// created at 2025-02-01T10:00 with no occurred_at therefore matches after the import only if that
// time was carried into occurred_at.
std::multiset<Key> keysOf(const json& exported, bool occurredOnly) {
  std::multiset<Key> out;
  for (const json& m : exported) {
    std::string when = m["occurred_at"].is_string() ? m["occurred_at"].get<std::string>() : "";
    if (when.empty() && !occurredOnly) when = m["created_at"];
    out.emplace(m["content"], m["namespace"], m["tags"].dump(), when);
  }
  return out;
}

// An export of `n` memories in a few namespaces, as `zindled` writes one.
void writeExport(const std::string& path, int n, const std::string& prefix) {
  std::ofstream f(path, std::ios::binary);
  // The array is written element by element, so a large export is never held in memory as a whole.
  f << "[";
  for (int i = 0; i < n; ++i) {
    // The offset keeps the last group of the id at 12 digits for any index: i = 5 gives
    // 100000000005. Each memory thus has its own well-formed id.
    const json m = {{"memory_id", "00000000-0000-4000-8000-" + std::to_string(100000000000 + i)},
                    {"namespace", "bulk/" + std::to_string(i % 7)},
                    {"content_type", "text"},
                    {"content", prefix + " memory number " + std::to_string(i) +
                                    " about deployments, search and the build"},
                    {"metadata", {{"tags", {"t" + std::to_string(i % 3)}}}},
                    {"tags", {"t" + std::to_string(i % 3)}},
                    {"visibility", "user-private"},
                    {"team_id", nullptr},
                    {"session_id", nullptr},
                    {"created_at", "2025-02-01T10:00:00.000000Z"},
                    {"occurred_at", nullptr},
                    {"expires_at", nullptr},
                    {"version", 1},
                    {"compression_tier", "none"},
                    {"source_type", "cli"}};
    f << (i == 0 ? "" : ",") << m.dump();
  }
  f << "]";
}

// The tests share the folders and the client home, while each test owns its Zindled as a local,
// which is stopped before the data folder goes away. SignIn has to run before Export or Import,
// because both use the environment and login it sets up.
class ImportE2E : public ::testing::Test {
 protected:
  void SignIn(const Zindled& z) {
    home.UseService(z);
    // The key is passed in the environment of this one run, so later commands depend on what the
    // login left in the home folder.
    ProcessResult login =
        home.Run({"--env", "e2e", "login", "--local"}, "", {{"ZINDLE_API_KEY", kKey}});
    ASSERT_EQ(login.status, 0) << describe(login);
  }

  json Export() {
    ProcessResult r = home.Run({"--env", "e2e", "export"});
    EXPECT_EQ(r.status, 0) << describe(r);
    // Output that is not JSON makes parse throw, which fails the test.
    return json::parse(r.out);
  }

  // Runs `zindle --output json import <extra>` to its end (it prints
  // nothing until then) and returns its summary.
  json Import(const std::vector<std::string>& extra, int wantStatus = 0) {
    std::vector<std::string> args = {"--env", "e2e", "--output", "json", "import"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The counter gives each import its own output file, so a second import in a test does not
    // truncate the first one's output.
    Background run(ZindleBinary(), args, home.env,
                   scratch.file("import-" + std::to_string(++runs_) + ".out"));
    // An import still running after 600 seconds yields -1, which fails the check, and `run` then
    // kills it on leaving.
    EXPECT_EQ(run.Wait(600), wantStatus) << run.Output();
    const std::string out = run.Output();
    // Standard output and error share one file, so the summary is cut out from the first brace to
    // the last. With no braces an empty object comes back.
    const std::size_t open = out.find('{');
    const std::size_t close = out.rfind('}');
    if (open == std::string::npos || close == std::string::npos) return json::object();
    return json::parse(out.substr(open, close - open + 1));
  }

  int runs_ = 0;
  zindle::testing::TempDir data;
  zindle::testing::TempDir scratch;
  ClientHome home;
};

TEST_F(ImportE2E, RoundTripToAnotherOrganisationAndASecondImportStoresNothing) {
  Zindled z(data.path(), {"--api-key", kKey, "--extra-org", "Acme"});
  SignIn(z);
  // The first organisation: memories stored by hand, with tags and an
  // original time, and a bulk of them imported.
  ASSERT_EQ(home.Run({"--env", "e2e", "remember", "we deploy through ArgoCD only", "-n", "infra",
                      "--tag", "deploy", "--tag", "ci", "--occurred-at", "2024-05-01T12:00:00Z"})
                .status,
            0);
  ASSERT_EQ(
      home.Run({"--env", "e2e", "remember", "the build uses ninja", "-n", "project:zindle"}).status,
      0);
  ASSERT_EQ(home.Run({"--env", "e2e", "remember", "the build uses ninjas", "-n", "project:zindl",
                      "--force"})
                .status,
            0);
  const std::string bulk = scratch.file("bulk.json");
  writeExport(bulk, 300, "first");
  EXPECT_EQ(Import({bulk})["stored"], 300);
  const json first = Export();
  // Three memories stored by hand plus the 300 imported ones.
  ASSERT_EQ(first.size(), 303u);
  const std::string saved = scratch.file("first.json");
  zindle::testing::WriteFile(saved, first.dump());

  // Into the second organisation, and out again.
  ASSERT_EQ(home.Run({"--env", "e2e", "use", "acme"}).status, 0);
  // From the `use` command on, imports and exports act on the second organisation.
  const json imported = Import({saved, "--concurrency", "8"});
  EXPECT_EQ(imported["stored"], 303);
  // The same memories exist in the first organisation, so zero here shows that they are not
  // counted as present in the second.
  EXPECT_EQ(imported["already_present"], 0);
  EXPECT_EQ(imported["refused"], 0);
  EXPECT_EQ(imported["complete"], true);
  const json second = Export();
  // The first export may fall back to the stored time, while the second has to carry the same time
  // in occurred_at.
  const auto was = keysOf(first, false);
  const auto is = keysOf(second, true);
  std::vector<Key> lost, gained;
  // The difference is taken both ways, so a changed memory shows up as lost in its old form and
  // gained in its new one. set_difference needs sorted input, which the multisets provide.
  std::set_difference(was.begin(), was.end(), is.begin(), is.end(), std::back_inserter(lost));
  std::set_difference(is.begin(), is.end(), was.begin(), was.end(), std::back_inserter(gained));
  EXPECT_TRUE(lost.empty() && gained.empty()) << ::testing::PrintToString(lost) << "\nbecame\n"
                                              << ::testing::PrintToString(gained);

  // The same file again stores nothing new.
  const json again = Import({saved});
  EXPECT_EQ(again["stored"], 0);
  EXPECT_EQ(again["already_present"], 303);
  EXPECT_EQ(Export().size(), 303u);

  // A dry run sends nothing.
  ProcessResult dry = home.Run({"--env", "e2e", "import", saved, "--dry-run", "-n", "elsewhere"});
  EXPECT_EQ(dry.status, 0) << describe(dry);
  // The -n option puts all memories under one namespace, so the dry run reports the full 303 on a
  // single line.
  EXPECT_NE(dry.out.find("elsewhere  303"), std::string::npos) << dry.out;
  EXPECT_EQ(Export().size(), 303u);
}

TEST_F(ImportE2E, AnImportKilledHalfwayAndRunAgainStoresEveryMemoryOnce) {
  Zindled z(data.path(), {"--api-key", kKey});
  SignIn(z);
  const int n = 4000;
  const std::string file = scratch.file("big.json");
  writeExport(file, n, "resumed");

  Background run(ZindleBinary(), {"--env", "e2e", "import", file}, home.env,
                 scratch.file("import.out"));
  // The total comes with the listing, so a limit of 1 is enough. A failed call counts as 0, which
  // keeps the wait below polling.
  auto stored = [&] {
    ProcessResult ls = home.Run({"--env", "e2e", "--output", "json", "ls", "--limit", "1"});
    return ls.status == 0 ? json::parse(ls.out)["total"].get<int>() : 0;
  };
  ASSERT_TRUE(WaitFor(120, [&] { return stored() > 0; })) << run.Output();
  // 137 also proves that the import was cut short: had it already finished, Stop would return its
  // own exit status.
  EXPECT_EQ(run.Stop(SIGKILL), 128 + SIGKILL);
  const int before = stored();
  EXPECT_GT(before, 0);

  const json resumed = Import({file});
  EXPECT_EQ(resumed["complete"], true);
  // Every memory in the file has to be either new or already there, so the two counts add up to n.
  EXPECT_EQ(resumed["stored"].get<int>() + resumed["already_present"].get<int>(), n);
  // At least, not exactly: requests the service was still handling at the kill may be stored after
  // `before` was read.
  EXPECT_GE(resumed["already_present"].get<int>(), before);

  const json all = Export();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(n));
  std::set<std::string> contents;
  for (const json& m : all) contents.insert(m["content"].get<std::string>());
  // Each content carries its own number, so n exported memories with n distinct contents means
  // none was lost and none stored twice.
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(n));
}

TEST_F(ImportE2E, ALargeImportRecordsItsRateAndPeakMemory) {
  Zindled z(data.path(), {"--api-key", kKey});
  SignIn(z);
  const int kLarge = largeCount();
  const std::string file = scratch.file("large.json");
  writeExport(file, kLarge, "large");

  const auto start = std::chrono::steady_clock::now();
  Background run(ZindleBinary(),
                 {"--env", "e2e", "--output", "json", "import", file, "--concurrency", "8"},
                 home.env, scratch.file("large.out"));
  // Its peak resident memory as the system keeps it, read until it ends.
  long peakKiB = 0;
  int status = -1;
  const auto deadline = start + std::chrono::minutes(15);
  // Wait both paces the loop and reaps the child; -1 means it is still running. Past the deadline
  // the status stays -1, the assertion below fails and the destructor kills the import.
  while ((status = run.Wait(0.05)) == -1 && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in("/proc/" + std::to_string(run.pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      // VmHWM is the kernel's high-water mark in kB. Skipping the 6 characters of the label leaves
      // atol the number: "VmHWM:   20480 kB" gives 20480, later printed as 20.0 MiB.
      if (line.rfind("VmHWM:", 0) == 0) peakKiB = std::max(peakKiB, std::atol(line.c_str() + 6));
    }
  }
  ASSERT_EQ(status, 0) << run.Output();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double peakMiB = static_cast<double>(peakKiB) / 1024;
  const double rate = kLarge / secs;
  // Rate and memory are only recorded, with no threshold to fail on; the checks are the exit
  // status and the summary.
  RecordProperty("memories", kLarge);
  RecordProperty("per_second", static_cast<int>(rate));
  RecordProperty("peak_rss_kib", static_cast<int>(peakKiB));
  std::printf("import of %d memories: %.1f s, %.0f/s, peak RSS %.1f MiB\n", kLarge, secs, rate,
              peakMiB);

  const std::string out = run.Output();
  const json summary = json::parse(out.substr(out.find('{')));
  EXPECT_EQ(summary["stored"], kLarge);
  EXPECT_EQ(summary["complete"], true);
}

}  // namespace
}  // namespace zindle::e2e
