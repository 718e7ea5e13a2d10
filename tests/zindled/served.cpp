/*
 * Runs the API, the identity provider and the dashboard as three real HTTP servers inside the test
 * process, on local ports, over one store and one service. The constructor binds the ports first,
 * builds the parts that need their URLs, mounts the routes and only then starts serving. Requests
 * to the API get the instance's owner key unless the test brings its own credentials; those to the
 * other two servers go out with the headers as given. Replies from all three come back as an
 * Answer.
 */
#include "served.h"

#include "zindled/api/hostcheck.h"
#include "zindled/api/routes.h"
#include "zindled/mcp/mcp.h"
#include "zindled/web/dashboard.h"

namespace zindle::zindled::testing {

namespace {

// A request that got no reply is recorded as a test failure without stopping the test, and the
// caller receives a default Answer.
Answer answerOf(const httplib::Result& r) {
  Answer a;
  if (!r) {
    ADD_FAILURE() << "request failed: " << httplib::to_string(r.error());
    return a;
  }
  a.status = r->status;
  a.body = r->body;
  a.headers = r->headers;
  // Parsing with exceptions off yields a discarded value for a body that is not JSON. It is turned
  // into null, so a test can still look up a member and find null.
  a.doc = json::parse(r->body, nullptr, false);
  if (a.doc.is_discarded()) a.doc = nullptr;
  return a;
}

std::unique_ptr<httplib::Client> client(int port) {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
  c->set_read_timeout(30, 0);
  return c;
}

}  // namespace

std::string Answer::header(const char* name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

// With no dataDir the instance keeps its data in a temporary directory it owns; passing one lets a
// test choose where the database lives.
Served::Served(api::Config cfg, idp::Options idpOptions, std::string dataDir) {
  if (dataDir.empty()) {
    temp_ = std::make_unique<zindle::testing::TempDir>();
    dir_ = temp_->path();
  } else {
    dir_ = std::move(dataDir);
  }
  store_ = std::make_unique<store::Store>(dir_ + "/zindled.db");
  api::Harden(api_);
  api::Harden(idp_, api::kMaxFormBytes);
  api::Harden(dash_, api::kMaxFormBytes);
  for (server::Server* server : {&api_, &idp_, &dash_}) api::CheckHosts(*server, {});
  // Port 0 asks the system for a free port, so instances can run side by side. The real ports must
  // be known before the URLs below are built.
  apiPort_ = api_.Bind("127.0.0.1", 0);
  idpPort_ = idp_.Bind("127.0.0.1", 0);
  dashPort_ = dash_.Bind("127.0.0.1", 0);
  if (cfg.publicURL == "http://127.0.0.1:8100") cfg.publicURL = apiURL();
  service_ = std::make_unique<api::Service>(*store_, cfg);
  api::Mount(api_, *service_);
  mcp::Mount(api_, *service_);
  if (idpOptions.publicIssuer.empty()) idpOptions.publicIssuer = idpURL() + "/realms/vyr-mvp";
  // The provider and the dashboard share this owner unless the test supplies one for the provider.
  if (!idpOptions.owner) idpOptions.owner = &owner_;
  provider_ = std::make_unique<idp::Provider>(*service_, idpOptions);
  provider_->Mount(idp_);
  web::MountDashboard(dash_, *service_, owner_);
  api_.Start();
  idp_.Start();
  dash_.Start();
  key_ = service_->IssueOwnerKey("tests");
}

// The body runs before any member is destroyed, so the servers are told to stop while the service
// and store their handlers use still exist.
Served::~Served() {
  api_.Stop();
  idp_.Stop();
  dash_.Stop();
}

// Either credential header, even an empty one, keeps the default key out. So {"X-API-Key", ""}
// adds nothing here and is then erased below, leaving an anonymous request.
httplib::Headers Served::withKey(httplib::Headers h) const {
  if (h.find("X-API-Key") == h.end() && h.find("Authorization") == h.end()) {
    h.emplace("X-API-Key", key_);
  }
  for (auto it = h.begin(); it != h.end();) {
    // An empty value means "send no such header".
    it = it->second.empty() ? h.erase(it) : std::next(it);
  }
  return h;
}

Answer Served::Get(const std::string& path, httplib::Headers headers) {
  return answerOf(client(apiPort_)->Get(path.c_str(), withKey(std::move(headers))));
}

Answer Served::Post(const std::string& path, const std::string& body, httplib::Headers headers,
                    const std::string& type) {
  return answerOf(
      client(apiPort_)->Post(path.c_str(), withKey(std::move(headers)), body, type.c_str()));
}

Answer Served::Put(const std::string& path, const std::string& body, httplib::Headers headers) {
  return answerOf(
      client(apiPort_)->Put(path.c_str(), withKey(std::move(headers)), body, "application/json"));
}

Answer Served::Delete(const std::string& path, httplib::Headers headers) {
  return answerOf(client(apiPort_)->Delete(path.c_str(), withKey(std::move(headers))));
}

Answer Served::PostForm(const std::string& path, const std::string& body,
                        httplib::Headers headers) {
  return answerOf(
      client(idpPort_)->Post(path.c_str(), headers, body, "application/x-www-form-urlencoded"));
}

Answer Served::GetDash(const std::string& path, httplib::Headers headers) {
  return answerOf(client(dashPort_)->Get(path.c_str(), headers));
}

Answer Served::GetIdp(const std::string& path, httplib::Headers headers) {
  return answerOf(client(idpPort_)->Get(path.c_str(), headers));
}

// Accepts 201 and 200 alike. On any other status the test is marked failed but goes on, with an
// empty id if the reply has none.
std::string Served::Remember(const json& body) {
  Answer a = Post("/api/v1/memories", body.dump());
  EXPECT_TRUE(a.status == 201 || a.status == 200) << a.status << " " << a.body;
  return a.doc.is_object() ? a.doc.value("memory_id", "") : "";
}

}  // namespace zindle::zindled::testing
