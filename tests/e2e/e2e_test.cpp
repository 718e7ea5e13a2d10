// Journeys of the real `zindle` binary against real `zindled` processes:
// sign-in by device flow, the vault commands, re-targeting between two
// cells, and `mcp serve` driven by a real MCP client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "e2e/harness.h"

namespace zindle::e2e {
namespace {

using zindle::testing::ProcessResult;

// Shared by both sides: zindled receives it through --api-key, the client through ZINDLE_API_KEY
// or the X-API-Key header, so the two must stay equal.
const char* kKey = "zk_e2e-local-key-0123456789abcdef";

// Streamed into failed assertions, because a bare status says little about why a child process
// failed.
std::string describe(const ProcessResult& r) {
  return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// Whether a program or package that scripts/setup.sh installs is there. The
// tests install nothing themselves: a missing one fails the test.
bool Installed(const std::string& path) {
  // stat succeeds for folders as well as files, which the checks for packages under node_modules
  // need.
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The user code printed by `zindle login` ("  Code: BCDF-GHJK").
std::string userCodeIn(const std::string& text) {
  std::smatch m;
  // The group holds the code without its label. As long as the code is not printed the result is
  // "", which the callers' WaitFor loops read as "not yet".
  std::regex re("Code: ([A-Z]{4}-[A-Z]{4})");
  return std::regex_search(text, m, re) ? m[1].str() : "";
}

// The owner's secret of a running zindled (the file beside its database).
std::string ownerSecret(const Zindled& z) {
  std::string db = z.ready()["data"];
  // Replaces the last path component: /tmp/d/vault.db would give /tmp/d/owner-secret. If the file
  // can't be opened, the result is an empty string.
  std::ifstream in(db.substr(0, db.rfind('/')) + "/owner-secret");
  std::string secret;
  std::getline(in, secret);
  return secret;
}

// Approves a sign-in the way the approval page's form does, as the owner.
int approveByHTTP(const Zindled& z, const std::string& code) {
  std::string idp = z.idp();  // http://127.0.0.1:PORT/realms/vyr-mvp
  std::string hostPort = idp.substr(7, idp.find('/', 7) - 7);
  httplib::Client c(hostPort.substr(0, hostPort.find(':')),
                    std::stoi(hostPort.substr(hostPort.find(':') + 1)));
  // The code goes into the form body unescaped, which works because userCodeIn matches only
  // capital letters and a hyphen.
  auto r = c.Post("/realms/vyr-mvp/device", {{"Authorization", "Bearer " + ownerSecret(z)}},
                  "user_code=" + code + "&action=approve", "application/x-www-form-urlencoded");
  // Without a response there is no status to read; -1 makes the caller's comparison with 200 fail
  // instead.
  return r ? r->status : -1;
}

class E2E : public ::testing::Test {
 protected:
  // A fixture member outlives the Zindled objects local to a test body, so the folder is still
  // there while they shut down. It also lets a restarted or second service open the same data.
  zindle::testing::TempDir data;
};

TEST_F(E2E, SignInByDeviceFlowApprovedOverHTTP) {
  Zindled z(data.path(), {});
  ClientHome home;
  home.UseService(z);
  zindle::testing::TempDir scratch;
  // Login blocks until someone approves it, so it runs in the background while the test reads the
  // code from its growing output.
  Background login(ZindleBinary(), {"--env", "e2e", "login", "--no-browser"}, home.env,
                   scratch.file("login.out"));
  std::string code;
  // The lambda also assigns the code on each poll, so once the wait succeeds the variable holds
  // the value that ended it.
  ASSERT_TRUE(WaitFor(20, [&] { return !(code = userCodeIn(login.Output())).empty(); }))
      << login.Output();
  EXPECT_NE(login.Output().find(z.idp() + "/device"), std::string::npos);
  EXPECT_EQ(approveByHTTP(z, code), 200);
  ASSERT_EQ(login.Wait(30), 0) << login.Output();
  EXPECT_NE(login.Output().find("✓ Logged in as e2e@localhost"), std::string::npos)
      << login.Output();
  json creds = json::parse(home.Credentials("e2e"));
  EXPECT_FALSE(creds["refresh_token"].get<std::string>().empty());
  EXPECT_EQ(creds["zindle_url"], z.api());

  // Uses nothing but what login saved, which shows that the stored credentials really open the
  // vault.
  ProcessResult stored = home.Run({"--env", "e2e", "remember", "signed in by device flow"});
  EXPECT_EQ(stored.status, 0) << describe(stored);
}

TEST_F(E2E, SignInApprovedInAHeadlessBrowser) {
  std::string dir = SourceDir() + "/tests/e2e/browser";
  // These checks come before any process is started, so a missing tool ends the test with a clear
  // message instead of a timeout.
  ASSERT_TRUE(Installed("/usr/bin/node")) << "node is missing (run scripts/setup.sh)";
  ASSERT_TRUE(Installed("/usr/bin/chromium")) << "chromium is missing (run scripts/setup.sh)";
  ASSERT_TRUE(Installed(dir + "/node_modules/playwright-core"))
      << "the browser driver is not installed in tests/e2e/browser (run scripts/setup.sh)";
  Zindled z(data.path(), {});
  ClientHome home;
  home.UseService(z);
  zindle::testing::TempDir scratch;
  Background login(ZindleBinary(), {"--env", "e2e", "login", "--no-browser"}, home.env,
                   scratch.file("login.out"));
  std::string code;
  ASSERT_TRUE(WaitFor(20, [&] { return !(code = userCodeIn(login.Output())).empty(); }));
  zindle::testing::ProcessSpec spec;
  // The script takes its arguments by position: page address, user code, owner's secret.
  spec.args = {dir + "/approve.mjs", z.idp() + "/device", code, ownerSecret(z)};
  // The environment is given explicitly, with the client's temporary folder as HOME in place of
  // the developer's own.
  spec.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.home()}};
  ProcessResult browser = zindle::testing::RunProcess("/usr/bin/node", spec);
  EXPECT_EQ(browser.status, 0) << describe(browser);
  EXPECT_EQ(login.Wait(30), 0) << login.Output();
  EXPECT_NE(login.Output().find("✓ Logged in as e2e@localhost"), std::string::npos);
}

// Past a file-size limit a write fails and is answered 503; the limit's
// signal (SIGXFSZ) no longer ends the service.
TEST_F(E2E, FileSizeLimitGives503NotDeath) {
  Zindled z(data.path(), {"--api-key", kKey, "--no-idp", "--no-dashboard"});
  pid_t pid = z.ready()["pid"];
  struct stat st {};
  std::string db = z.ready()["data"];
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  // Set after start-up because it builds on the database's current size: a file of 1,048,576 bytes
  // gets a limit of 1,114,112. The limit holds for each file the process writes, not for their
  // sum.
  rlimit limit{static_cast<rlim_t>(st.st_size) + 64 * 1024, static_cast<rlim_t>(RLIM_INFINITY)};
  ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0);
  std::string hostPort = z.api().substr(7);
  httplib::Client c(hostPort.substr(0, hostPort.find(':')),
                    std::stoi(hostPort.substr(hostPort.find(':') + 1)));
  int status = 0;
  // Each body carries over 60,000 bytes, so the 65,536 spare bytes are used up soon; 400 merely
  // bounds the loop. The counter makes every text different, since an exact repeat could be
  // answered as already known without storing anything.
  for (int i = 0; i < 400 && status != 503; ++i) {
    json body = {{"content", "filler " + std::to_string(i) + " " + std::string(60000, 'f')}};
    auto r = c.Post("/api/v1/memories", {{"X-API-Key", kKey}}, body.dump(), "application/json");
    ASSERT_TRUE(r) << "the service went away after " << i << " writes";
    status = r->status;
  }
  EXPECT_EQ(status, 503);
  // Signal 0 delivers nothing and only tests that the pid exists. An exited process that nobody
  // has reaped would pass too, so the health request below shows that it still serves.
  EXPECT_EQ(kill(pid, 0), 0);
  auto health = c.Get("/health/live");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST_F(E2E, VaultCommands) {
  // Held by pointer so the service can be replaced by a second one halfway through the test.
  auto z = std::make_unique<Zindled>(data.path(), std::vector<std::string>{"--api-key", kKey});
  ClientHome home;
  home.UseService(*z);
  ProcessResult login =
      home.Run({"--env", "e2e", "login", "--local"}, "", {{"ZINDLE_API_KEY", kKey}});
  ASSERT_EQ(login.status, 0) << describe(login);

  ProcessResult fromArg = home.Run({"--env", "e2e", "remember", "we deploy through ArgoCD only",
                                    "--tag", "deploy", "-n", "infra"});
  ASSERT_EQ(fromArg.status, 0) << describe(fromArg);
  EXPECT_NE(fromArg.out.find("Stored in infra"), std::string::npos);
  // "-" makes the command take its text from standard input, which is the second argument of Run.
  ProcessResult fromPipe = home.Run({"--env", "e2e", "remember", "-", "-n", "project:zindle"},
                                    "the build uses ninja and ccache\n");
  ASSERT_EQ(fromPipe.status, 0) << describe(fromPipe);
  // No namespace is given, yet the copy in infra is found. A duplicate is a success with a note on
  // stderr, and it adds no memory.
  ProcessResult again = home.Run({"--env", "e2e", "remember", "we deploy through ArgoCD only"});
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.err.find("Already known (exact, similarity 1.00)"), std::string::npos)
      << describe(again);
  // One letter short of an existing namespace: the command is refused with status 7 and "x" is not
  // stored, which the count of two further down relies on.
  ProcessResult near = home.Run({"--env", "e2e", "remember", "x", "-n", "project:zindl"});
  EXPECT_EQ(near.status, 7) << describe(near);
  EXPECT_NE(near.err.find("Existing: project:zindle"), std::string::npos);

