/*
 * Settles who is calling and carries out the account, token, API key and residency operations on
 * the store. Authenticate turns request headers into a Caller; the other operations use that
 * Caller's user and organisation to limit what they read or change, and throw ApiError to refuse.
 * Keys and tokens are stored and looked up by their SHA-256 hash. Verified API keys also sit in an
 * in-memory cache that KnownKey and Authenticate share under keyCacheMu_. Methods that change an
 * existing key's standing hold a CredentialsChange, which advances credEpoch_ after the write and
 * so retires earlier cache entries.
 */
#include "zindled/api/service.h"

#include <algorithm>

#include "util/strings.h"
#include "zindled/guard/input.h"

namespace zindle::zindled::api {

// A detail may quote what the caller sent (a path's id, a name); it never
// carries a control or bidi character to the terminal that shows it.
ApiError Refuse(int status, std::string detail) {
  // The body is {"detail": "..."} and the headers start empty, so a caller that needs one, such as
  // WWW-Authenticate, adds it to the returned value before throwing. Nothing is thrown here.
  return ApiError{status, json{{"detail", guard::Shown(detail)}}, {}};
}

namespace {

// The prefix also tells an API key sent as a bearer token from an access token, which starts with
// "zat_", so the two must stay distinct.
constexpr const char* kKeyPrefix = "zk_";
// Expired sign-in tokens deleted by one issue of new tokens at most.
constexpr int kPurgePerIssue = 100;
// Verified API keys kept, and for how long each serves without a lookup.
constexpr std::size_t kKeyCacheSize = 1000;
constexpr double kKeyCacheSeconds = 1.0;

// Marks keys, agents or organisations as changed once the change is over
// (committed or not), so no verification made before it serves after it.
struct CredentialsChange {
  // Declare it ahead of the store write in the same scope: the destructor then runs after Write
  // has returned or thrown. Advancing the counter earlier would let a request read the new epoch
  // together with the old row and cache a result that looks current.
  std::atomic<std::uint64_t>& epoch;
  ~CredentialsChange() { ++epoch; }
};

// Returns the token of a "Bearer" header with the scheme in any letter case, or an empty string
// for another scheme or no token. The value is trimmed first, so "Bearer " shrinks to 6 characters
// and fails the length test, while "bearer abc" has 10 and gives "abc".
std::string bearer(const std::string& authorization) {
  std::string_view v = util::TrimSpace(authorization);
  if (v.size() > 7 && util::ToLower(v.substr(0, 7)) == "bearer ") {
    return std::string(util::TrimSpace(v.substr(7)));
  }
  return "";
}

// The calling surface from X-Zindle-Client ("cli/0.7.4 (linux; amd64)").
std::string entryPointFrom(const std::string& client) {
  // The match is on the start of the header and is case-sensitive; an absent header arrives as an
  // empty string and counts as "api".
  if (util::StartsWith(client, "cli/")) return "cli";
  if (util::StartsWith(client, "mcp-bridge/")) return "mcp";
  return "api";
}

// Parsing is told not to throw, so text that is not JSON, or JSON that is not a list, grants no
// scope instead of failing the request.
bool hasScope(const std::string& scopesJSON, const std::string& scope) {
  auto scopes = json::parse(scopesJSON, nullptr, false);
  if (!scopes.is_array()) return false;
  for (const auto& s : scopes) {
    if (s.is_object() && s.value("scope", "") == scope) return true;
  }
  return false;
}

// The key is not part of this form, so listings cannot show it; CreateAgent adds it to its own
// answer. An agent that was never used has a null last_active_at.
json agentJSON(const store::Agent& a) {
  return {{"agent_id", a.id},
          {"agent_name", a.name},
          {"agent_description", a.description},
          {"status", a.status},
          {"agent_kind", a.kind == "api_key" ? "api_key" : a.kind},
          {"client_slug", a.clientSlug},
          {"scopes", json::parse(a.scopesJSON, nullptr, false)},
          {"created_at", a.createdAt},
          {"last_active_at", a.lastActiveAt ? json(*a.lastActiveAt) : json(nullptr)}};
}

}  // namespace

Service::Service(store::Store& store, Config config) : store_(store), cfg_(std::move(config)) {
  // The start deletes up to 1000 expired tokens (100 * 10), ten times the share of one issue, and
  // device codes by a cutoff one hour back. The owner is settled in the same write, and owner_
  // must be set before RegisterOwnerKey, OwnerHasKey or EnsureExtraOrg can work.
  owner_ = store_.Write([&](store::Conn& c) {
    store::PurgeExpiredTokens(c, store::NowUnix(), kPurgePerIssue * 10);
    store::PurgeDeviceCodes(c, store::NowUnix() - 3600.0);
    return store::EnsureOwner(c, cfg_.ownerEmail, cfg_.cell);
  });
  if (cfg_.holdRecalls) recallLog_.Hold(true);
}

Service::~Service() {
  // The check of the whole file behind the first answers is stopped, not
  // waited for.
  store_.StopQuickCheck();
  // Destroying a std::thread that is still joinable ends the process, and the thread must be
  // finished before the members it may use are destroyed. The test covers a service whose indexing
  // was never started.
  if (indexer_.joinable()) indexer_.join();
}

// ---- sign-in ----------------------------------------------------------------

// The cache's key for a request that presents an API key (empty for any
// other): the key's hash and the organisation asked for.
std::string Service::cacheKeyOf(const HeaderFn& header, std::string& key, std::string& hash,
                                std::string& wanted) {
  // X-API-Key wins over Authorization, and a bearer token counts as a key only with the "zk_"
  // prefix. A key without that prefix is therefore recognised in X-API-Key alone.
  key = std::string(util::TrimSpace(header("X-API-Key")));
  if (key.empty()) {
    std::string token = bearer(header("Authorization"));
    if (util::StartsWith(token, kKeyPrefix)) key = std::move(token);
  }
  // This is filled in even when there is no API key, because Authenticate also needs it to choose
  // the organisation for an access token.
  wanted = std::string(util::TrimSpace(header("X-Organization-ID")));
  // Access tokens get no cache key, so they are read from the store on each request and a revoked
  // one is refused without any epoch change.
  if (key.empty()) return "";
  hash = store::Sha256Hex(key);
  // The organisation is part of the cache key because one user key can settle to different
  // organisations depending on the header. The plain key is never kept in the map.
  return hash + "\n" + wanted;
}

bool Service::KnownKey(const HeaderFn& header) {
  std::string key, hash, wanted;
  std::string cacheKey = cacheKeyOf(header, key, hash, wanted);
  if (cacheKey.empty()) return false;
  std::uint64_t epoch = credEpoch_.load();
  double now = store::NowUnix();
  std::lock_guard<std::mutex> lock(keyCacheMu_);
  auto it = keyCache_.find(cacheKey);
  // An entry made at 100.0 serves at 100.9 but not at 101.0, as the age must be below 1.0 second.
  // The test for a negative age drops entries that seem to come from the future after the clock
  // was set back.
  return it != keyCache_.end() && it->second.epoch == epoch && now - it->second.at >= 0 &&
         now - it->second.at < kKeyCacheSeconds;
}

// Works in four steps: find the credentials, settle user and organisation from the cache or the
// store, check residency, then record an agent's use. Refusals are thrown as ApiError, with 401
// for unusable credentials, 403 for an organisation the caller may not use and 400 for a malformed
// organisation id.
Caller Service::Authenticate(const HeaderFn& header, Residency residency) {
  std::string key, keyHash, wanted;
  std::string cacheKey = cacheKeyOf(header, key, keyHash, wanted);
  std::string token = bearer(header("Authorization"));
  if (key.empty() && token.empty()) {
    ApiError e = Refuse(401, "Not authenticated: send a bearer token or an X-API-Key.");
    e.headers["WWW-Authenticate"] = "Bearer";
    throw e;
  }
  Caller c;
  double now = store::NowUnix();
  std::string fixedOrg;
  std::optional<double> lastActive;
  // Read before the store is: a change committed after this read makes the
  // entry made below stale at once.
  std::uint64_t epoch = credEpoch_.load();
  bool known = false;
  if (!cacheKey.empty()) {
    std::lock_guard<std::mutex> lock(keyCacheMu_);
    auto it = keyCache_.find(cacheKey);
    if (it != keyCache_.end() && it->second.epoch == epoch && now - it->second.at >= 0 &&
        now - it->second.at < kKeyCacheSeconds) {
      // The caller is copied out while the lock is held, since another thread may clear the map as
      // soon as it is released.
      c = it->second.caller;
      lastActive = it->second.lastActive;
      known = true;
    }
  }
  // Set after the cache copy on purpose: the cached caller carries the surface of the request that
  // created the entry, while the same key may now come from another client.
  c.entryPoint = entryPointFrom(header("X-Zindle-Client"));
  // Who is calling, then in which organisation: one read transaction.
  auto identify = [&](store::Conn& conn) {
    // A presented key decides alone: if it is refused, a bearer token sent beside it is not tried.
    if (!key.empty()) {
      auto agent = store::AgentByKeyHash(conn, keyHash);
      if (!agent || agent->status != "active") {
        ApiError e = Refuse(401, "Invalid API key.");
        if (agent && agent->status == "pending_approval") {
          e = Refuse(401, "This API key's agent is waiting for approval.");
        }
        e.headers["WWW-Authenticate"] = "Bearer";
        throw e;
      }
      auto user = store::UserByID(conn, agent->userID);
      if (!user) throw Refuse(401, "Invalid API key.");
      c.user = *user;
      // Only keys of kind "api_key" act as an agent, tied to their organisation and limited by
      // their scopes. Other keys, such as the owner's "user_key", act as the person, keep the
      // default canWrite of true and may choose an organisation by header.
      if (agent->kind == "api_key") {
        c.actorType = "agent";
        c.actorID = agent->id;
        c.viewer.agentID = agent->id;
        c.canWrite = hasScope(agent->scopesJSON, "memory:write");
        fixedOrg = agent->orgID;
        if (agent->lastActiveAt) lastActive = store::ParseIsoTime(*agent->lastActiveAt);
      } else {
        c.actorType = "user";
        c.actorID = user->id;
      }
      return;
    }
    auto t = store::TokenByHash(conn, store::Sha256Hex(token));
    // The kind test stops a long-lived refresh token from being used for access. A token whose
    // expiry equals the current time is already expired.
    if (!t || t->kind != "access" || t->revoked || t->expiresUnix <= now) {
      ApiError e = Refuse(401, "Invalid or expired access token. Run `zindle login`.");
      e.headers["WWW-Authenticate"] = "Bearer error=\"invalid_token\"";
      throw e;
    }
    auto user = store::UserByID(conn, t->userID);
    if (!user) throw Refuse(401, "Invalid or expired access token.");
    c.user = *user;
    c.actorType = "user";
    c.actorID = user->id;
  };
  auto chooseOrg = [&](store::Conn& conn) {
    if (!fixedOrg.empty()) {
      // Only the header is lowered, so the comparison relies on organisation ids being stored in
      // lower case.
      if (!wanted.empty() && util::ToLower(wanted) != fixedOrg) {
        throw Refuse(403, "This API key belongs to another organisation.");
      }
      auto org = store::OrgOf(conn, c.user.id, fixedOrg);
      if (!org) throw Refuse(403, "This API key's organisation no longer exists.");
      c.org = *org;
      return;
    }
    if (!wanted.empty()) {
      if (!store::IsUUID(wanted)) {
        throw Refuse(400, "X-Organization-ID must be an organisation id (a UUID).");
      }
      auto org = store::OrgOf(conn, c.user.id, util::ToLower(wanted));
      if (!org) throw Refuse(403, "You are not a member of organisation " + wanted + ".");
      c.org = *org;
      return;
    }
    // With neither a bound key nor a header, the first organisation in the order OrgsOf returns is
    // used, so changing that order changes where such requests land.
    auto orgs = store::OrgsOf(conn, c.user.id);
    if (orgs.empty()) throw Refuse(403, "You belong to no organisation.");
    c.org = orgs.front();
  };
  if (!known) {
    store_.Read([&](store::Conn& conn) {
      identify(conn);
      chooseOrg(conn);
    });
    c.viewer.orgID = c.org.id;
    c.viewer.userID = c.user.id;
    // Refusals throw out of the read above and never reach this point, so only successful
    // verifications are cached and a rejected key is looked up again each time.
    if (!cacheKey.empty()) {
      std::lock_guard<std::mutex> lock(keyCacheMu_);
      // A full cache is emptied at once instead of tracking the oldest entry. The cost is small,
      // as an entry serves for only a second anyway and the next request with that key just reads
      // the store.
      if (keyCache_.size() >= kKeyCacheSize) keyCache_.clear();
      keyCache_[cacheKey] = KnownCaller{c, lastActive, epoch, now};
    }
  }

  // Checked after the cache step and on each call, so an entry made by a request that ignores
  // residency cannot let a later enforcing one through. The detail is an object here, which is why
  // the error is built without Refuse.
  if (residency == Residency::kEnforce && c.org.homeCell != cfg_.cell) {
    json detail = {{"code", "ORG_WRONG_RESIDENCY_CELL"},
                   {"message", "This organisation's data lives in the '" + c.org.homeCell +
                                   "' cell; this is the '" + cfg_.cell + "' cell."},
                   {"this_cell", cfg_.cell},
                   {"home_cell", c.org.homeCell}};
    if (cfg_.cells.contains(c.org.homeCell)) detail["target_hosts"] = cfg_.cells[c.org.homeCell];
    throw ApiError{403, json{{"detail", detail}}, {}};
  }
  // An agent's last use is recorded at most once a minute, so a busy agent
  // does not turn every read into a write.
  if (c.actorType == "agent" && (!lastActive || *lastActive < now - 60)) {
    std::string at = store::IsoTime(now);
    store_.Write([&](store::Conn& conn) { store::TouchAgent(conn, c.actorID, at); });
    if (!cacheKey.empty()) {
      std::lock_guard<std::mutex> lock(keyCacheMu_);
      auto it = keyCache_.find(cacheKey);
      // Keeps later cache hits from writing again on the strength of the old time. The entry may
      // be gone by now, since another request can have cleared the map, hence the lookup instead
      // of a plain index that would create an empty one.
      if (it != keyCache_.end()) it->second.lastActive = now;
    }
  }
  return c;
}

std::string Service::IssueOwnerKey(const std::string& label) {
  std::string key = store::NewSecret(kKeyPrefix);
  RegisterOwnerKey(key);
  (void)label;
  return key;
}

void Service::RegisterOwnerKey(const std::string& key) {
  CredentialsChange changed{credEpoch_};
  std::string hash = store::Sha256Hex(key);
  store_.Write([&](store::Conn& c) {
    // Registering the same key again is a quiet no-op, so an operator's fixed key can be passed in
    // repeatedly without adding agents.
    if (store::AgentByKeyHash(c, hash)) return;
    auto orgs = store::OrgsOf(c, owner_.id);
    store::Agent a;
    a.id = store::NewUUID();
    a.orgID = orgs.empty() ? "" : orgs.front().id;
    a.userID = owner_.id;
    a.name = "local key " + a.id.substr(0, 8);
    a.description = "The owner's own key for `zindle login --local`.";
    // This kind makes Authenticate treat the key as the person, so neither the organisation nor
    // the scopes stored here limit it.
    a.kind = "user_key";
    a.status = "active";
    a.scopesJSON =
        R"([{"scope":"memory:read","reason":"owner"},{"scope":"memory:write","reason":"owner"}])";
    a.createdAt = store::IsoTime(store::NowUnix());
    store::InsertAgent(c, a, hash);
  });
}

bool Service::OwnerHasKey() {
  return store_.Read([&](store::Conn& c) {
    auto& s = c.Prepare("SELECT 1 FROM agents WHERE user_id = ? AND kind = 'user_key'");
    return s.Bind(owner_.id).Step();
  });
}

json Service::IssueTokens(const std::string& userID, const std::string& clientID,
                          const std::string& family) {
  std::string access = store::NewSecret("zat_");
  std::string refresh = store::NewSecret("zrt_");
  // Both tokens share one family, and a refresh passes the old family on. That chain is what lets
  // RefreshTokens revoke everything descended from one sign-in.
  std::string fam = family.empty() ? store::NewUUID() : family;
  double now = store::NowUnix();
  store_.Write([&](store::Conn& c) {
    // Tokens are purged as they expire: each sign-in or refresh deletes up
    // to kPurgePerIssue expired ones, more than it adds, so they cannot
    // pile up between starts, and no pass costs more than that.
    store::PurgeExpiredTokens(c, now, kPurgePerIssue);
    // Only hashes are stored, so the plain tokens exist nowhere but in the answer below and cannot
    // be shown again.
    store::InsertToken(c, store::Sha256Hex(access),
                       {"access", userID, clientID, now + cfg_.accessTTL, false, fam});
    store::InsertToken(c, store::Sha256Hex(refresh),
                       {"refresh", userID, clientID, now + cfg_.refreshTTL, false, fam});
  });
  return {{"access_token", access},
          {"refresh_token", refresh},
          {"token_type", "Bearer"},
          {"expires_in", static_cast<std::int64_t>(cfg_.accessTTL)},
          {"refresh_expires_in", static_cast<std::int64_t>(cfg_.refreshTTL)},
          {"scope", "openid profile email offline_access"}};
}

std::optional<json> Service::RefreshTokens(const std::string& refreshToken,
                                           const std::string& clientID) {
  std::string hash = store::Sha256Hex(refreshToken);
  double now = store::NowUnix();
  // Rotation: the presented token is revoked in the same step that checks
  // it, so of two requests racing with one token only one gets new tokens.
  // A refresh token presented again after its rotation was copied: every
  // token of its sign-in (the family) is revoked, the thief's and the
  // owner's alike, and the owner signs in again.
  std::string family;
  auto user = store_.Write([&](store::Conn& c) -> std::optional<std::string> {
    auto t = store::TokenByHash(c, hash);
    // An unknown token, an access token or one issued to another client gets nothing, and its
    // family is left alone.
    if (!t || t->kind != "refresh" || t->clientID != clientID) return std::nullopt;
    // This comes before the expiry test, so replaying a rotated token revokes the family even when
    // that token has since expired.
    if (t->revoked) {
      store::RevokeFamily(c, t->family);
      return std::nullopt;
    }
    if (t->expiresUnix <= now) return std::nullopt;
    // A false result means the token could not be revoked here, so no new pair may be issued for
    // it.
    if (!store::RevokeToken(c, hash)) return std::nullopt;
    family = t->family;
    return t->userID;
  });
  if (!user) return std::nullopt;
  return IssueTokens(*user, clientID, family);
}

// ---- account ----------------------------------------------------------------

json Service::Me(const Caller& c) {
  json me = {{"email", c.user.email},  {"user_id", c.user.id},
             {"org_id", c.org.id},     {"org_name", c.org.name},
             {"org_role", c.org.role}, {"roles", json::array({c.org.role})},
             {"teams", json::array()}, {"cell", cfg_.cell}};
  // The key is present only for agents; a person's answer leaves it out instead of sending null.
  if (c.actorType == "agent") me["agent_id"] = c.actorID;
  return me;
}

json Service::Orgs(const Caller& c) {
  json out = json::array();
  store_.Read([&](store::Conn& conn) {
    for (const store::Org& o : store::OrgsOf(conn, c.user.id)) {
      out.push_back({{"org_id", o.id},
                     {"name", o.name},
                     {"org_type", o.orgType},
                     {"role", o.role},
                     {"active", o.id == c.org.id},
                     {"home_cell", o.homeCell}});
    }
  });
  return out;
}

json Service::Telemetry(const Caller& c) {
  auto pref =
      store_.Read([&](store::Conn& conn) { return store::TelemetryPreference(conn, c.user.id); });
  // A user who never chose counts as opted in.
  return {{"opted_in", pref.value_or(true)}};
}

json Service::SetTelemetry(const Caller& c, const json& body) {
  // The preference is the person's: no agent's key changes it.
  if (c.actorType != "user") {
    throw Refuse(403, "Agents cannot change the telemetry preference; sign in as a person.");
  }
  // The order matters: reading a missing key of a const JSON value is undefined, so presence is
  // tested before the value. Only a real boolean passes; 1 or "true" is a 422.
  if (!body.is_object() || !body.contains("opted_in") || !body["opted_in"].is_boolean()) {
    throw Refuse(422, "opted_in must be true or false.");
  }
  bool on = body["opted_in"].get<bool>();
  store_.Write([&](store::Conn& conn) { store::SetTelemetryPreference(conn, c.user.id, on); });
  return {{"opted_in", on}};
}

store::Org Service::EnsureExtraOrg(const std::string& name) {
  // An added organisation can change which one OrgsOf puts first for the owner, so cached callers
  // are retired here too.
  CredentialsChange changed{credEpoch_};
  return store_.Write(
      [&](store::Conn& c) { return store::EnsureExtraOrg(c, owner_.id, name, cfg_.cell); });
}

// ---- agents -------------------------------------------------------------------

namespace {

// Keys of kind "user_key" and access tokens both pass, as Authenticate gives them the actor type
// "user". An agent's key is stopped, so it cannot create further keys or approve itself.
void requireUser(const Caller& c) {
  if (c.actorType != "user")
    throw Refuse(403, "Agents cannot manage API keys; sign in as a person.");
}

// Null counts as missing, and a required value of blanks alone is refused, but the text is
// returned untrimmed. The limit counts bytes, not characters: with a maximum of 100, a name of 51
// two-byte letters is too long.
std::string stringField(const json& body, const char* name, std::size_t max, bool required) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) {
    if (required) throw Refuse(422, std::string(name) + " is required.");
    return "";
  }
  if (!it->is_string()) throw Refuse(422, std::string(name) + " must be a string.");
  std::string v = it->get<std::string>();
  if (required && util::TrimSpace(v).empty())
    throw Refuse(422, std::string(name) + " is required.");
  if (v.size() > max) {
    throw Refuse(422, std::string(name) + " is longer than " + std::to_string(max) + " bytes.");
  }
  return v;
}

}  // namespace

