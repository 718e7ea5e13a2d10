// An in-process zindled for tests: a store in a temporary folder, the
// service, and its API, sign-in, MCP and dashboard endpoints on 127.0.0.1
// (free ports) with the Host and Origin check every listener has, with an
// httplib client for each, the owner's API key and the owner's secret.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/testenv.h"
#include "zindled/api/service.h"
#include "zindled/guard/owner.h"
#include "zindled/idp/idp.h"
#include "zindled/server/server.h"
#include "zindled/store/store.h"

namespace zindle::zindled::testing {

using nlohmann::json;

// One answer, its body decoded when it is JSON (null otherwise).
struct Answer {
  int status = 0;
  std::string body;
  json doc;
  httplib::Headers headers;
  std::string header(const char* name) const;
};

class Served {
 public:
  // `dataDir` empty: a fresh temporary folder. Another instance may share
  // a folder to play a second cell.
  explicit Served(api::Config cfg = {}, idp::Options idpOptions = {}, std::string dataDir = "");
  ~Served();
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  api::Service& service() { return *service_; }
  const std::string& key() const { return key_; }
  // The owner's secret (approves sign-ins, opens the dashboard).
  static constexpr const char* kOwnerSecret = "0123456789abcdef0123456789abcdef-test-owner";
  // The header that proves the owner to the approval page and the dashboard.
  static httplib::Headers OwnerAuth() {
    return {{"Authorization", std::string("Bearer ") + kOwnerSecret}};
  }
  const std::string& dataDir() const { return dir_; }
  std::string apiURL() const { return "http://127.0.0.1:" + std::to_string(apiPort_); }
  std::string idpURL() const { return "http://127.0.0.1:" + std::to_string(idpPort_); }
  int dashPort() const { return dashPort_; }

  // Requests to the API with the owner's key (unless `headers` carry their own).
  Answer Get(const std::string& path, httplib::Headers headers = {});
  Answer Post(const std::string& path, const std::string& body, httplib::Headers headers = {},
              const std::string& type = "application/json");
  Answer Put(const std::string& path, const std::string& body, httplib::Headers headers = {});
  Answer Delete(const std::string& path, httplib::Headers headers = {});
  // A form POST to the sign-in provider (path below the host).
  Answer PostForm(const std::string& path, const std::string& body, httplib::Headers headers = {});
  Answer GetIdp(const std::string& path, httplib::Headers headers = {});
  // A GET to the dashboard, with no credentials unless `headers` carry them.
  Answer GetDash(const std::string& path, httplib::Headers headers = {});

  // Stores a memory through the API and returns its id.
  std::string Remember(const json& body);

 private:
  httplib::Headers withKey(httplib::Headers h) const;
  std::unique_ptr<zindle::testing::TempDir> temp_;
  std::string dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<api::Service> service_;
  std::unique_ptr<idp::Provider> provider_;
  guard::OwnerSessions owner_{kOwnerSecret};
  server::Server api_;
  server::Server idp_;
  server::Server dash_;
  int apiPort_ = 0;
  int idpPort_ = 0;
  int dashPort_ = 0;
  std::string key_;
};

}  // namespace zindle::zindled::testing
