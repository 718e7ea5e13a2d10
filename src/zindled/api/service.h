// The service behind every endpoint: sign-in checks, accounts and
// organisations, agents and their keys, residency, and the vault (memories,
// search, ask, export, analytics). HTTP handlers (routes.h) and the MCP
// endpoint both call it, so a memory stored through either is the same.
//
// Operations take the caller and already decoded JSON and return JSON; a
// refusal is an `ApiError` carrying the HTTP status and the JSON body, never
// an exception of another kind for bad input.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "zindled/search/index.h"
#include "zindled/store/memories.h"
#include "zindled/store/recall_log.h"
#include "zindled/store/store.h"

namespace zindle::zindled::api {

using nlohmann::json;

// A refusal with its HTTP status and body ({"detail": …} unless stated).
struct ApiError {
  int status;
  json body;
  std::map<std::string, std::string> headers;
};
ApiError Refuse(int status, std::string detail);

struct Config {
  std::string cell = "local";
  // Cell directory: {"<name>": {"api": …, "dashboard": …}}; may be empty.
  json cells = json::object();
  // This instance's API URL as others reach it (the directory's fallback).
  std::string publicURL = "http://127.0.0.1:8100";
  std::string ownerEmail = "owner@localhost";
  std::string clientID = "zindle-cli";
  // Seconds of Retry-After when searches are shed on purpose (a test
  // switch); 0 serves them.
  int shedSeconds = 0;
  // Keeps the recall records of searches queued until an analytics read
  // or the stop stores them (a test switch).
  bool holdRecalls = false;
  // Searches running at once above which new ones are shed with 503.
  int maxInflightSearches = 64;
  std::size_t maxContentBytes = 100000;
  double accessTTL = 900;
  double refreshTTL = 30 * 86400.0;
};

// Who is calling, as settled from the credentials and X-Organization-ID.
struct Caller {
  store::Viewer viewer;
  store::User user;
  store::Org org;
  std::string actorType;  // user, agent
  std::string actorID;
  bool canWrite = true;
  std::string entryPoint = "api";  // cli, mcp, api
};

// Reads one request header (empty when absent).
using HeaderFn = std::function<std::string(const std::string&)>;

enum class Residency { kEnforce, kIgnore };

class Service {
 public:
  Service(store::Store& store, Config config);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const Config& config() const { return cfg_; }
  // Sets this instance's API URL once the port is known (before serving).
  void SetPublicURL(std::string url) { cfg_.publicURL = std::move(url); }
  store::Store& store() { return store_; }
  // The local owner (created with a personal organisation on first start).
  const store::User& owner() const { return owner_; }
  // Starts loading the vector index in the background.
  void StartIndexing();

  // ---- sign-in ----
  Caller Authenticate(const HeaderFn& header, Residency residency = Residency::kEnforce);
  // Whether the request carries an API key this process verified a moment
  // ago, with no change to keys or organisations since: a lookup in memory
  // only, for the server's connection thread (anything else is checked on
  // a worker by Authenticate).
  bool KnownKey(const HeaderFn& header);
  // A new key for the owner (a "user key"); only its hash is kept.
  std::string IssueOwnerKey(const std::string& label);
  // Registers a key chosen by the operator for the owner.
  void RegisterOwnerKey(const std::string& key);
  bool OwnerHasKey();
  // Sign-in tokens for a user: {"access_token", "refresh_token", …}, of
  // `family` (a new one when empty: a new sign-in).
  json IssueTokens(const std::string& userID, const std::string& clientID,
                   const std::string& family = "");
  // Exchanges a refresh token (rotating it); nothing when it is not usable.
  std::optional<json> RefreshTokens(const std::string& refreshToken, const std::string& clientID);

  // ---- account ----
  json Me(const Caller& c);
  json Orgs(const Caller& c);
  json Telemetry(const Caller& c);
  json SetTelemetry(const Caller& c, const json& body);
  store::Org EnsureExtraOrg(const std::string& name);

  // ---- agents ----
  json CreateAgent(const Caller& c, const json& body);
  json ListAgents(const Caller& c);
  json RotateAgent(const Caller& c, const std::string& id);
  json ApproveAgent(const Caller& c, const std::string& id);
  json RevokeAgent(const Caller& c, const std::string& id);
  void DeleteAgent(const Caller& c, const std::string& id);

  // ---- residency ----
  json CellInfo(const Caller& c);
  json Directory() const;

  // ---- vault ----
  // {status, body}: 201 for a new memory, 200 for a deduplicated one.
  std::pair<int, json> Remember(const Caller& c, const json& body);
  json Search(const Caller& c, const json& body);
  json GetMemory(const Caller& c, const std::string& id);
  json History(const Caller& c, const std::string& id);
  json Similar(const Caller& c, const std::string& id);
  void Forget(const Caller& c, const std::string& id);
  json Namespaces(const Caller& c);
  json NamespaceSummary(const Caller& c, const std::string& ns);
  json Ask(const Caller& c, const json& body);
  json Rate(const Caller& c, const json& body);
  json RecallSummary(const Caller& c, const std::string& days);
  json MemoryUsage(const Caller& c, const std::map<std::string, std::string>& query);
  // Writes the export as a JSON array, piece by piece, through `write`
  // (which returns false when the reader went away); at most one batch of
  // memories is held at a time.
  void Export(const Caller& c, const std::function<bool(std::string_view)>& write);

  // The JSON form of a memory as every endpoint shows it.
  static json MemoryJSON(const store::Memory& m);
  // The searches' recall records, written behind the answers.
  store::RecallLog& recallLog() { return recallLog_; }

 private:
  store::Memory findMemory(const Caller& c, const std::string& id);
  void ensureIndexCurrent();
  std::int64_t bumpGen(store::Conn& conn);
  void refuseIfShed();
  std::string cacheKeyOf(const HeaderFn& header, std::string& key, std::string& hash,
                         std::string& wanted);

  store::Store& store_;
  Config cfg_;
  store::User owner_;
  search::DenseIndex index_;
  std::mutex indexBuildMu_;
  std::atomic<bool> indexReady_{false};
  std::atomic<int> localWrites_{0};
  std::atomic<int> inflightSearches_{0};
  std::thread indexer_;
  // API keys verified recently: the caller they settle to, by the key's
  // hash and the organisation asked for. An entry serves while no key,
  // agent or organisation changed in this process since it was made, and
  // for at most a second (a change made by another process sharing the
  // file is seen within that second).
  struct KnownCaller {
    Caller caller;
    std::optional<double> lastActive;
    std::uint64_t epoch = 0;
    double at = 0;
  };
  std::mutex keyCacheMu_;
  std::unordered_map<std::string, KnownCaller> keyCache_;
  std::atomic<std::uint64_t> credEpoch_{0};
  // Declared last: destroyed first, storing what is still queued while the
  // store is open.
  store::RecallLog recallLog_{store_};
};

}  // namespace zindle::zindled::api