json Service::CreateAgent(const Caller& c, const json& body) {
  requireUser(c);
  if (!body.is_object()) throw Refuse(422, "The body must be a JSON object.");
  std::string name = stringField(body, "agent_name", 100, true);
  if (guard::HasControlOrBidi(name)) {
    throw Refuse(422, "agent_name contains a control or bidirectional formatting character.");
  }
  std::string description = stringField(body, "agent_description", 1000, false);
  json scopes = json::array();
  if (body.contains("declared_scopes") && !body["declared_scopes"].is_null()) {
    const json& declared = body["declared_scopes"];
    if (!declared.is_array()) throw Refuse(422, "declared_scopes must be a list.");
    for (const json& s : declared) {
      if (!s.is_object() || !s.contains("scope") || !s["scope"].is_string()) {
        throw Refuse(422, "Each declared scope needs a scope name.");
      }
      std::string scope = s["scope"].get<std::string>();
      // Unknown scopes are refused instead of dropped, so a misspelt one cannot quietly give a key
      // fewer rights than its creator expects.
      if (scope != "memory:read" && scope != "memory:write") {
        throw Refuse(422, "Unknown scope '" + scope + "' (memory:read, memory:write).");
      }
      std::string reason =
          s.contains("reason") && s["reason"].is_string() ? s["reason"].get<std::string>() : "";
      scopes.push_back({{"scope", scope}, {"reason", reason.substr(0, 200)}});
    }
  }
  // A missing, null or empty list ends here as read-only, and Authenticate then sets canWrite to
  // false for the key.
  if (scopes.empty()) scopes.push_back({{"scope", "memory:read"}, {"reason", "agent-default"}});
  std::string key = store::NewSecret(kKeyPrefix);
  store::Agent a;
  a.id = store::NewUUID();
  a.orgID = c.org.id;
  a.userID = c.user.id;
  a.name = name;
  a.description = description;
  a.kind = "api_key";
  a.status = "active";
  // Stored as JSON text in the shape that hasScope parses on sign-in; the two must change
  // together.
  a.scopesJSON = scopes.dump();
  a.createdAt = store::IsoTime(store::NowUnix());
  // The name test and the insert share one write, so two requests with the same name cannot both
  // pass the test. No CredentialsChange is needed, because a brand new key cannot have a cache
  // entry.
  store_.Write([&](store::Conn& conn) {
    if (store::AgentNameTaken(conn, c.user.id, name)) {
      throw Refuse(409, "You already have an agent named '" + name + "'.");
    }
    store::InsertAgent(conn, a, store::Sha256Hex(key));
  });
  json out = agentJSON(a);
  // The only time this key is shown, as the store has just its hash. A lost key has to be replaced
  // through RotateAgent.
  out["api_key"] = key;
  out["message"] = "";
  return out;
}

