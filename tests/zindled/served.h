// An in-process zindled for tests: a store in a temporary folder, the
// service, and its API, sign-in and MCP endpoints on 127.0.0.1 (free
// ports), with an httplib client for each and the owner's API key.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/testenv.h"
#include "zindled/api/service.h"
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
  const std::string& dataDir() const { return dir_; }
  std::string apiURL() const { return "http://127.0.0.1:" + std::to_string(apiPort_); }
  std::string idpURL() const { return "http://127.0.0.1:" + std::to_string(idpPort_); }

  // Requests to the API with the owner's key (unless `headers` carry their own).
  Answer Get(const std::string& path, httplib::Headers headers = {});
  Answer Post(const std::string& path, const std::string& body, httplib::Headers headers = {},
              const std::string& type = "application/json");
  Answer Put(const std::string& path, const std::string& body, httplib::Headers headers = {});
  Answer Delete(const std::string& path, httplib::Headers headers = {});
  // A form POST to the sign-in provider (path below the host).
  Answer PostForm(const std::string& path, const std::string& body, httplib::Headers headers = {});
  Answer GetIdp(const std::string& path, httplib::Headers headers = {});

  // Stores a memory through the API and returns its id.
  std::string Remember(const json& body);

 private:
  httplib::Headers withKey(httplib::Headers h) const;
  std::unique_ptr<zindle::testing::TempDir> temp_;
  std::string dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<api::Service> service_;
  std::unique_ptr<idp::Provider> provider_;
  server::Server api_;
  server::Server idp_;
  int apiPort_ = 0;
  int idpPort_ = 0;
  std::string key_;
};

}  // namespace zindle::zindled::testing