  // Killed without warning, the service loses nothing it had answered.
  z->Kill();
  // make_unique starts the new service before the assignment destroys the old object, so it is the
  // Kill above that ends the old process in time. No key is passed here: it has to come from the
  // data folder.
  z = std::make_unique<Zindled>(data.path(), std::vector<std::string>{});
  home.UseService(*z);
  json creds = json::parse(home.Credentials("e2e"));
  // The restarted service may listen on another port, while the saved credentials still hold the
  // old address. Editing that one field keeps the key from the first login in use.
  creds["zindle_url"] = z->api();
  zindle::testing::WriteFile(home.home() + "/.zindle/credentials-e2e", creds.dump());

  ProcessResult recall = home.Run({"--env", "e2e", "recall", "argocd", "deploy"});
  ASSERT_EQ(recall.status, 0) << describe(recall);
  EXPECT_NE(recall.out.find("we deploy through ArgoCD only"), std::string::npos);
  // An unclosed quote and bare operators would be a syntax error in a full-text query; they must
  // lead to an empty result with status 0.
  ProcessResult fts = home.Run({"--env", "e2e", "recall", "NEAR(\" AND *", "--mode", "fts"});
  EXPECT_EQ(fts.status, 0) << describe(fts);
  EXPECT_NE(fts.err.find("Nothing matched."), std::string::npos);