json Service::ListAgents(const Caller& c) {
  requireUser(c);
  json out = json::array();
  store_.Read([&](store::Conn& conn) {
    for (const store::Agent& a : store::AgentsOf(conn, c.user.id, c.org.id)) {
      out.push_back(agentJSON(a));
    }
  });
  return out;
}

namespace {

// Unknown ids and agents of another user or organisation get the same 404, so the answer does not
// reveal that an id exists. Call it inside the write that makes the change, so that the check and
// the change see the same row.
store::Agent ownAgent(store::Conn& conn, const Caller& c, const std::string& id) {
  auto a = store::AgentByID(conn, id);
  // The owner's own keys (user_key) are listed, rotated and revoked like
  // an agent's.
  if (!a || (a->kind != "api_key" && a->kind != "user_key") || a->userID != c.user.id ||
      a->orgID != c.org.id) {
    throw Refuse(404, "No agent " + id + ".");
  }
  return *a;
}

}  // namespace

json Service::RotateAgent(const Caller& c, const std::string& id) {
  // Being first, it also fires when the request is refused; that merely sends cached keys back to
  // the store once.
  CredentialsChange changed{credEpoch_};
  requireUser(c);
  std::string key = store::NewSecret(kKeyPrefix);
  store::Agent a = store_.Write([&](store::Conn& conn) {
    store::Agent agent = ownAgent(conn, c, id);
    if (agent.status == "revoked") throw Refuse(409, "A revoked agent cannot get a new key.");
    // Replacing the hash ends the old key, and the epoch change keeps its cache entry from serving
    // on. The status stays as it was, so an agent pending approval is still refused with its new
    // key.
    store::SetAgentKey(conn, id, store::Sha256Hex(key));
    return agent;
  });
  return {{"agent_id", a.id}, {"api_key", key}, {"status", a.status}, {"message", ""}};
}

