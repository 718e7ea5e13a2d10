// A stand-in for the release list on 127.0.0.1: the release lookup is
// pointed at it for the object's life, and it answers whatever the test
// sets (by default an empty list).
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "releases/releases.h"
#include "support/standin.h"

namespace zindle::testing {

// One release record as the list gives it.
inline std::string ReleaseJSON(const std::string& tag, bool draft = false, bool prerelease = false,
                               const std::vector<std::string>& assets = {
                                   "zindle-linux-amd64.tar.gz"}) {
  std::string out = R"({"tag_name":")" + tag + R"(","draft":)" + (draft ? "true" : "false") +
                    R"(,"prerelease":)" + (prerelease ? "true" : "false") + R"(,"assets":[)";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (i > 0) out += ",";
    out += R"({"name":")" + assets[i] + R"("})";
  }
  return out + "]}";
}

// A list of those records.
inline std::string ReleaseList(const std::vector<std::string>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i > 0 ? "," : "") + records[i];
  return out + "]";
}

class ReleaseListStandIn {
 public:
  static constexpr const char* kPath = "/repos/TarnwickLabs/homebrew-vyr/releases";

  ReleaseListStandIn() {
    server_.server().Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.status = status_;
      res.set_content(body_, "application/json");
      // The lookup's client keeps connections for the whole process; a
      // stand-in holding its side open would wait for them when stopping.
      res.set_header("Connection", "close");
    });
    server_.Start();
    releases::SetReleasesURL(url());
  }
  ~ReleaseListStandIn() { releases::SetReleasesURL(""); }
  ReleaseListStandIn(const ReleaseListStandIn&) = delete;
  ReleaseListStandIn& operator=(const ReleaseListStandIn&) = delete;

  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Answers 200 with a list of releases tagged "cli-v" + each version.
  void Publish(const std::vector<std::string>& versions) {
    std::vector<std::string> records;
    for (const auto& v : versions) records.push_back(ReleaseJSON("cli-v" + v));
    Answer(200, ReleaseList(records));
  }

  std::string url() const { return server_.url() + kPath + "?per_page=50"; }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "[]";
  // Last, so the server stops before what its handler reads goes away.
  StandIn server_;
};

}  // namespace zindle::testing
