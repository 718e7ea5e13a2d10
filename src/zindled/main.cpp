// zindled: the local Zindle service. One process serves the API and the
// MCP endpoint (default 127.0.0.1:8100), the sign-in provider
// (127.0.0.1:8888, realm vyr-mvp) and a read-only dashboard
// (127.0.0.1:3011), all from one SQLite file.
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/console.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "zindled/api/hostcheck.h"
#include "zindled/api/routes.h"
#include "zindled/api/service.h"
#include "zindled/guard/datafolder.h"
#include "zindled/guard/hosts.h"
#include "zindled/guard/owner.h"
#include "zindled/idp/idp.h"
#include "zindled/mcp/mcp.h"
#include "zindled/server/server.h"
#include "zindled/store/store.h"
#include "zindled/web/dashboard.h"

namespace {

using nlohmann::json;
using namespace zindle::zindled;

// Printed to stdout by `--help`, which then exits with 0. The defaults named here are typed by
// hand and aren't read from Options, so a changed default has to be changed in both places, and a
// new option also needs its branch in parse. As this is a raw string, a closing parenthesis
// directly followed by a double quote would end it early.
constexpr const char* kUsage = R"(Usage: zindled [options]

The local Zindle service for one machine: the API and MCP endpoint, a
sign-in provider and a read-only dashboard, with every memory in one SQLite
file. No language model runs here: search uses full-text ranking and a local
character n-gram similarity, and `ask` returns the evidence it finds.

Options:
  --data DIR            data folder (default $XDG_DATA_HOME/zindle, else
                        ~/.local/share/zindle); the database is DIR/zindled.db
  --listen ADDR         address to listen on (default 127.0.0.1; anything but a
                        loopback address exposes the service to the network)
  --port N              API and MCP port (default 8100; 0 picks a free one)
  --idp-port N          sign-in provider port (default 8888; 0 picks a free one)
  --dashboard-port N    dashboard port (default 3011; 0 picks a free one)
  --no-idp              do not serve the sign-in provider
  --no-dashboard        do not serve the dashboard
  --auto-approve        approve every device sign-in without the approval page
                        (for automation only; never the default)
  --device-interval N   seconds between sign-in polls the client is told (default 5)
  --api-key KEY         also accept KEY as the owner's API key (stored as a hash)
  --user-email EMAIL    the local owner's e-mail (default $USER@localhost)
  --extra-org NAME      also give the owner an organisation NAME (repeatable)
  --cell NAME           the residency cell this instance plays (default local)
  --cells FILE          cell directory, JSON {"cells": {NAME: {"api": URL,
                        "dashboard": URL}}}, published at /.well-known/zindle-cells
  --public-url URL      this instance's API URL as clients reach it
  --tls-cert FILE       serve the API over HTTPS with this certificate (PEM)
  --tls-key FILE        ... and this private key (PEM)
  --access-ttl N        seconds an access token lives (default 900)
  --shed-load N         answer every search with 503 and Retry-After: N (testing)
  --hold-recalls        keep searches' recall records queued until an analytics
                        read or the stop stores them (testing)
  --ready-file FILE     write the listening URLs as JSON to FILE once serving
  --help, --version

Stop it with Ctrl-C or `kill <pid>` (SIGTERM); nothing is lost when it is
killed: every change is committed to the SQLite write-ahead log before it is
answered. Searches' recall analytics are stored in batches behind the
answers: a stop stores them all, a kill -9 may lose the last 0.1 s of them.
)";

// What the command line asked for. An empty string means "not given", and main then derives the
// value: the data folder from the environment, the e-mail from USER, the public URL from the port
// that was really bound.
struct Options {
  std::string data;
  std::string listen = "127.0.0.1";
  int port = 8100;
  int idpPort = 8888;
  int dashboardPort = 3011;
  bool idp = true;
  bool dashboard = true;
  bool autoApprove = false;
  int deviceInterval = 5;
  std::vector<std::string> apiKeys;
  std::string email;
  std::vector<std::string> extraOrgs;
  std::string cell = "local";
  std::string cellsFile;
  std::string publicURL;
  std::string tlsCert;
  std::string tlsKey;
  double accessTTL = 900;
  // 0 means no shedding. The option itself accepts 1 to 3600, so 0 can only come from this
  // default.
  int shed = 0;
  bool holdRecalls = false;
  std::string readyFile;
};