json Service::ApproveAgent(const Caller& c, const std::string& id) {
  CredentialsChange changed{credEpoch_};
  requireUser(c);
  store_.Write([&](store::Conn& conn) {
    store::Agent agent = ownAgent(conn, c, id);
    // Revoking removed the key's hash, so reactivating the agent would leave it active with no key
    // that works.
    if (agent.status == "revoked") {
      throw Refuse(409, "A revoked agent cannot be approved; create a new key.");
    }
    store::SetAgentStatus(conn, id, "active");
  });
  return {{"agent_id", id}, {"status", "active"}};
}

json Service::RevokeAgent(const Caller& c, const std::string& id) {
  CredentialsChange changed{credEpoch_};
  requireUser(c);
  store_.Write([&](store::Conn& conn) {
    // Called for its refusal alone; the returned agent is not needed. Revoking an agent twice
    // succeeds both times.
    ownAgent(conn, c, id);
    store::SetAgentStatus(conn, id, "revoked");
    // With the hash gone, the old key no longer finds any agent and is answered as an invalid key.
    store::SetAgentKey(conn, id, std::nullopt);
  });
  return {{"agent_id", id}, {"status", "revoked"}};
}

void Service::DeleteAgent(const Caller& c, const std::string& id) {
  CredentialsChange changed{credEpoch_};
  requireUser(c);
  store_.Write([&](store::Conn& conn) {
    store::Agent agent = ownAgent(conn, c, id);
    // Any other status is refused, pending approval included, so deletion always takes two
    // deliberate steps.
    if (agent.status != "revoked") {
      throw Refuse(400, "Agent " + id + " is " + agent.status + "; revoke it before deleting it.");
    }
    store::DeleteAgent(conn, id);
  });
}

// ---- residency ----------------------------------------------------------------

json Service::CellInfo(const Caller& c) {
  // is_home_cell can be false only for a caller authenticated with Residency::kIgnore, since the
  // enforcing mode refuses such a request before it gets here.
  json out = {{"cell", cfg_.cell},
              {"home_cell", c.org.homeCell},
              {"is_home_cell", c.org.homeCell == cfg_.cell},
              {"org_id", c.org.id}};
  if (cfg_.cells.contains(c.org.homeCell)) out["cell_hosts"] = cfg_.cells[c.org.homeCell];
  return out;
}

json Service::Directory() const {
  // Without a configured directory the answer lists this cell alone, under its own name with
  // publicURL as its API host, so SetPublicURL has to run before this is served.
  if (!cfg_.cells.empty()) return {{"cells", cfg_.cells}};
  return {{"cells", {{cfg_.cell, {{"api", cfg_.publicURL}}}}}};
}

}  // namespace zindle::zindled::api
