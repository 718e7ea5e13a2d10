// What the HTTP client's test files share: the request helper, the
// fixture that clears proxy and trust variables, and a recording sink.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "http/http.h"
#include "support/testenv.h"

namespace zindle::http::httptest {

namespace support = zindle::testing;
namespace hooks = zindle::http::testing;
using namespace std::chrono_literals;

// The most body bytes libcurl hands a sink at a time.
inline constexpr std::size_t kLargestPiece = 64u << 10;

inline Request Get(const std::string& url, std::chrono::milliseconds timeout = 5s) {
  Request r;
  r.url = url;
  r.timeout = timeout;
  return r;
}

// Every test starts without proxy variables (so requests to 127.0.0.1 go
// straight to the stand-in) and without trust variables (so only the
// system's authorities and the test hook count), and ends with the test
// hooks cleared.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
          "no_proxy", "NO_PROXY", "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      env_.Unset(name);
    }
  }
  void TearDown() override { hooks::ResetHooks(); }

  support::ScopedEnv env_;
};

// A sink that records what it sees, optionally stopping after `stopAfter`
// body bytes.
class RecordingSink : public Sink {
 public:
  SinkAction OnHead(int status, const Headers& headers) override {
    ++heads;
    headStatus = status;
    headHeaders = headers;
    return stopAtHead ? SinkAction::kStop : SinkAction::kContinue;
  }
  SinkAction OnChunk(std::string_view chunk) override {
    EXPECT_EQ(heads, 1) << "a chunk before the head";
    EXPECT_FALSE(chunk.empty());
    body.append(chunk);
    ++chunks;
    return body.size() >= stopAfter ? SinkAction::kStop : SinkAction::kContinue;
  }

  bool stopAtHead = false;
  std::size_t stopAfter = SIZE_MAX;
  int heads = 0;
  int headStatus = 0;
  Headers headHeaders;
  std::string body;
  int chunks = 0;
};

}  // namespace zindle::http::httptest