  ProcessResult ls = home.Run({"--env", "e2e", "--output", "json", "ls"});
  ASSERT_EQ(ls.status, 0);
  json listed = json::parse(ls.out);
  ASSERT_EQ(listed["items"].size(), 2u);
  // The list runs from newest to oldest, so index 1 of the two is the first one stored.
  std::string id = listed["items"][1]["memory_id"];  // the older: ArgoCD
  EXPECT_EQ(listed["total"], 2);

  ProcessResult show = home.Run({"--env", "e2e", "show", id, "--history", "--similar"});
  ASSERT_EQ(show.status, 0) << describe(show);
  EXPECT_NE(show.out.find("tags       deploy"), std::string::npos) << show.out;
  // This history entry comes from the repeated remember above, so that step has to run before
  // show.
  EXPECT_NE(show.out.find("dedup_hit"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("History"), std::string::npos);
  // A malformed id gives 2, whereas a well-formed id whose memory is gone gives 6, as the last
  // check of this test shows.
  ProcessResult bad = home.Run({"--env", "e2e", "show", "abc"});
  EXPECT_EQ(bad.status, 2);

  ProcessResult ns = home.Run({"--env", "e2e", "namespaces"});
  EXPECT_EQ(ns.status, 0);
  EXPECT_NE(ns.out.find("project:zindle"), std::string::npos);
  ProcessResult summary = home.Run({"--env", "e2e", "namespaces", "summary", "infra"});
  EXPECT_EQ(summary.status, 0) << describe(summary);
  EXPECT_NE(summary.out.find("1 memory"), std::string::npos);

  ProcessResult ask = home.Run({"--env", "e2e", "ask", "how do we deploy"});
  EXPECT_EQ(ask.status, 0) << describe(ask);
  // The notice goes to stderr and the evidence to stdout, so redirected output holds only the
  // evidence.
  EXPECT_NE(ask.err.find("No synthesized answer"), std::string::npos);
  EXPECT_NE(ask.out.find("Evidence"), std::string::npos);

  ProcessResult exported = home.Run({"--env", "e2e", "export"});
  ASSERT_EQ(exported.status, 0);
  EXPECT_EQ(json::parse(exported.out).size(), 2u);
  std::string out = home.home() + "/backup.json";
  ProcessResult toFile = home.Run({"--env", "e2e", "export", "-o", out});
  EXPECT_EQ(toFile.status, 0) << describe(toFile);
  // The file must hold the same two memories as the export to stdout.
  EXPECT_EQ(json::parse(zindle::testing::ReadFile(out)).size(), 2u);

  // Kept for last, because the exports expect two memories and show needs this id. -y answers the
  // confirmation in advance.
  ProcessResult forget = home.Run({"--env", "e2e", "forget", "-y", id});
  EXPECT_EQ(forget.status, 0) << describe(forget);
  EXPECT_EQ(home.Run({"--env", "e2e", "show", id}).status, 6);
}

TEST_F(E2E, StatsUseAcrossTwoOrganisationsAndKeys) {
  Zindled z(data.path(), {"--api-key", kKey, "--extra-org", "Acme"});
  ClientHome home;
  home.UseService(z);
  ASSERT_EQ(home.Run({"--env", "e2e", "login", "--local"}, "", {{"ZINDLE_API_KEY", kKey}}).status,
            0);

  // stats: a recall is recorded and summarised.
  ASSERT_EQ(home.Run({"--env", "e2e", "remember", "recorded for stats", "-n", "stats"}).status, 0);
  ASSERT_EQ(home.Run({"--env", "e2e", "recall", "recorded stats"}).status, 0);
  ProcessResult stats = home.Run({"--env", "e2e", "--output", "json", "stats", "--days", "7"});
  ASSERT_EQ(stats.status, 0) << describe(stats);
  json summary = json::parse(stats.out);
  // Exactly one recall has run against this fresh data folder, so any other number means a lost or
  // doubled record.
  EXPECT_EQ(summary["recalls"], 1);
  EXPECT_EQ(summary["by_entry_point"][0]["entry_point"], "cli");
  ProcessResult never = home.Run({"--env", "e2e", "stats", "memories", "--never-recalled"});
  EXPECT_EQ(never.status, 0) << describe(never);

  // use: switch to the second organisation by name; its vault is its own.
  ProcessResult orgs = home.Run({"--env", "e2e", "orgs"});
  ASSERT_EQ(orgs.status, 0) << describe(orgs);
  EXPECT_NE(orgs.out.find("Acme"), std::string::npos);
  // Lower case on purpose: the organisation was created as "Acme", and the name must match
  // regardless of case.
  ProcessResult use = home.Run({"--env", "e2e", "use", "acme"});
  ASSERT_EQ(use.status, 0) << describe(use);
  EXPECT_NE(use.out.find("Active org → Acme"), std::string::npos) << describe(use);
  ProcessResult who = home.Run({"--env", "e2e", "--output", "json", "whoami"});
  EXPECT_EQ(json::parse(who.out)["org_name"], "Acme");
  ProcessResult empty = home.Run({"--env", "e2e", "--output", "json", "ls"});
  // The memory stored earlier is not visible here; after use --clear the total is 1 again, so it
  // was kept apart and not lost.
  EXPECT_EQ(json::parse(empty.out)["total"], 0);
  ProcessResult notMember =
      home.Run({"--env", "e2e", "use", "00000000-0000-4000-8000-000000000000"});
  EXPECT_EQ(notMember.status, 5) << describe(notMember);
  ASSERT_EQ(home.Run({"--env", "e2e", "use", "--clear"}).status, 0);
  EXPECT_EQ(json::parse(home.Run({"--env", "e2e", "--output", "json", "ls"}).out)["total"], 1);

  // keys: create (shown once), list, a live agent cannot be deleted,
  // revoke, delete.
  ProcessResult created =
      home.Run({"--env", "e2e", "keys", "create", "--name", "ci", "--for", "cursor-cloud"});
  ASSERT_EQ(created.status, 0) << describe(created);
  std::smatch m;
  // 36 characters are the 32 hex digits and 4 hyphens of a UUID; the id captured here drives the
  // delete and revoke steps.
  ASSERT_TRUE(std::regex_search(created.out, m, std::regex("agent_id +: ([0-9a-f-]{36})")))
      << created.out;
  std::string agent = m[1];
  EXPECT_NE(created.out.find("api_key     : zk_"), std::string::npos);
  ProcessResult list = home.Run({"--env", "e2e", "keys", "list"});
  EXPECT_NE(list.out.find("cursor-cloud"), std::string::npos) << describe(list);
  // The order matters: delete is refused with 7 while the key is live and succeeds only after
  // revoke.
  EXPECT_EQ(home.Run({"--env", "e2e", "keys", "delete", agent}).status, 7);
  EXPECT_EQ(home.Run({"--env", "e2e", "keys", "revoke", "-y", agent}).status, 0);
  ProcessResult deleted = home.Run({"--env", "e2e", "keys", "delete", agent});
  EXPECT_EQ(deleted.status, 0) << describe(deleted);
}

TEST_F(E2E, ReTargetingBetweenTwoCells) {
  // Two instances share one data folder and play the zurich and mumbai
  // cells under the client's built-in cell hosts: a CONNECT proxy takes
  // the client's https connections for those hosts to the local ports,
  // and a throw-away CA vouches for the instances' certificate.
  zindle::testing::TempDir certs;
  // One certificate names both hosts, because the client connects by host name and checks it even
  // though the proxy leads to a local port.
  auto pki = zindle::testing::MakeTestPKI({"api.zindlehq.net", "api.in.zindlehq.net"});
  zindle::testing::WriteFile(certs.file("ca.pem"), pki.ca.cert);
  zindle::testing::WriteFile(certs.file("cert.pem"), pki.server.cert);
  zindle::testing::WriteFile(certs.file("key.pem"), pki.server.key);
  // The JSON library turns a braced list of pairs that start with a string into an object, so this
  // gives cells.zurich.api and so on.
  json directory = {
      {"cells",
       {{"zurich",
         {{"api", "https://api.zindlehq.net"}, {"dashboard", "https://app.zindlehq.net"}}},
        {"mumbai",
         {{"api", "https://api.in.zindlehq.net"}, {"dashboard", "https://app.in.zindlehq.net"}}}}}};
  zindle::testing::WriteFile(certs.file("cells.json"), directory.dump());
  // Both instances get the same directory, certificate and key; just the cell name differs.
  auto cell = [&](const char* name) {
    return std::vector<std::string>{"--cell",     name,
                                    "--cells",    certs.file("cells.json"),
                                    "--tls-cert", certs.file("cert.pem"),
                                    "--tls-key",  certs.file("key.pem"),
                                    "--api-key",  kKey,
                                    "--no-idp",   "--no-dashboard"};
  };
  Zindled mumbai(data.path(), cell("mumbai"));  // first: the organisation's home
  Zindled zurich(data.path(), cell("zurich"));
  auto port = [](const Zindled& z) { return std::stoi(z.api().substr(z.api().rfind(':') + 1)); };
  ConnectProxy proxy({{"api.zindlehq.net", port(zurich)}, {"api.in.zindlehq.net", port(mumbai)}});

  ClientHome home;
  // Stored in home.env and not passed to a single Run, so that every later command goes through
  // the proxy and accepts the test CA.
  home.env["HTTPS_PROXY"] = proxy.url();
  home.env["SSL_CERT_FILE"] = certs.file("ca.pem");
  // Without --env the built-in prod environment applies, so the client starts at the zurich
  // address although the data lives in mumbai.
  ASSERT_EQ(home.Run({"login", "--local"}, "", {{"ZINDLE_API_KEY", kKey}}).status, 0);
  EXPECT_EQ(json::parse(home.Credentials("prod"))["zindle_url"], "https://api.zindlehq.net");

  // The first write reaches the wrong cell; the client must follow to the home cell, finish the
  // command there and save the new address.
  ProcessResult stored = home.Run({"remember", "stored in its home cell", "-n", "residency"});
  ASSERT_EQ(stored.status, 0) << describe(stored);
  EXPECT_NE(stored.err.find("Your organisation's data lives in the mumbai cell; switched this CLI "
                            "to https://api.in.zindlehq.net (saved)."),
            std::string::npos)
      << describe(stored);
  EXPECT_EQ(json::parse(home.Credentials("prod"))["zindle_url"], "https://api.in.zindlehq.net");

  ProcessResult recall = home.Run({"recall", "home cell"});
  EXPECT_EQ(recall.status, 0) << describe(recall);
  EXPECT_NE(recall.out.find("stored in its home cell"), std::string::npos);
  // No notice on the second command: the saved address is used from the start, so the switch
  // happens once.
  EXPECT_EQ(recall.err.find("switched"), std::string::npos);
}

TEST_F(E2E, McpServeDrivenByTheMcpSdk) {
  std::string interop = SourceDir() + "/tests/interop";
  ASSERT_TRUE(Installed("/usr/bin/node")) << "node is missing (run scripts/setup.sh)";
  ASSERT_TRUE(Installed(interop + "/node_modules/@modelcontextprotocol/sdk"))
      << "the MCP SDK is not installed in tests/interop (run scripts/setup.sh)";
  Zindled z(data.path(), {"--api-key", kKey});
  ClientHome home;
  home.UseService(z);
  ASSERT_EQ(home.Run({"--env", "e2e", "login", "--local"}, "", {{"ZINDLE_API_KEY", kKey}}).status,
            0);
  zindle::testing::ProcessSpec spec;
  spec.args = {SourceDir() + "/tests/e2e/mcp_journey.mjs"};
  // A copy, so the two variables added for the script do not reach the recall below.
  spec.env = home.env;
  spec.env["ZINDLE_BIN"] = ZindleBinary();
  spec.env["INTEROP_DIR"] = interop;
  ProcessResult r = zindle::testing::RunProcess("/usr/bin/node", spec);
  // The script reports its own checks through its exit status; recall then confirms from outside
  // that the memory reached the vault.
  EXPECT_EQ(r.status, 0) << describe(r);
  // What the MCP client stored is in the vault.
  ProcessResult recall = home.Run({"--env", "e2e", "recall", "stored over MCP"});
  EXPECT_NE(recall.out.find("stored over MCP by the SDK client"), std::string::npos)
      << describe(recall);
}

}  // namespace
}  // namespace zindle::e2e