// Exits with 2, while failures at start-up such as a taken port or an unreadable database exit
// with 1, so a script can tell a wrong command line from a failed start. It never returns, so
// callers need no branch after it.
[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "zindled: %s\n(see zindled --help)\n", message.c_str());
  std::exit(2);
}

// The text must be a number to its last character: for "80x" strtol stops at the x, so *end is not
// the terminator and the value is refused. Empty text needs its own test, because strtol would
// give 0 with *end already at the terminator. A number too big for long comes back as LONG_MAX or
// LONG_MIN, which the range test refuses, and the same test keeps the cast to int exact.
int intArg(const std::string& name, const std::string& v, int lo, int hi) {
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || n < lo || n > hi) {
    usageError(name + " needs a whole number from " + std::to_string(lo) + " to " +
               std::to_string(hi) + ", not '" + v + "'");
  }
  return static_cast<int>(n);
}

// Reads the arguments from left to right. A repeated option overwrites the earlier value, except
// `--api-key` and `--extra-org`, which collect. `--help` and `--version` exit as soon as they are
// reached, so a bad option after them is not reported, but one before them is.
Options parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    std::string value;
    bool inlineValue = false;
    if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
      value = a.substr(a.find('=') + 1);
      a = a.substr(0, a.find('='));
      inlineValue = true;
    }
    // Yields the option's value from either form, `--port=8100` or `--port 8100`. In the second
    // form it moves the loop's own index on, so the value isn't read as an option next; a branch
    // must therefore call it once at most. The flag, not an empty value, decides the form:
    // `--data=` gives "" and leaves the next argument alone.
    auto next = [&]() -> std::string {
      if (inlineValue) return value;
      if (i + 1 >= args.size()) usageError(a + " needs a value");
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--version") {
      std::printf("zindled, version %s\n", ZINDLE_VERSION);
      std::exit(0);
    } else if (a == "--data") {
      o.data = next();
    } else if (a == "--listen") {
      o.listen = next();
    } else if (a == "--port") {
      o.port = intArg(a, next(), 0, 65535);
    } else if (a == "--idp-port") {
      o.idpPort = intArg(a, next(), 0, 65535);
    } else if (a == "--dashboard-port") {
      o.dashboardPort = intArg(a, next(), 0, 65535);
    } else if (a == "--no-idp") {
      o.idp = false;
    } else if (a == "--no-dashboard") {
      o.dashboard = false;
    } else if (a == "--auto-approve") {
      o.autoApprove = true;
    } else if (a == "--device-interval") {
      o.deviceInterval = intArg(a, next(), 1, 60);
    } else if (a == "--api-key") {
      std::string key = next();
      if (key.size() < 16) usageError("--api-key needs at least 16 characters");
      o.apiKeys.push_back(key);
    } else if (a == "--user-email") {
      o.email = next();
    } else if (a == "--extra-org") {
      o.extraOrgs.push_back(next());
    } else if (a == "--cell") {
      o.cell = next();
    } else if (a == "--cells") {
      o.cellsFile = next();
    } else if (a == "--public-url") {
      o.publicURL = next();
    } else if (a == "--tls-cert") {
      o.tlsCert = next();
    } else if (a == "--tls-key") {
      o.tlsKey = next();
    } else if (a == "--access-ttl") {
      o.accessTTL = intArg(a, next(), 30, 86400);
    } else if (a == "--shed-load") {
      o.shed = intArg(a, next(), 1, 3600);
    } else if (a == "--hold-recalls") {
      o.holdRecalls = true;
    } else if (a == "--ready-file") {
      o.readyFile = next();
    } else {
      usageError("unknown option " + a);
    }
  }
  // Comparing the two emptiness tests is true when exactly one file was given. It waits until the
  // loop is over because the two options may come in either order.
  if (o.tlsCert.empty() != o.tlsKey.empty()) usageError("--tls-cert and --tls-key go together");
  if (o.cell.empty()) usageError("--cell needs a name");
  return o;
}

// An empty XDG_DATA_HOME counts as unset. The result is empty when there is no home folder either,
// and main turns that into a usage error.
std::string defaultDataDir() {
  std::string xdg = zindle::platform::Getenv("XDG_DATA_HOME");
  if (!xdg.empty()) return zindle::platform::JoinPath(xdg, "zindle");
  std::string home = zindle::platform::HomeDir();
  if (home.empty()) return "";
  return zindle::platform::JoinPath(home, ".local/share/zindle");
}

bool isLoopback(const std::string& addr) {
  return addr == "127.0.0.1" || addr == "::1" || addr == "localhost" || addr.rfind("127.", 0) == 0;
}

// One listening server.
struct Listener {
  // Stays null when this face is switched off with `--no-idp` or `--no-dashboard`; the start and
  // stop loops in main skip it then.
  std::unique_ptr<server::Server> server;
  // The port really bound, which differs from the one asked for when that was 0. The URLs are
  // built from this one.
  int port = 0;
};

void bindOrDie(Listener& l, const std::string& addr, int port, const char* what) {
  try {
    l.port = l.server->Bind(addr, port);
  } catch (const zindle::Error& e) {
    std::fprintf(stderr, "zindled: %s (for the %s; is another zindled running?)\n", e.what(), what);
    std::exit(1);
  }
}

// The lock file that keeps a second zindled from serving the same cell
// from the same data folder. Two cells may share a folder (each keeps its
// own lock); one cell served twice would split its clients between two
// processes.
std::string lockPath(const std::string& dir, const std::string& cell) {
  std::string name;
  // Whatever is not a letter, digit or dash becomes '_', so a slash in a cell name cannot lead out
  // of the folder: "eu/west" gives zindled-eu_west.lock. Names that differ only in such characters
  // share one lock. The cast matters because isalnum is undefined for negative char values.
  for (char c : cell) name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
  return zindle::platform::JoinPath(dir, "zindled-" + name + ".lock");
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  // Takes all group and other permissions from whatever the process creates from here on: a file
  // asked for with 0666 ends up 0600. It has to come before the first file is made.
  umask(077);

  // Signals are taken by the main thread alone (sigwait below); every
  // server thread starts with them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads inherit the mask of the thread that creates them, so this must precede the first one.
  // A Ctrl-C during start-up stays pending, and sigwait picks it up once start-up is done.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the client has closed then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit a write fails (EFBIG) and the request gets 503,
  // instead of the signal ending the service.
  signal(SIGXFSZ, SIG_IGN);

  std::string dir = o.data.empty() ? defaultDataDir() : o.data;
  if (dir.empty()) usageError("no home folder; pass --data DIR");
  api::Config cfg;
  std::string ownerSecret;
  try {
    zindle::platform::MakeDirs(dir, 0700);
    // The folder and its files are the owner's alone; the secret that
    // approves sign-ins and opens the dashboard lives there.
    for (const std::string& p : guard::SecureDataFolder(dir)) {
      std::fprintf(stderr, "zindled: %s was readable by others; now it is yours alone\n",
                   p.c_str());
    }
    ownerSecret = guard::LoadOwnerSecret(dir);
    cfg.cell = o.cell;
    if (!o.cellsFile.empty()) {
      auto text = zindle::platform::ReadFileIfExists(o.cellsFile);
      if (!text) usageError("cannot read the cell directory " + o.cellsFile);
      // With exceptions off, malformed text gives a discarded value, which is not an object, so it
      // ends in the same usage error as JSON of the wrong shape.
      json cells = json::parse(*text, nullptr, false);
      // Accepts the directory with or without its wrapper: {"cells": {"local": {}}} and {"local":
      // {}} give the same result.
      if (cells.is_object() && cells.contains("cells")) cells = cells["cells"];
      if (!cells.is_object()) usageError(o.cellsFile + " is not a cell directory (JSON object)");
      cfg.cells = cells;
    }
  } catch (const zindle::Error& e) {
    std::fprintf(stderr, "zindled: %s\n", e.what());
    return 1;
  }
  // Declared outside the try block so that it lives to the end of main, and before the store and
  // the service so that it is destroyed after them.
  std::optional<zindle::platform::FileLock> folderLock;
  try {
    folderLock.emplace(
        zindle::platform::FileLock::Acquire(lockPath(dir, o.cell), std::chrono::milliseconds(0)));
  } catch (const zindle::Error& e) {
    std::fprintf(stderr,
                 "zindled: cannot take the data folder %s for the cell %s: %s (is another "
                 "zindled serving it?)\n",
                 dir.c_str(), o.cell.c_str(), e.what());
    return 1;
  }
  zindle::platform::RaiseDescriptorLimit();
  std::string user = zindle::platform::Getenv("USER");
  // The suffix belongs to the inner choice only: a given e-mail is used as it is, USER=sam gives
  // sam@localhost, and no USER gives owner@localhost.
  cfg.ownerEmail = !o.email.empty() ? o.email : (user.empty() ? "owner" : user) + "@localhost";
  cfg.accessTTL = o.accessTTL;
  cfg.shedSeconds = o.shed;
  cfg.holdRecalls = o.holdRecalls;

  std::string path = zindle::platform::JoinPath(dir, "zindled.db");
  std::unique_ptr<store::Store> db;
  // Built on a reference to the store, so it is declared after it and destroyed before it.
  std::unique_ptr<api::Service> service;
  try {
    db = std::make_unique<store::Store>(path);
    service = std::make_unique<api::Service>(*db, cfg);
    for (const std::string& name : o.extraOrgs) service->EnsureExtraOrg(name);
    for (const std::string& key : o.apiKeys) service->RegisterOwnerKey(key);
  } catch (const zindle::Error& e) {
    std::fprintf(stderr, "zindled: cannot open %s: %s\n", path.c_str(), e.what());
    return 1;
  }

  // Every listener answers only the names it serves (DNS rebinding) and
  // refuses requests that pages of other origins send.
  guard::HostPolicy hostPolicy;
  if (auto name = guard::HostName(o.listen.find(':') != std::string::npos ? "[" + o.listen + "]"
                                                                          : o.listen)) {
    hostPolicy.names.push_back(*name);
  }
  if (!o.publicURL.empty()) hostPolicy.names.push_back(guard::HostOfURL(o.publicURL));
  // The names the cell directory gives this instance's own cell are names
  // it serves too.
  if (cfg.cells.is_object() && cfg.cells.contains(cfg.cell) && cfg.cells[cfg.cell].is_object()) {
    for (const char* face : {"api", "dashboard"}) {
      // A missing face yields a JSON null, which the string test below skips.
      const json& url = cfg.cells[cfg.cell].value(face, json());
      if (url.is_string()) hostPolicy.names.push_back(guard::HostOfURL(url.get<std::string>()));
    }
  }
  guard::OwnerSessions ownerSessions(ownerSecret);

  Listener apiL, idpL, dashL;
  apiL.server = std::make_unique<server::Server>();
  if (!o.tlsCert.empty()) {
    try {
      apiL.server->UseTLS(o.tlsCert, o.tlsKey);
    } catch (const zindle::Error& e) {
      std::fprintf(stderr, "zindled: %s\n", e.what());
      return 1;
    }
  }
  api::Harden(*apiL.server);
  api::CheckHosts(*apiL.server, hostPolicy);
  // Binding comes before the URL is built, since port 0 gets its number only here. No listener is
  // started until all are bound, so a taken port ends the start before any request is served.
  bindOrDie(apiL, o.listen, o.port, "API");
  std::string host = o.listen.find(':') != std::string::npos ? "[" + o.listen + "]" : o.listen;
  std::string apiURL =
      (o.tlsCert.empty() ? "http://" : "https://") + host + ":" + std::to_string(apiL.port);
  service->SetPublicURL(o.publicURL.empty() ? apiURL : o.publicURL);
  api::Mount(*apiL.server, *service);
  mcp::Mount(*apiL.server, *service);

  std::unique_ptr<idp::Provider> provider;
  std::string idpURL;
  if (o.idp) {
    idpL.server = std::make_unique<server::Server>();
    idpL.server->limits().workers = 2;
    api::Harden(*idpL.server, api::kMaxFormBytes);
    api::CheckHosts(*idpL.server, hostPolicy);
    bindOrDie(idpL, o.listen, o.idpPort, "sign-in provider");
    // Always http, even with a certificate: only the API listener is given TLS.
    idpURL = "http://" + host + ":" + std::to_string(idpL.port) + "/realms/vyr-mvp";
    idp::Options io;
    io.publicIssuer = idpURL;
    io.autoApprove = o.autoApprove;
    io.interval = o.deviceInterval;
    io.owner = &ownerSessions;
    provider = std::make_unique<idp::Provider>(*service, io);
    provider->Mount(*idpL.server);
  }
  std::string dashURL;
  if (o.dashboard) {
    dashL.server = std::make_unique<server::Server>();
    dashL.server->limits().workers = 2;
    api::Harden(*dashL.server, api::kMaxFormBytes);
    api::CheckHosts(*dashL.server, hostPolicy);
    bindOrDie(dashL, o.listen, o.dashboardPort, "dashboard");
    dashURL = "http://" + host + ":" + std::to_string(dashL.port);
    web::MountDashboard(*dashL.server, *service, ownerSessions);
  }

  // By now the host checks and routes of each listener are in place, so no request can arrive
  // ahead of them.
  for (Listener* l : {&apiL, &idpL, &dashL}) {
    if (l->server) l->server->Start();
  }
  service->StartIndexing();

  std::printf("zindled %s: cell %s, data %s\n", ZINDLE_VERSION, cfg.cell.c_str(), path.c_str());
  std::printf("  api        %s  (MCP at /mcp/v1)\n", apiURL.c_str());
  if (o.idp) std::printf("  sign-in    %s\n", idpURL.c_str());
  if (o.dashboard) std::printf("  dashboard  %s\n", dashURL.c_str());
  if (!isLoopback(o.listen)) {
    std::printf("  warning: listening on %s, reachable from the network\n", o.listen.c_str());
  }
  if (o.autoApprove) {
    std::printf("  warning: --auto-approve signs in every device request without asking\n");
  }
  // Secrets go to a terminal only, never into a log file: started with
  // its output redirected, zindled names the owner-only file instead and
  // makes the owner's API key at the next start on a terminal.
  bool terminal = zindle::platform::IsTerminal(1);
  std::string secretPath = zindle::platform::JoinPath(dir, guard::kOwnerSecretFile);
  // The other branch also serves a terminal with `--no-dashboard`: there is no link to open then,
  // but approving a sign-in still takes the secret.
  if (o.dashboard && terminal) {
    std::printf("  open       %s/?token=%s  (signs this browser in as the owner)\n",
                dashURL.c_str(), ownerSecret.c_str());
  } else {
    std::printf("  owner      approving sign-ins and the dashboard take the secret in %s\n",
                secretPath.c_str());
  }
  if (!service->OwnerHasKey() && terminal) {
    std::string key = service->IssueOwnerKey("first start");
    std::printf(
        "  first start: your local API key (shown once; only its hash is kept; see it with\n"
        "  `zindle keys list`, replace it with `zindle keys rotate`):\n    %s\n"
        "  use it with: ZINDLE_API_KEY=%s zindle --env local login --local\n",
        key.c_str(), key.c_str());
  }
  // Redirected output is buffered in full, and the process now sleeps in sigwait; without the
  // flush these lines could stay unseen until the stop.
  std::fflush(stdout);

  // Written after the listeners have started, so whoever finds the file can connect. A face that
  // is switched off appears as an empty string. Failing to write it is reported, but the service
  // keeps running.
  if (!o.readyFile.empty()) {
    json ready = {{"api", apiURL},
                  {"idp", idpURL},
                  {"dashboard", dashURL},
                  {"pid", getpid()},
                  {"data", path}};
    try {
      zindle::platform::WriteFileAtomic(o.readyFile, ready.dump() + "\n");
    } catch (const zindle::Error& e) {
      std::fprintf(stderr, "zindled: cannot write %s: %s\n", o.readyFile.c_str(), e.what());
    }
  }

  int sig = 0;
  sigwait(&stopSignals, &sig);
  std::printf("zindled: stopping (%s)\n", sig == SIGINT ? "interrupt" : "terminate");
  std::fflush(stdout);
  // Every connection is closed at once and running handlers finish; the
  // store is closed after them.
  for (Listener* l : {&apiL, &idpL, &dashL}) {
    // Must happen before main returns: the provider is destroyed ahead of the listeners, and their
    // handlers must no longer be running by then.
    if (l->server) l->server->Stop();
  }
  // Locals go in reverse order: provider, listeners, sessions, service, store and last the folder
  // lock, so the store is closed before the lock object goes.
  return 0;
}
